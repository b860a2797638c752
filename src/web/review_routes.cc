#include "web/review_routes.h"

#include <optional>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "memory/tidy_log.h"
#include "memory/weekly_review.h"
#include "util/json.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram {
namespace {

constexpr const char* kBadFieldMessage = " must be a string.";

// A body member read as text: nothing when missing or null; RequestValueError for any other
// kind.
std::optional<std::string> TextMember(const std::optional<Json>& body, std::string_view key) {
  if (!body) return std::nullopt;
  const Json* member = Member(*body, key);
  if (!member || member->is_null()) return std::nullopt;
  if (!member->is_string())
    throw RequestValueError("\"" + std::string(key) + "\"" + kBadFieldMessage);
  return member->get<std::string>();
}

Json DigestJson(const WeeklyReview::ReviewData& data, const std::vector<Item>& reports,
                const std::optional<TidyPass>& tidy) {
  Json reply = Json::object();
  reply["period_days"] = WeeklyReview::kDays;
  reply["count"] = data.Count;
  reply["chars"] = data.Chars;
  Json items = Json::array();
  for (const auto& item : data.Items) items.push_back(api::ToJson(item));
  reply["items"] = std::move(items);
  Json todos = Json::array();
  Json open = Json::array();
  for (const auto& t : data.Open) {
    Json a = Json::object();
    a["id"] = t.Id;
    a["title"] = t.Title;
    a["todo"] = t.Todo;
    todos.push_back(a);
    a["category"] = t.Category;
    a["habit"] = t.Habit;
    a["paused"] = t.Paused ? Json(*t.Paused) : Json(nullptr);
    a["snoozed"] = t.Snoozed;
    open.push_back(std::move(a));
  }
  reply["todos"] = std::move(todos);
  reply["todos_open"] = std::move(open);
  Json done = Json::array();
  for (const auto& t : data.Done) {
    Json d = Json::object();
    d["id"] = t.Id;
    d["text"] = t.Text;
    d["done_at"] = FormatApiTime(t.DoneAt);
    d["how"] = t.How ? Json(*t.How) : Json(nullptr);
    done.push_back(std::move(d));
  }
  reply["todos_done"] = std::move(done);
  Json mood = Json::object();
  mood["label"] = data.MoodLabel;
  mood["note"] = data.MoodNote;
  reply["mood"] = std::move(mood);
  reply["summary"] = data.Summary;
  Json list = Json::array();
  for (const auto& r : reports) {
    Json j = Json::object();
    j["id"] = r.Id;
    j["title"] = r.Title;
    j["created_at"] = FormatApiTime(r.CreatedAt);
    j["content"] = r.Content;
    list.push_back(std::move(j));
  }
  reply["reports"] = std::move(list);
  reply["tidy"] = TidyLog::ToJson(tidy);
  return reply;
}

}  // namespace

HttpResponse ReviewRoutes::Digest(const ApiCall&) const {
  const WeeklyReview& review = context_.Review();
  return HttpResponse::Json(DigestJson(review.Build(), review.Reports(), review.LastTidy()));
}

HttpResponse ReviewRoutes::Todo(const ApiCall& call) const {
  std::optional<Json> body;
  if (!call.request.Body.empty()) {
    body = TryParseJson(call.request.Body);
    if (!body || !(body->is_object() || body->is_null())) {
      return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
    }
    if (body->is_null()) body.reset();
  }
  std::optional<std::string> id, action, rating;
  try {
    id = TextMember(body, "id");
    action = TextMember(body, LocalApi::kReviewActionKey);
    rating = TextMember(body, LocalApi::kReviewRatingKey);
  } catch (const RequestValueError& e) {
    return HttpResponse::Error(400, e.what());
  }
  if (!id || IsBlank(*id)) return HttpResponse::Error(400, LocalApi::kReminderMissingIdMessage);
  const WeeklyReview& review = context_.Review();
  const std::string act = action.value_or(std::string());
  if (!review.AnswerTodo(*id, act, rating)) {
    return HttpResponse::Error(400, std::string(LocalApi::kUnknownActionMessage) + act);
  }
  // An answered reminder no longer waits in the page.
  context_.Notices().Remove(AuthService::CurrentUserId().value_or(std::string()), {*id});
  Json reply = Json::object();
  reply["ok"] = true;
  reply["digest"] = DigestJson(review.Build(), review.Reports(), review.LastTidy());
  return HttpResponse::Json(reply);
}

HttpResponse ReviewRoutes::ReportAsync(const ApiCall&) const {
  const WeeklyReview& review = context_.Review();
  const WeeklyReview::ReviewData data = review.Build();
  std::string text = review.BuildReportTextAsync(data);
  std::optional<Item> saved = review.SaveReport(text);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["report"] = text;
  reply["id"] = saved ? Json(saved->Id) : Json(nullptr);
  Json stats = Json::object();
  stats["Count"] = data.Count;
  stats["Chars"] = data.Chars;
  stats["done"] = data.Done.size();
  stats["open"] = data.Open.size();
  stats["mood"] = data.MoodLabel;
  reply["stats"] = std::move(stats);
  return HttpResponse::Json(reply);
}

}  // namespace engram
