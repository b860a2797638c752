#pragma once
// The request readers and JSON pieces the API's routes share. Include only from .cc files:
// it brings in nlohmann's header.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "memory/public_item.h"
#include "search/search_service.h"
#include "storage/search_filters.h"
#include "util/instant.h"
#include "util/json_fwd.h"
#include "util/text.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace engram {

// A JSON body whose root or member has a kind the route cannot read. The front door answers
// it like every other route failure (500).
class BodyShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request value that the route refuses with 400 and this message.
class RequestValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace api {

// Longest search question or text filter a request may carry, in bytes: a length a person
// could type, and far below what the full-text and substring queries can afford.
inline constexpr std::size_t kMaxSearchTextBytes = SearchService::kMaxQueryBytes;
// Throws RequestValueError naming the key when the text is longer than kMaxSearchTextBytes.
void CheckSearchText(std::string_view key, std::string_view text);
// The query value of key (the empty text when missing), checked by CheckSearchText.
std::string SearchQuery(const HttpRequest& request, std::string_view key);

// The query value of key, or the empty text.
std::string Query(const HttpRequest& request, std::string_view key);
// The query value as a 32-bit integer (white space and a sign allowed); def when missing or
// not a number.
int QueryInt(const HttpRequest& request, std::string_view key, int def);
// Nothing for an empty body or one that is not JSON; otherwise the parsed root, of any kind.
std::optional<Json> ParseJsonBody(const HttpRequest& request);
// Nothing without a body or without the key, and for JSON null; the text of a string.
// Throws BodyShapeError for any other kind, or a root that is not an object.
std::optional<std::string> BodyString(const std::optional<Json>& body, std::string_view key);
// An integral number within 32 bits, or a string holding one; def otherwise. Throws
// BodyShapeError when the root is not an object.
int BodyInt(const std::optional<Json>& body, std::string_view key, int def);
// true/false; a string parsed as a boolean (any case, blanks around); a number other than 0;
// def for anything else. Throws BodyShapeError when the root is not an object.
bool BodyBool(const std::optional<Json>& body, std::string_view key, bool def);
// True when the root is an object holding key. Throws BodyShapeError when it is not an object.
bool BodyHas(const std::optional<Json>& body, std::string_view key);
// The member, or null. Throws BodyShapeError when the root is not an object.
const Json* BodyMember(const std::optional<Json>& body, std::string_view key);
// The text of a JSON string, nothing for JSON null; throws BodyShapeError for other kinds.
std::optional<std::string> StringOrNull(const Json& value, std::string_view what);

// The answer to a write that the storage refused (a full disk, a folder that cannot be
// written; StorageRefusalOf): 507 with a text that says so and that `what` ("capture",
// "change") was not saved. The reason is logged, and reaches standard error when the log
// cannot take it. Nothing for any other failure.
std::optional<HttpResponse> StorageRefusalAnswer(const std::exception& error,
                                                 std::string_view what);

// A date or date-time of a request (ISO; without zone, local time) in UTC. Nothing for text
// that is no time. Throws RequestValueError for a time outside years 1 to 9999 once in UTC:
// the store cannot hold it, and leaving it out would widen what the request asks for. With
// date_is_day_end a date alone means the end of that day (the end of a range).
std::optional<Instant> RequestTime(std::string_view key, const std::string& text,
                                   bool date_is_day_end = false);
// The structured filters of a search body; nothing when none restricts anything. Unreadable
// fields are left out; a from or to time outside the years the store holds throws
// RequestValueError (RequestTime).
std::optional<SearchFilters> ParseSearchFilters(const std::optional<Json>& body);
// One reference object per matched chunk, or, without references, one per source with
// score 0; scores rounded to 4 decimals, halves to even.
Json ReferencesOf(const SearchService::Result& result);

// The text helper of util/text.h, by the name the routes use.
using engram::Trim0;

Json ToJson(const PublicItem& item);
Json PublicJson(const Item& item);  // ToJson(ToPublic(item))

}  // namespace api
}  // namespace engram
