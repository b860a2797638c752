// Entries held back for the account server's limits: the limits the server stated, the list of
// held entries in the store, their message, and the reading of a 413 that names one entry.

#include <algorithm>

#include "sync/sync_service.h"
#include "util/json.h"
#include "util/log.h"
#include "util/regex.h"

namespace engram {

namespace {

constexpr std::int64_t kMb = 1024 * 1024;
constexpr std::int64_t kGb = 1024 * kMb;

// Tenths of a unit, to the nearest.
std::int64_t Tenths(std::int64_t bytes, std::int64_t unit = kMb) {
  // Negative sizes count as 0, and adding half a unit rounds halves up: 8.25 MiB is 82.5 tenths
  // and gives 83.
  return (std::max<std::int64_t>(bytes, 0) * 10 + unit / 2) / unit;
}

// 80 tenths gives "8" with the flag and "8.0" without it; 83 gives "8.3" either way.
std::string TenthsText(std::int64_t tenths, bool whole_without_decimal) {
  std::string text = std::to_string(tenths / 10);
  if (!whole_without_decimal || tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// Absent, unreadable, zero and negative values all read as "not stated", so callers need no check
// of their own for a positive number.
std::optional<std::int64_t> StoredNumber(const SyncStore& store, const char* key) {
  std::string text = store.GetMeta(key).value_or("");
  if (text.empty()) return std::nullopt;
  auto parsed = TryParseJson(text);
  if (!parsed) return std::nullopt;
  auto n = AsInt64(*parsed);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::string TooLargeMessage(std::int64_t bytes, std::int64_t limit) {
  const std::int64_t limit_tenths = Tenths(limit);
  std::int64_t size_tenths = Tenths(bytes);
  // Rounding can hide the excess: one byte over 8 MiB is also 80 tenths. Raising it to 81 makes
  // the message say 8.1 against 8, not 8.0 against 8.
  if (size_tenths <= limit_tenths) size_tenths = limit_tenths + 1;
  return "Too large to sync (" + TenthsText(size_tenths, false) +
         " MiB; the account server takes up to " + TenthsText(limit_tenths, true) + " MiB)";
}

std::string StorageFullMessage(std::int64_t used, std::int64_t quota) {
  // The quota picks the unit for both numbers, so they compare directly: 512 MiB used of 2 GiB
  // reads "0.5 GiB of 2.0 GiB".
  const bool gib = quota >= kGb;
  const std::int64_t unit = gib ? kGb : kMb;
  const char* label = gib ? " GiB" : " MiB";
  return "Not synced: the account's storage on the server is full (" +
         TenthsText(Tenths(used, unit), false) + label + " of " +
         TenthsText(Tenths(quota, unit), false) + label + ")";
}

std::string HeldBackMessage(const HeldBackEntry& entry, std::optional<std::int64_t> storage_used,
                            std::optional<std::int64_t> storage_quota) {
  if (entry.reason == kHeldQuota) {
    // Without a known quota the limit saved with the entry stands in, and an unknown use is shown
    // as equal to the quota.
    const std::int64_t quota = storage_quota.value_or(entry.limit);
    return StorageFullMessage(storage_used.value_or(quota), quota);
  }
  if (entry.reason == kHeldWithQuestion)
    return "Held back with its question, which cannot sync yet";
  if (entry.reason == kHeldWithAnswer) return "Held back with its answer, which cannot sync yet";
  return TooLargeMessage(entry.bytes, entry.limit);
}

// Unreadable or non-array text gives an empty list, and a bad element is skipped without losing
// the others.
std::vector<HeldBackEntry> SyncService::HeldBack(const SyncStore& store) {
  std::vector<HeldBackEntry> out;
  auto parsed = TryParseJson(store.GetMeta(kHeldBackKey).value_or(""));
  if (!parsed || !parsed->is_array()) return out;
  for (const Json& e : *parsed) {
    if (!e.is_object()) continue;
    HeldBackEntry h;
    h.kind = GetString(e, "kind").value_or("");
    h.id = GetString(e, "id").value_or("");
    h.title = GetString(e, "title").value_or("");
    const Json* bytes = Member(e, "bytes");
    const Json* limit = Member(e, "limit");
    h.bytes = bytes ? AsInt64(*bytes).value_or(0) : 0;
    h.limit = limit ? AsInt64(*limit).value_or(0) : 0;
    // An entry saved without a reason counts as too large, so a round weighs it against the size
    // limit again.
    h.reason = GetString(e, "reason").value_or(kHeldTooLarge);
    // Kind and id together are the key by which a round matches held entries, so one lacking
    // either cannot be used.
    if (h.kind.empty() || h.id.empty()) continue;
    out.push_back(std::move(h));
  }
  return out;
}

// Replaces the whole list, so the caller must pass the entries it wants kept as well as new ones.
// The member names must match those HeldBack reads.
void SyncService::SaveHeldBack(const std::vector<HeldBackEntry>& held) {
  Json list = Json::array();
  for (const auto& h : held)
    list.push_back(Json{{"kind", h.kind},
                        {"id", h.id},
                        {"title", h.title},
                        {"bytes", h.bytes},
                        {"limit", h.limit},
                        {"reason", h.reason}});
  store_.SetMeta(kHeldBackKey, DumpJson(list));
}

std::optional<SyncService::Storage> SyncService::KnownStorage() const {
  auto quota = StoredNumber(store_, kQuotaKey);
  if (!quota) return std::nullopt;
  // Not read through StoredNumber, which would turn the valid value 0, an empty account, into "not
  // stated".
  std::string used = store_.GetMeta(kUsedKey).value_or("");
  auto parsed = TryParseJson(used);
  auto n = parsed ? AsInt64(*parsed) : std::nullopt;
  if (!n || *n < 0) return std::nullopt;
  return Storage{*quota, *n};
}

void SyncService::LearnStorage(const WireResponse& response) {
  // The two numbers are stored only as a pair from one answer, so that the room worked out from
  // them never mixes two answers.
  if (!response.QuotaBytes || !response.UsedBytes) return;
  auto known = KnownStorage();
  if (known && known->quota == *response.QuotaBytes && known->used == *response.UsedBytes) return;
  store_.SetMeta(kQuotaKey, std::to_string(*response.QuotaBytes));
  store_.SetMeta(kUsedKey, std::to_string(*response.UsedBytes));
}

// Empty until a limit has been stored; a round then holds back by size only what the server has
// refused before.
std::optional<std::int64_t> SyncService::EntryLimit() const {
  return StoredNumber(store_, kMaxEntryKey);
}

// The server can lower the built-in maximum but not raise it.
std::int64_t SyncService::FileLimit() const {
  auto stated = StoredNumber(store_, kMaxFileKey);
  return std::min<std::int64_t>(stated.value_or(kMaxFileBytes), kMaxFileBytes);
}

// Each limit is handled alone and an absent or non-positive one leaves the stored value, so a
// refusal that tells only one of them does not disturb the other.
void SyncService::LearnLimits(std::optional<std::int64_t> entry, std::optional<std::int64_t> file) {
  if (entry && *entry > 0 && EntryLimit() != entry)
    store_.SetMeta(kMaxEntryKey, std::to_string(*entry));
  if (file && *file > 0 && StoredNumber(store_, kMaxFileKey) != file)
    store_.SetMeta(kMaxFileKey, std::to_string(*file));
}

// Gives nothing unless both the entry and a positive limit are found; the round then stops instead
// of sending again. The index is not checked here, so the caller must compare it with its own
// lists.
std::optional<SyncService::RefusedEntry> SyncService::ReadRefusedEntry(const std::string& body) {
  auto parsed = TryParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  // The entry is named as "Items[3]", in its own member or, from a server that states no
  // more, at the start of the error text: "\"Items[3]\" is larger than 8 MiB."
  static const Regex kEntry(R"(^"?(Items|Chat|Relations|Files)\[([0-9]{1,9})\]"?)");
  // The digit counts keep the conversions in range: twelve digits times 1 MiB is about 1.05e18,
  // which fits in 64 signed bits.
  static const Regex kLimit(R"(is larger than ([0-9]{1,12}) (MiB|KiB|bytes)\.)");
  std::string named = GetString(j, "Entry").value_or("");
  std::string error = GetString(j, "error").value_or("");
  // The error text is searched only when the "Entry" member is absent or empty, not when that
  // member fails to match.
  auto entry = kEntry.Find(named.empty() ? error : named);
  if (!entry) return std::nullopt;
  RefusedEntry refused;
  refused.list = entry->Group(1);
  refused.index = static_cast<std::size_t>(std::stoull(entry->Group(2)));
  const char* member = refused.list == "Files" ? "MaxFileBytes" : "MaxEntryBytes";
  if (const Json* limit = Member(j, member)) refused.limit = AsInt64(*limit).value_or(0);
  // Falls back to the sentence when the member is missing or not positive: "is larger than 8 MiB."
  // gives 8388608.
  if (refused.limit <= 0) {
    auto m = kLimit.Find(error);
    if (!m) return std::nullopt;
    std::int64_t n = std::stoll(m->Group(1));
    std::string unit = m->Group(2);
    refused.limit = unit == "MiB" ? n * kMb : unit == "KiB" ? n * 1024 : n;
  }
  // The sentence can itself state 0, which would hold back everything of that kind.
  if (refused.limit <= 0) return std::nullopt;
  return refused;
}

}  // namespace engram
