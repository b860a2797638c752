/*
 * Builds the JSON replies for to-do reminders from three sources: the reminder service, the record
 * repository and the notices kept per user. Done and Snooze pass the ids to the service and then
 * remove the matching notices, so that Due stops returning them. Done also answers with a fresh
 * list from ReminderList, the builder that List uses. Due compares its notices with the stored
 * records on each call and drops the stale ones, so this read also changes shared state.
 */
#include "web/reminder_routes.h"

#include <set>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "storage/item_repository.h"
#include "util/json.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"
#include "web/public_item.h"
#include "web/reminder_port.h"
#include "web/snoozed_todos.h"

namespace engram {

namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kIdsKey = "ids";
constexpr std::string_view kMinutesKey = "minutes";

// A missing text becomes JSON null rather than a left-out key, so an item has the same keys
// whatever its record holds.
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
  // Collect can throw, and no handler here catches it: the request then ends without a partly
  // filled list.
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
      item["paused"] = OptionalText(r.Paused);
      items.push_back(std::move(item));
    }
    // Counts the grouped items only: groups of 2 and 3 give a total of 5, however many snoozed
    // to-dos follow.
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
  // The local handle keeps the service alive while ReminderList works with the raw pointer.
  auto reminders = context_.Reminders();
  return HttpResponse::Json(
      ReminderList(reminders.get(), context_.ReminderMode(), context_.Repo()));
}

HttpResponse ReminderRoutes::Done(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  auto id = api::BodyString(body, kIdKey);
  // Refused before the service or the notices are touched, so a bad request changes nothing.
  if (!id || IsBlank(*id)) return HttpResponse::Error(400, LocalApi::kReminderMissingIdMessage);
  auto reminders = context_.Reminders();
  if (reminders) reminders->Complete(*id);
  // Runs without a reminder service too. With no user signed in, the notices are looked up under
  // the empty user id.
  context_.Notices().Remove(AuthService::CurrentUserId().value_or(std::string()), {*id});
  Json reply = Json::object();
  reply["ok"] = true;
  // Must come after Complete, so that the list shows the state the completion left behind.
  reply["reminders"] = ReminderList(reminders.get(), context_.ReminderMode(), context_.Repo());
  return HttpResponse::Json(reply);
}

HttpResponse ReminderRoutes::Snooze(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  std::vector<std::string> ids;
  // Empty elements are skipped and duplicates kept. The single id counts only when this list
  // yields nothing: {"ids":["a",""],"id":"b"} snoozes a, while {"ids":[],"id":"b"} snoozes b.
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
    // A minutes value of another type stops the request before anything is snoozed. A number that
    // is zero, negative or not readable as a 32-bit integer leaves the default in place.
    if (!value->is_number()) throw BodyShapeError("minutes is not a number");
    if (auto m = AsInt32(*value); m && *m > 0) minutes = *m;
  }
  if (auto reminders = context_.Reminders()) reminders->Snooze(ids, minutes);
  context_.Notices().Remove(AuthService::CurrentUserId().value_or(std::string()), ids);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["snoozed"] = ids.size();
  // The minutes in effect, which differ from the requested ones when the default was used.
  reply["minutes"] = minutes;
  return HttpResponse::Json(reply);
}

HttpResponse ReminderRoutes::Due(const ApiCall&) const {
  const std::string user = AuthService::CurrentUserId().value_or(std::string());
  std::vector<DueNotices::Notice> notices = context_.Notices().For(user);
  // A to-do done or closed elsewhere (a desktop notification, an edit, the AI) has no notice.
  std::vector<std::string> ids;
  for (const auto& n : notices) ids.push_back(n.Id);
  std::set<std::string> open;
  // The repository is asked once for all ids, and not at all when no notice waits.
  if (!ids.empty()) {
    for (const Item& item : context_.Repo().GetByIds(ids))
      if (item.Todo && !IsBlank(*item.Todo)) open.insert(item.Id);
  }
  std::vector<std::string> gone;
  Json list = Json::array();
  for (const auto& n : notices) {
    // Also true for an id the repository did not return, so the notice of a deleted record goes
    // too.
    if (!open.count(n.Id)) {
      gone.push_back(n.Id);
      continue;
    }
    Json item = Json::object();
    item["id"] = n.Id;
    item["title"] = n.Title;
    item["todo"] = OptionalText(n.Todo);
    item["event_date"] = OptionalText(n.EventDate);
    item["reminded"] = n.Reminded;
    item["fired_at"] = FormatApiTime(n.FiredAt);
    list.push_back(std::move(item));
  }
  // Removed after the loop in a single call, under the user id the notices were read with.
  if (!gone.empty()) context_.Notices().Remove(user, gone);
  Json reply = Json::object();
  // The size has to be read before the next statement moves the list away.
  reply["count"] = list.size();
  reply["reminders"] = std::move(list);
  return HttpResponse::Json(reply);
}

}  // namespace engram
