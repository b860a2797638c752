/*
 * Stores a user's verdict on a search as one row of search_feedback and sums such rows up again.
 * Feedback checks the whole body before it opens the database, so unusable input is answered 400
 * and leaves no row, while an exception during storing is answered 500. Both methods key the rows
 * by the repository's scope user id, or by the empty string when there is none, so a summary
 * covers just the rows stored under the same id.
 */
#include "web/feedback_routes.h"

#include "storage/db.h"
#include "storage/item_repository.h"
#include "util/json.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram {
namespace {

constexpr std::string_view kQueryKey = "query";
constexpr std::string_view kVerdictKey = "verdict";
constexpr std::string_view kResultsKey = "results";
constexpr std::string_view kNoteKey = "note";
// Stored for a results value that is missing or no array.
constexpr std::string_view kEmptyResults = "[]";
constexpr std::string_view kFeedbackMessage =
    "Give the query and a verdict of \"good\" or \"wrong\".";
constexpr std::string_view kStoreFailedPrefix = "Feedback could not be saved: ";
constexpr std::string_view kSummaryFailedPrefix = "Feedback summary failed: ";
// Bounds of one row: a feedback is a search and its few results, never bulk data.
constexpr std::size_t kMaxQueryBytes = 16 * 1024;
constexpr std::size_t kMaxNoteBytes = 64 * 1024;
constexpr std::size_t kMaxResultsBytes = 1024 * 1024;
// How many rows the summary lists.
constexpr int kWrongQueryLimit = 20;
constexpr int kRecentLimit = 20;

std::string KeyMessage(std::string_view key, std::string_view what) {
  return "\"" + std::string(key) + "\" " + std::string(what);
}

// A text member: nothing when missing or null; a value of another kind is refused.
std::optional<std::string> TextMember(const Json& body, std::string_view key) {
  const Json* value = Member(body, key);
  if (!value || value->is_null()) return std::nullopt;
  // Feedback catches this in its first try block and turns the text into a 400 answer.
  if (!value->is_string()) throw RequestValueError(KeyMessage(key, "must be a string."));
  return value->get<std::string>();
}

// Sizes are in bytes, and a size equal to the limit passes. The message gives the limit in whole
// KiB: 16 * 1024 reads as 16.
void CheckSize(std::string_view key, std::size_t size, std::size_t limit) {
  if (size > limit) {
    throw RequestValueError(
        KeyMessage(key, "is too large (at most " + std::to_string(limit / 1024) + " KiB)."));
  }
}

}  // namespace

HttpResponse FeedbackRoutes::Feedback(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  if (!body || !body->is_object()) return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
  std::string query, verdict, results;
  std::optional<std::string> note;
  try {
    // A missing or null query becomes empty here and so meets the same refusal as a blank one;
    // trimming also lets a verdict like " good " pass.
    query = Trim(TextMember(*body, kQueryKey).value_or(std::string()));
    verdict = Trim(TextMember(*body, kVerdictKey).value_or(std::string()));
    note = TextMember(*body, kNoteKey);
    const Json* list = Member(*body, kResultsKey);
    // Unlike the text members, a results value of the wrong kind is replaced rather than refused.
    // An array is kept as its dumped text, and the size check below measures that text.
    results = list && list->is_array() ? DumpJson(*list) : std::string(kEmptyResults);
    if (query.empty() ||
        (verdict != LocalApi::kFeedbackGood && verdict != LocalApi::kFeedbackWrong)) {
      return HttpResponse::Error(400, kFeedbackMessage);
    }
    CheckSize(kQueryKey, query.size(), kMaxQueryBytes);
    if (note) CheckSize(kNoteKey, note->size(), kMaxNoteBytes);
    CheckSize(kResultsKey, results.size(), kMaxResultsBytes);
  } catch (const RequestValueError& e) {
    return HttpResponse::Error(400, e.what());
  }

  // A try block of its own keeps the two kinds of failure apart: what goes wrong from here on is
  // no fault of the request.
  try {
    auto c = Db::Open();
    auto st = c.Prepare(
        "INSERT INTO search_feedback (user_id, query, results_json, note, verdict, created_at) "
        "VALUES (:uid, :query, :results, :note, :verdict, :at)");
    st.Bind(":uid", context_.Repo().ScopeUserId().value_or(std::string()));
    st.Bind(":query", query).Bind(":results", results).Bind(":note", note);
    st.Bind(":verdict", verdict).Bind(":at", Db::IsoNow());
    st.Run();
  } catch (const std::exception& e) {
    return HttpResponse::Error(500, std::string(kStoreFailedPrefix) + e.what());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  return HttpResponse::Json(reply);
}

HttpResponse FeedbackRoutes::Summary(const ApiCall&) const {
  Json reply = Json::object();
  try {
    const std::string uid = context_.Repo().ScopeUserId().value_or(std::string());
    auto c = Db::Open();
    std::int64_t good = 0, wrong = 0;
    {
      // Each statement has a block of its own, so it is gone before the next one is prepared. A
      // verdict without rows yields no group, which is why both counts start at 0.
      auto st = c.Prepare(
          "SELECT verdict, COUNT(*) FROM search_feedback WHERE user_id = :uid GROUP BY verdict");
      st.Bind(":uid", uid);
      while (st.Step()) {
        const std::string verdict = st.Text(0);
        if (verdict == LocalApi::kFeedbackGood) good = st.Int64(1);
        if (verdict == LocalApi::kFeedbackWrong) wrong = st.Int64(1);
      }
    }
    Json wrong_queries = Json::array();
    {
      // The queries marked wrong most often first; among equals the one marked last.
      auto st = c.Prepare(
          "SELECT query, COUNT(*) AS n FROM search_feedback WHERE user_id = :uid AND verdict = "
          ":wrong "
          "GROUP BY query ORDER BY n DESC, MAX(created_at) DESC LIMIT :limit");
      st.Bind(":uid", uid)
          .Bind(":wrong", LocalApi::kFeedbackWrong)
          .Bind(":limit", kWrongQueryLimit);
      while (st.Step()) {
        Json q = Json::object();
        q["query"] = st.Text(0);
        q["count"] = st.Int64(1);
        wrong_queries.push_back(std::move(q));
      }
    }
    Json recent = Json::array();
    {
      // The id settles the order of rows with the same created_at, the higher one first. Both
      // verdicts are listed here.
      auto st = c.Prepare(
          "SELECT query, verdict, created_at FROM search_feedback WHERE user_id = :uid "
          "ORDER BY created_at DESC, id DESC LIMIT :limit");
      st.Bind(":uid", uid).Bind(":limit", kRecentLimit);
      while (st.Step()) {
        Json r = Json::object();
        r["query"] = st.Text(0);
        r["verdict"] = st.Text(1);
        r["created_at"] = st.Text(2);
        recent.push_back(std::move(r));
      }
    }
    // The reply is filled once all three queries have succeeded, so a failure never sends a
    // partial summary. With 3 good and 1 wrong the total is 4.
    reply["good"] = good;
    reply["wrong"] = wrong;
    reply["total"] = good + wrong;
    reply["wrong_queries"] = std::move(wrong_queries);
    reply["recent"] = std::move(recent);
  } catch (const std::exception& e) {
    return HttpResponse::Error(500, std::string(kSummaryFailedPrefix) + e.what());
  }
  return HttpResponse::Json(reply);
}

}  // namespace engram
