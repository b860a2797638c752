/*
 * Keeps the result of the latest tidy pass as one JSON text under a single metadata key. Save
 * overwrites that text, Last turns it back into a TidyPass and fills gaps where it can, and ToJson
 * builds the form handed to the page. Both forms use the same field names but write times
 * differently, so the output of ToJson is not what Last reads.
 */
#include "web/tidy_log.h"

#include <exception>

#include "storage/db.h"
#include "storage/sync_store.h"
#include "util/json.h"
#include "util/log.h"
#include "web/public_item.h"

namespace engram {
namespace {

// These names are part of the stored text: after renaming one, entries already saved lose that
// field or are no longer found.
constexpr const char* kMetaKey = "tidy.last_pass";
constexpr const char* kAtKey = "at";
constexpr const char* kChatKey = "chat_removed";
constexpr const char* kRecordsKey = "records";
constexpr const char* kIdKey = "id";
constexpr const char* kTitleKey = "title";
constexpr const char* kRemovedAtKey = "removed_at";

}  // namespace

void TidyLog::Save(const SyncStore& store, const TidyPass& pass) {
  try {
    Json records = Json::array();
    for (const auto& r : pass.Records) {
      Json j = Json::object();
      j[kIdKey] = r.Id;
      j[kTitleKey] = r.Title;
      j[kRemovedAtKey] = Db::Iso(r.RemovedAt);
      records.push_back(std::move(j));
    }
    Json j = Json::object();
    j[kAtKey] = Db::Iso(pass.At);
    j[kChatKey] = pass.ChatRemoved;
    j[kRecordsKey] = std::move(records);
    // Runs only once the whole text is built, so a failure before this leaves the previous entry
    // in place.
    store.SetMeta(kMetaKey, DumpJson(j));
  } catch (const std::exception& e) {
    LogInfo(std::string("Housekeeping could not note its pass: ") + e.what());
  }
}

std::optional<TidyPass> TidyLog::Last(const SyncStore& store) {
  try {
    auto text = store.GetMeta(kMetaKey);
    if (!text) return std::nullopt;
    auto parsed = TryParseJson(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    TidyPass pass;
    auto at = GetString(*parsed, kAtKey);
    auto when = at ? Db::ParseUtc(*at) : std::nullopt;
    // The pass time is the one required field, since it also stands in for missing record times;
    // without it the whole entry counts as none.
    if (!when) return std::nullopt;
    pass.At = *when;
    // A missing count, or one that is no 32-bit integer, reads as 0 and does not spoil the entry.
    if (const Json* chat = Member(*parsed, kChatKey)) pass.ChatRemoved = AsInt32(*chat).value_or(0);
    if (const Json* list = Member(*parsed, kRecordsKey); list && list->is_array()) {
      for (const Json& r : *list) {
        if (!r.is_object()) continue;
        TidyPass::Removed removed;
        removed.Id = GetString(r, kIdKey).value_or(std::string());
        removed.Title = GetString(r, kTitleKey).value_or(std::string());
        auto removed_at = GetString(r, kRemovedAtKey);
        // A record without a readable time takes that of the pass: if the pass completed at 10:00,
        // it shows as removed at 10:00.
        removed.RemovedAt =
            (removed_at ? Db::ParseUtc(*removed_at) : std::nullopt).value_or(pass.At);
        pass.Records.push_back(std::move(removed));
      }
    }
    return pass;
  } catch (const std::exception& e) {
    LogInfo(std::string("Housekeeping could not read its last pass: ") + e.what());
    return std::nullopt;
  }
}

Json TidyLog::ToJson(const std::optional<TidyPass>& pass) {
  if (!pass) return Json(nullptr);
  Json records = Json::array();
  for (const auto& r : pass->Records) {
    Json j = Json::object();
    j[kIdKey] = r.Id;
    j[kTitleKey] = r.Title;
    j[kRemovedAtKey] = FormatApiTime(r.RemovedAt);
    records.push_back(std::move(j));
  }
  Json j = Json::object();
  j[kAtKey] = FormatApiTime(pass->At);
  j[kChatKey] = pass->ChatRemoved;
  j[kRecordsKey] = std::move(records);
  return j;
}

}  // namespace engram
