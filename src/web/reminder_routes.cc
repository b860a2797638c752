#include "web/reminder_routes.h"

#include <string>
#include <vector>

#include "util/json.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"
#include "web/reminder_port.h"
#include "web/snoozed_todos.h"

namespace engram {

namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kIdsKey = "ids";
constexpr std::string_view kMinutesKey = "minutes";

Json OptionalText(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The list reply; reminders null: the reply of an app without a reminder service (nothing is
// ever snoozed there). Besides the groups (what may be reminded of now, counted in total) it
// names the open to-dos snoozed now, so that the page shows every open to-do.
Json ReminderList(ReminderPort* reminders, std::string_view mode, const ItemRepository& repo) {
  Json reply = Json::object();
  if (!reminders) {
    reply["enabled"] = false;
    reply["total"] = 0;
    reply["groups"] = Json::array();
    return reply;
  }
  auto groups = reminders->Collect(true);
  auto last = reminders->LastFiredUtc();
  reply["enabled"] = reminders->Enabled();
  reply["mode"] = std::string(mode);
  reply["last_fired"] = last ? Json(FormatApiTime(*last)) : Json(nullptr);
  std::size_t total = 0;
  Json group_list = Json::array();
  for (const auto& group : groups) {
    Json items = Json::array();
    for (const auto& r : group.Items) {
      Json item = Json::object();
      item["id"] = r.Item.Id;
      item["title"] = r.Item.Title;
      item["todo"] = OptionalText(r.Item.Todo);
      item["event_date"] = OptionalText(r.Item.EventDate);
      item["next_at"] = r.NextAt ? Json(FormatApiTime(*r.NextAt)) : Json(nullptr);
      item["plan"] = OptionalText(r.Mode);
      item["reminded"] = r.RemindedCount;
      item["decision"] = OptionalText(r.LastDecision);
      items.push_back(std::move(item));
    }
    total += group.Items.size();
    Json g = Json::object();
    g["category"] = group.Category;
    g["items"] = std::move(items);
    group_list.push_back(std::move(g));
  }
  reply["total"] = total;
  reply["groups"] = std::move(group_list);
  Json snoozed = Json::array();
  for (const Item& todo : SnoozedTodos(*reminders, repo)) {
    Json item = Json::object();
    item["id"] = todo.Id;
    item["title"] = todo.Title;
    item["todo"] = OptionalText(todo.Todo);
    item["event_date"] = OptionalText(todo.EventDate);
    snoozed.push_back(std::move(item));
  }
  reply["snoozed"] = std::move(snoozed);
  return reply;
}

}  // namespace

HttpResponse ReminderRoutes::List(const ApiCall&) const {
  auto reminders = context_.Reminders();
  return HttpResponse::Json(
      ReminderList(reminders.get(), context_.ReminderMode(), context_.Repo()));
}

HttpResponse ReminderRoutes::Done(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  auto id = api::BodyString(body, kIdKey);
  if (!id || IsBlank(*id)) return HttpResponse::Error(400, LocalApi::kReminderMissingIdMessage);
  auto reminders = context_.Reminders();
  if (reminders) reminders->Complete(*id);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["reminders"] = ReminderList(reminders.get(), context_.ReminderMode(), context_.Repo());
  return HttpResponse::Json(reply);
}

HttpResponse ReminderRoutes::Snooze(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  std::vector<std::string> ids;
  if (const Json* list = api::BodyMember(body, kIdsKey); list && list->is_array()) {
    for (const auto& element : *list) {
      auto id = api::StringOrNull(element, kIdsKey);
      if (id && !id->empty()) ids.push_back(*id);
    }
  }
  if (ids.empty()) {
    if (auto id = api::BodyString(body, kIdKey); id && !id->empty()) ids.push_back(*id);
  }
  if (ids.empty()) return HttpResponse::Error(400, LocalApi::kReminderMissingIdsMessage);
  int minutes = LocalApi::kDefaultSnoozeMinutes;
  if (const Json* value = api::BodyMember(body, kMinutesKey)) {
    if (!value->is_number()) throw BodyShapeError("minutes is not a number");
    if (auto m = AsInt32(*value); m && *m > 0) minutes = *m;
  }
  if (auto reminders = context_.Reminders()) reminders->Snooze(ids, minutes);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["snoozed"] = ids.size();
  reply["minutes"] = minutes;
  return HttpResponse::Json(reply);
}

}  // namespace engram
