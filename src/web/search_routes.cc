#include "web/search_routes.h"

#include <cmath>

#include "memory/memory_service.h"
#include "search/search_service.h"
#include "storage/item_repository.h"
#include "storage/search_filters.h"
#include "util/json.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram {
namespace {

constexpr std::string_view kMissingIdsMessage = "Give the ids of the records to merge.";
constexpr std::string_view kMergeCountMessage = "Select 2 to 5 records to merge.";
constexpr std::string_view kMergeFailedMessage = "The records could not be merged.";
constexpr int kDefaultResultCount = 5;
constexpr std::size_t kMinMerge = 2;
constexpr std::size_t kMaxMerge = 5;

// A filter text: a JSON string, trimmed, not blank. One longer than a person types is refused.
std::optional<std::string> FilterText(const Json& filters, std::string_view key) {
  const Json* value = Member(filters, key);
  if (!value || !value->is_string()) return std::nullopt;
  api::CheckSearchText(key, value->get_ref<const std::string&>());
  std::string text = Trim(value->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// Rounded to 4 decimals, halves to even.
double RoundScore(double score) { return std::nearbyint(score * 10000.0) / 10000.0; }

// How much of a note a reference quotes when the matched passage is not a piece of the note's
// own text.
constexpr std::size_t kQuoteUnits = 300;

// The quote of a reference: the matched passage when it is a piece of what the user wrote, else
// the note's own text from its start. The passage matched is a piece of the text the search
// embeds, which repeats the title and adds the summary, tags and to-do.
std::string QuoteOf(const Item& item, const std::optional<std::string>& matched) {
  const std::string passage = Trim(matched.value_or(std::string()));
  if (!passage.empty() && item.Content.find(passage) != std::string::npos) return passage;
  const std::string& own = !IsBlank(item.Content) ? item.Content : item.Summary;
  return CutAtWord(Trim(own), kQuoteUnits);
}

// matched_by: how the record was found (SearchService::Reference::MatchedBy); null when the
// result does not say.
Json ReferenceJson(const Item& item, double score, const Json& chunks, const Json& matched_by) {
  Json r = Json::object();
  r["record_id"] = item.Id;
  r["title"] = item.Title;
  r["created_at"] = FormatApiTime(item.CreatedAt);
  r["content_type"] = item.ResolveContentType();
  r["source_type"] = item.ResolveSourceType();
  r["score"] = score;
  r["matched_chunks"] = chunks;
  r["matched_by"] = matched_by;
  return r;
}

}  // namespace

namespace api {

std::optional<SearchFilters> ParseSearchFilters(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  const Json* filters = Member(*body, "filters");
  if (!filters || !filters->is_object()) return std::nullopt;
  SearchFilters f;
  if (auto from = FilterText(*filters, "from")) f.From = RequestTime("from", *from);
  // The range ends before `to`: a date alone takes in the whole of that day.
  if (auto to = FilterText(*filters, "to")) f.To = RequestTime("to", *to, true);
  f.ContentType = FilterText(*filters, "content_type");
  f.SourceType = FilterText(*filters, "source_type");
  f.Tag = FilterText(*filters, "tag");
  if (const Json* todo = Member(*filters, "todo_only")) {
    f.TodoOnly = (todo->is_boolean() && todo->get<bool>()) ||
                 (todo->is_string() && EqualsIgnoreCase(Trim(todo->get<std::string>()), "true"));
  }
  f.ProjectId = FilterText(*filters, "project_id");
  f.EventId = FilterText(*filters, "event_id");
  if (f.IsEmpty()) return std::nullopt;
  return f;
}

Json ReferencesOf(const SearchService::Result& result) {
  Json out = Json::array();
  if (result.References && !result.References->empty()) {
    for (const auto& ref : *result.References) {
      Json chunks = Json::array();
      if (ref.ChunkId) {
        Json chunk = Json::object();
        chunk["chunk_id"] = *ref.ChunkId;
        chunk["chunk_index"] = ref.ChunkIndex;
        chunk["text"] = QuoteOf(ref.Item, ref.MatchedText);
        chunks.push_back(std::move(chunk));
      }
      out.push_back(ReferenceJson(ref.Item, RoundScore(ref.Score), chunks,
                                  ref.MatchedBy.empty() ? Json(nullptr) : Json(ref.MatchedBy)));
    }
    return out;
  }
  for (const Item& source : result.Sources)
    out.push_back(ReferenceJson(source, 0.0, Json::array(), Json(nullptr)));
  return out;
}

}  // namespace api

HttpResponse SearchRoutes::SearchAsync(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  // A body that is there but no JSON (not UTF-8 among other things) is no missing question.
  if (!body && !call.request.Body.empty())
    return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
  std::optional<std::string> question = api::BodyString(body, "query");
  int count = kDefaultResultCount;
  if (const Json* limit = api::BodyMember(body, "limit")) {
    if (!limit->is_number()) throw BodyShapeError("\"limit\" is not a number");
    count = AsInt32(*limit).value_or(kDefaultResultCount);
  }
  if (!question || IsBlank(*question)) return HttpResponse::Error(400, SearchService::kAskPrompt);
  std::optional<SearchFilters> filters;
  try {
    api::CheckSearchText("query", *question);
    filters = api::ParseSearchFilters(body);
  } catch (const RequestValueError& e) {
    return HttpResponse::Error(400, e.what());
  }

  auto result = context_.Search().AskAsync(*question, count, CancellationToken::None(), filters);
  Json sources = Json::array();
  for (const Item& source : result->Sources) sources.push_back(api::PublicJson(source));
  Json reply = Json::object();
  reply["answer"] = result->Answer;
  reply["sources"] = std::move(sources);
  reply["results"] = api::ReferencesOf(*result);
  reply["confident"] = result->Confident;
  reply["query_type"] = result->QueryType;
  return HttpResponse::Json(reply);
}

HttpResponse SearchRoutes::Export(const ApiCall&) const {
  std::string exported_at = FormatApiTime(NowUtc());
  std::vector<Item> all = context_.Repo().All();
  Json items = Json::array();
  for (const Item& item : all) items.push_back(api::PublicJson(item));
  Json reply = Json::object();
  reply["exported_at"] = exported_at;
  reply["count"] = all.size();
  reply["items"] = std::move(items);
  return HttpResponse::Json(reply);
}

HttpResponse SearchRoutes::MergeAsync(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  if (!body) return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
  const Json* list = api::BodyMember(body, "ids");
  if (!list || !list->is_array()) return HttpResponse::Error(400, kMissingIdsMessage);
  std::vector<std::string> ids;
  for (const Json& element : *list) {
    auto id = api::StringOrNull(element, "ids");
    if (id && !IsBlank(*id)) ids.push_back(std::move(*id));
  }
  if (ids.size() < kMinMerge || ids.size() > kMaxMerge)
    return HttpResponse::Error(400, kMergeCountMessage);

  std::optional<Item> merged;
  try {
    merged = context_.Memory().MergeAsync(ids);
  } catch (const MergeRefused& refused) {
    return HttpResponse::Error(400, refused.what());
  }
  if (!merged) return HttpResponse::Error(400, kMergeFailedMessage);
  return HttpResponse::Json(api::PublicJson(*merged));
}

}  // namespace engram
