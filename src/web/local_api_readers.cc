/*
 * Turns query values and JSON body members into typed values for the routes, and builds the JSON
 * form of a record and the reply to a refused write. The body readers take the optional that
 * ParseJsonBody returns and reach their member through BodyMember, so a root that is not an object
 * is refused in one place. Numbers and flags that cannot be read fall back to the caller's
 * default. A text member of the wrong kind throws BodyShapeError, and a search text or time beyond
 * its limits throws RequestValueError.
 */
#include "web/local_api_readers.h"

#include "storage/storage_refusal.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/local_api.h"
#include "web/request_parser.h"

namespace engram::api {
namespace {

const Json& ObjectRoot(const Json& body) {
  if (!body.is_object()) throw BodyShapeError("the JSON body is not an object");
  return body;
}

Json OptionalText(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string Query(const HttpRequest& request, std::string_view key) {
  return request.QueryValue(key).value_or(std::string());
}

void CheckSearchText(std::string_view key, std::string_view text) {
  // The limit counts bytes, so text outside ASCII reaches it with fewer characters. A text of
  // exactly the limit passes.
  if (text.size() > kMaxSearchTextBytes) {
    throw RequestValueError("\"" + std::string(key) + "\" is too long (at most " +
                            std::to_string(kMaxSearchTextBytes / 1024) + " KiB).");
  }
}

std::string SearchQuery(const HttpRequest& request, std::string_view key) {
  std::string value = Query(request, key);
  CheckSearchText(key, value);
  return value;
}

int QueryInt(const HttpRequest& request, std::string_view key, int def) {
  auto value = request.QueryValue(key);
  if (!value) return def;
  // A value that is present but unreadable counts as missing: "limit=abc" gives def. The range is
  // not checked, so a negative number reaches the caller.
  return ParseInt32(*value).value_or(def);
}

std::optional<HttpResponse> StorageRefusalAnswer(const std::exception& error,
                                                 std::string_view what) {
  StorageRefusal refusal = StorageRefusalOf(error);
  // Nothing means the failure is of another kind, and the caller has to rethrow it, as
  // RecordRoutes::Patch does.
  if (refusal == StorageRefusal::kNone) return std::nullopt;
  LogInfo("The " + std::string(what) + " was not saved: " + error.what());
  // Any refusal other than a full disk gets the folder wording. Both texts end in "the " so that
  // what completes them: "The disk is full: the change was not saved."
  std::string text = refusal == StorageRefusal::kFull ? "The disk is full: the "
                                                      : "The data folder cannot be written: the ";
  return HttpResponse::Error(507, text + std::string(what) + " was not saved.");
}

std::optional<Instant> RequestTime(std::string_view key, const std::string& text,
                                   bool date_is_day_end) {
  IsoParse parsed = ParseIsoChecked(text, date_is_day_end);
  // Tested apart from the value: text that is no time leaves parsed.value empty and is returned as
  // nothing, without an exception.
  if (parsed.out_of_range) {
    throw RequestValueError("\"" + std::string(key) +
                            "\" must be a time between the years 1 and 9999 (UTC).");
  }
  return parsed.value;
}

std::optional<Json> ParseJsonBody(const HttpRequest& request) {
  if (request.Body.empty()) return std::nullopt;
  return TryParseJson(request.Body);
}

const Json* BodyMember(const std::optional<Json>& body, std::string_view key) {
  // No body passes before the root check, so only a body that did parse, such as an array or a
  // bare null, can throw here.
  if (!body) return nullptr;
  return Member(ObjectRoot(*body), key);
}

bool BodyHas(const std::optional<Json>& body, std::string_view key) {
  // A key holding JSON null counts as present. Patch needs this to tell a field to be cleared from
  // one to be left alone.
  return BodyMember(body, key) != nullptr;
}

std::optional<std::string> StringOrNull(const Json& value, std::string_view what) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  throw BodyShapeError("\"" + std::string(what) + "\" is neither a string nor null");
}

std::optional<std::string> BodyString(const std::optional<Json>& body, std::string_view key) {
  const Json* member = BodyMember(body, key);
  if (!member) return std::nullopt;
  return StringOrNull(*member, key);
}

int BodyInt(const std::optional<Json>& body, std::string_view key, int def) {
  const Json* member = BodyMember(body, key);
  if (!member) return def;
  if (member->is_number()) return AsInt32(*member).value_or(def);
  if (member->is_string()) return ParseInt32(member->get<std::string>()).value_or(def);
  return def;
}

bool BodyBool(const std::optional<Json>& body, std::string_view key, bool def) {
  const Json* member = BodyMember(body, key);
  if (!member) return def;
  if (member->is_boolean()) return member->get<bool>();
  // Any other string is false, not def: "yes" or an empty string gives false even when def is
  // true.
  if (member->is_string()) return EqualsIgnoreCase(Trim(member->get<std::string>()), "true");
  if (member->is_number()) return AsDouble(*member).value_or(0.0) != 0.0;
  return def;
}

Json ToJson(const PublicItem& p) {
  // Optional values that are absent are written as null, so a reader finds the same keys in every
  // record.
  Json j = Json::object();
  j["id"] = p.Id;
  j["record_id"] = p.RecordId;
  j["title"] = p.Title;
  j["content"] = p.Content;
  j["summary"] = p.Summary;
  j["tags"] = p.Tags;
  j["people"] = p.People;
  j["event_date"] = OptionalText(p.EventDate);
  j["todo"] = OptionalText(p.Todo);
  j["file_name"] = OptionalText(p.FileName);
  j["stored_name"] = OptionalText(p.StoredName);
  j["mime_type"] = OptionalText(p.MimeType);
  j["status"] = p.Status;
  j["content_type"] = p.ContentType;
  j["source_type"] = p.SourceType;
  j["index_status"] = p.IndexStatus;
  j["indexed_at"] = OptionalText(p.IndexedAt);
  j["index_error"] = OptionalText(p.IndexError);
  j["created_at"] = p.CreatedAt;
  j["updated_at"] = p.UpdatedAt;
  j["origin"] = OptionalText(p.Origin);
  j["source_id"] = OptionalText(p.SourceId);
  j["file_url"] = OptionalText(p.FileUrl);
  j["edited_fields"] = p.EditedFields;
  return j;
}

Json PublicJson(const Item& item) { return ToJson(ToPublic(item)); }

}  // namespace engram::api
