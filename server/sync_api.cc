#include "sync_api.h"

#include <cstdio>

#include "session_check.h"
#include "storage/item.h"
#include "storage/record_id.h"
#include "storage/sync_verdict.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/instant.h"
#include "util/json.h"
#include "util/text.h"
#include "wire_time.h"

namespace engram::server {
namespace {

struct Refusal {
  int status;
  std::string message;
  // For an entry over a limit: Entry, Id, Bytes and the limit, beside the error text.
  Json entry = nullptr;
};

// A limit in the words of an error text: "8 MiB", "64 KiB", "1000 bytes".
std::string LimitText(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string Name(const std::string& where, const char* key) {
  return "\"" + where + "." + key + "\"";
}

// The server's clock as a round reads the pushed times (ReadPushedTime): a time further ahead
// than the allowance is taken as the server's now, so a device whose clock runs ahead and has
// not yet learned its offset cannot date a version past the changes made after it.
struct ServerClock {
  Instant now;
  static ServerClock Read() { return ServerClock{FloorToMicros(NowUtc())}; }
};

// What every entry of one request is read with.
struct RoundContext {
  ServerClock clock;
  std::size_t max_entry_bytes;
};

// Readers of one entry's members: absent and null give null; any other wrong type is refused.
class Reader {
 public:
  Reader(const Json& object, std::string where, std::optional<ServerClock> clock = std::nullopt)
      : o_(object), where_(std::move(where)), clock_(clock) {}

  Json Text(const char* key) const {
    const Json* v = Member(o_, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_string()) throw Refusal{400, Name(where_, key) + " must be a text or null."};
    return *v;
  }
  Json TextList(const char* key) const {
    const Json* v = Member(o_, key);
    if (!v || v->is_null()) return nullptr;
    bool ok = v->is_array();
    if (ok)
      for (const Json& e : *v) ok = ok && e.is_string();
    if (!ok) throw Refusal{400, Name(where_, key) + " must be a list of texts or null."};
    return *v;
  }
  // The instant, written back in the server's form, and its time; with a server clock, a time
  // past its allowance is the server's now.
  std::pair<Json, std::optional<std::int64_t>> Time(const char* key) {
    Json text = Text(key);
    if (text.is_null()) return {nullptr, std::nullopt};
    auto t = ParseWireInstant(text.get<std::string>());
    if (!t) throw Refusal{400, Name(where_, key) + " must be an ISO 8601 date and time."};
    if (clock_ && ReadPushedTime(*t, clock_->now) != *t) {
      t = clock_->now;
      restamped_ = true;
    }
    return {FormatWireInstant(*t), t->time_since_epoch().count()};
  }
  // An object of editable field name to instant, each read as Time reads one; names of other
  // fields are dropped.
  Json Times(const char* key) {
    const Json* v = Member(o_, key);
    if (!v || v->is_null()) return nullptr;
    auto refuse = [&] {
      throw Refusal{400, Name(where_, key) + " must be an object of ISO 8601 dates and times."};
    };
    if (!v->is_object()) refuse();
    Json out = Json::object();
    for (const char* name : kEditableFields) {
      const Json* t = Member(*v, name);
      if (!t) continue;
      if (!t->is_string()) refuse();
      Reader one(*v, where_ + "." + key, clock_);
      out[name] = one.Time(name).first;
      restamped_ = restamped_ || one.Restamped();
    }
    return out;
  }
  // Whether Time put the server's now in place of a pushed time.
  bool Restamped() const { return restamped_; }
  bool Flag(const char* key) const {
    const Json* v = Member(o_, key);
    if (!v || v->is_null()) return false;
    if (!v->is_boolean()) throw Refusal{400, Name(where_, key) + " must be true, false or null."};
    return v->get<bool>();
  }
  std::string Key(const char* key) const {
    Json v = Text(key);
    std::string s = v.is_null() ? std::string() : v.get<std::string>();
    if (IsBlank(s) || Utf16Length(s) > SyncApi::kMaxIdLength)
      throw Refusal{400,
                    Name(where_, key) + " must be a non-blank text of at most 200 characters."};
    return s;
  }
  [[noreturn]] void Refuse(int status, const std::string& what) const {
    throw Refusal{status, "\"" + where_ + "\" " + what};
  }
  // 413 for an entry of `bytes` over the limit named by `limit_member`.
  [[noreturn]] void RefuseTooLarge(const std::string& key, std::size_t bytes,
                                   const char* limit_member, std::size_t limit) const {
    Json entry = Json::object();
    entry["Entry"] = where_;
    entry["Id"] = key;
    entry["Bytes"] = bytes;
    entry[limit_member] = limit;
    throw Refusal{413, "\"" + where_ + "\" is larger than " + LimitText(limit) + ".",
                  std::move(entry)};
  }

 private:
  const Json& o_;
  std::string where_;
  std::optional<ServerClock> clock_;
  bool restamped_ = false;
};

// The entries of a list member: absent and null give none.
const Json* List(const Json& body, const char* key) {
  const Json* v = Member(body, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw Refusal{400, std::string("\"") + key + "\" must be a list or null."};
  for (const Json& e : *v)
    if (!e.is_object())
      throw Refusal{400, std::string("Every entry of \"") + key + "\" must be an object."};
  return v;
}

// The entry's size is that of its compact JSON as it arrived, which the device can measure
// before it sends; what is stored of it is never meaningfully larger.
void CheckEntrySize(const Json& received, const std::string& key, const Reader& r,
                    const RoundContext& context) {
  std::size_t bytes = DumpJson(received).size();
  if (bytes > context.max_entry_bytes)
    r.RefuseTooLarge(key, bytes, "MaxEntryBytes", context.max_entry_bytes);
}

// An item or relation's time: a deletion's DeletedAt, else its UpdatedAt.
std::int64_t EntryTime(bool deleted, const std::optional<std::int64_t>& deleted_at,
                       const std::optional<std::int64_t>& updated_at, const Reader& r) {
  if (deleted && deleted_at) return *deleted_at;
  if (updated_at) return *updated_at;
  r.Refuse(400, deleted ? "needs DeletedAt or UpdatedAt." : "needs UpdatedAt.");
}

// Ids that every device puts in its page's paths: held to the rule of ids made on a device.
constexpr const char* kNotARecordId =
    "has a record id that is not 1 to 200 letters, digits, '-' or '_'.";

SyncPush ReadItem(const Json& o, const std::string& where, const RoundContext& context) {
  Reader r(o, where, context.clock);
  SyncPush p;
  p.stream = SyncStream::kItems;
  p.key = r.Key("Id");
  CheckEntrySize(o, p.key, r, context);
  if (!IsValidRecordId(p.key)) r.Refuse(400, kNotARecordId);
  Json j = Json::object();
  j["Id"] = p.key;
  for (const char* k : {"Title", "Content", "Summary"}) j[k] = r.Text(k);
  for (const char* k : {"Tags", "People"}) j[k] = r.TextList(k);
  for (const char* k :
       {"EventDate", "Todo", "FileName", "StoredName", "MimeType", "Status", "Origin", "SourceId"})
    j[k] = r.Text(k);
  auto [created, created_t] = r.Time("CreatedAt");
  auto [updated, updated_t] = r.Time("UpdatedAt");
  p.deleted = r.Flag("Deleted");
  auto [deleted_at, deleted_t] = r.Time("DeletedAt");
  p.time = EntryTime(p.deleted, deleted_t, updated_t, r);
  j["CreatedAt"] = created;
  j["UpdatedAt"] = updated;
  j["Deleted"] = p.deleted;
  j["DeletedAt"] = p.deleted && deleted_at.is_null()
                       ? Json(FormatWireInstant(Instant{Ticks{p.time}}))
                       : deleted_at;
  j["EditedFields"] = r.TextList("EditedFields");
  j["EditedAt"] = r.Times("EditedAt");
  if (p.deleted) {
    // A tombstone keeps no text of the record.
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (k != "Id" && k != "CreatedAt" && k != "UpdatedAt" && k != "Deleted" && k != "DeletedAt")
        *it = nullptr;
    }
    // A merge's deletion of a source keeps where the record went and what the merge saw of it:
    // a later link to the record goes to the merged one, and an edit the merge did not see
    // keeps the record.
    Json merged_into = r.Text("MergedInto");
    if (!merged_into.is_null()) {
      if (!IsValidRecordId(merged_into.get<std::string>())) r.Refuse(400, kNotARecordId);
      Json saw = r.Times("MergeSaw");
      j["MergedInto"] = std::move(merged_into);
      j["MergeSaw"] = saw.is_null() ? Json::object() : std::move(saw);
    }
  }
  p.body = DumpJson(j);
  p.restamped = r.Restamped();
  return p;
}

SyncPush ReadRelation(const Json& o, const std::string& where, const RoundContext& context) {
  Reader r(o, where, context.clock);
  SyncPush p;
  p.stream = SyncStream::kRelations;
  p.key = r.Key("RelationId");
  CheckEntrySize(o, p.key, r, context);
  if (!IsValidRecordId(p.key)) r.Refuse(400, kNotARecordId);
  Json j = Json::object();
  j["RelationId"] = p.key;
  for (const char* k : {"FromRecordId", "ToRecordId", "RelationType", "ProjectId", "EventId"})
    j[k] = r.Text(k);
  auto [created, created_t] = r.Time("CreatedAt");
  auto [updated, updated_t] = r.Time("UpdatedAt");
  p.deleted = r.Flag("Deleted");
  auto [deleted_at, deleted_t] = r.Time("DeletedAt");
  p.time = EntryTime(p.deleted, deleted_t, updated_t, r);
  j["CreatedAt"] = created;
  j["UpdatedAt"] = updated;
  j["Deleted"] = p.deleted;
  j["DeletedAt"] = p.deleted && deleted_at.is_null()
                       ? Json(FormatWireInstant(Instant{Ticks{p.time}}))
                       : deleted_at;
  p.body = DumpJson(j);
  p.restamped = r.Restamped();
  return p;
}

SyncPush ReadChat(const Json& o, const std::string& where, const RoundContext& context) {
  Reader r(o, where);
  SyncPush p;
  p.stream = SyncStream::kChat;
  p.key = r.Key("Id");
  CheckEntrySize(o, p.key, r, context);
  Json j = Json::object();
  j["Id"] = p.key;
  j["Role"] = r.Text("Role");
  j["Content"] = r.Text("Content");
  j["CreatedAt"] = r.Time("CreatedAt").first;
  p.body = DumpJson(j);
  return p;
}

SyncPush ReadFile(const Json& o, const std::string& where, const RoundContext& context) {
  Reader r(o, where);
  SyncPush p;
  p.stream = SyncStream::kFiles;
  p.key = r.Key("Id");
  auto safe = SafePathComponent(p.key);
  if (!safe || *safe != p.key || p.key.size() > 255)
    r.Refuse(400, "has an Id that is not a plain file name.");
  Json mime = r.Text("MimeType");
  Json data = r.Text("DataBase64");
  auto [updated, updated_t] = r.Time("UpdatedAt");
  if (!updated_t) r.Refuse(400, "needs UpdatedAt.");
  p.time = *updated_t;
  if (data.is_null() || data.get_ref<const std::string&>().empty())
    r.Refuse(400, "has no DataBase64.");
  const std::string& text = data.get_ref<const std::string&>();
  if (text.size() > (SyncApi::kMaxFileBytes + 2) / 3 * 4)
    r.RefuseTooLarge(p.key, text.size() / 4 * 3, "MaxFileBytes", SyncApi::kMaxFileBytes);
  auto bytes = Base64Decode(text);
  if (!bytes) r.Refuse(400, "has a DataBase64 that is not standard Base64.");
  if (bytes->size() > SyncApi::kMaxFileBytes)
    r.RefuseTooLarge(p.key, bytes->size(), "MaxFileBytes", SyncApi::kMaxFileBytes);
  if (bytes->empty()) r.Refuse(400, "has no DataBase64.");
  p.data = std::move(*bytes);
  Json j = Json::object();
  j["Id"] = p.key;
  j["MimeType"] = mime;
  j["DataBase64"] = nullptr;
  j["UpdatedAt"] = updated;
  CheckEntrySize(j, p.key, r, context);
  p.body = DumpJson(j);
  return p;
}

SyncPush ReadProfile(const Json& o, const ServerClock& clock) {
  Reader r(o, "Profile", clock);
  SyncPush p;
  p.stream = SyncStream::kProfile;
  p.key = "profile";
  Json j = Json::object();
  for (const char* k : {"Username", "Email", "DisplayName", "AvatarMime", "AvatarBase64"})
    j[k] = r.Text(k);
  if (j["AvatarBase64"].is_string() &&
      j["AvatarBase64"].get_ref<const std::string&>().size() > SyncApi::kMaxAvatarText)
    r.Refuse(413, "has an avatar larger than 2 MiB of text.");
  auto [updated, updated_t] = r.Time("UpdatedAt");
  if (!updated_t) r.Refuse(400, "needs UpdatedAt.");
  j["UpdatedAt"] = updated;
  p.time = *updated_t;
  p.body = DumpJson(j);
  // A reply carries the profile beside its budget of entries, so it stays small.
  if (p.body.size() > SyncApi::kMaxProfileJson) r.Refuse(413, "is larger than 3 MiB.");
  return p;
}

constexpr const char* kPositionNames[kSyncStreams] = {
    "SinceSeqItems", "SinceSeqChat", "SinceSeqFiles", "SinceSeqProfile", "SinceSeqRelations"};

void AppendList(std::string& out, const char* name, const std::vector<std::string>& entries) {
  out += '"';
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += entries[i];
  }
  out += "],";
}

}  // namespace

SyncApi::SyncApi(AccountStore& accounts, SyncLedger& ledger, std::size_t max_entry_bytes)
    : accounts_(accounts), ledger_(ledger), max_entry_bytes_(max_entry_bytes) {}

HttpReply SyncApi::Handle(const HttpRequest& r) {
  if (r.method != "POST") return JsonError(405, "Use POST for this request.");
  SessionCheck session = CheckSession(accounts_, r.authorization);
  if (!session.ok()) return session.Refusal();
  auto user = accounts_.FindById(session.caller.user_id);
  if (!user) return JsonError(401, kUnauthorized);

  std::array<std::int64_t, kSyncStreams> since{};
  std::vector<SyncPush> pushes;
  bool profile_pushed = false;
  const RoundContext context{ServerClock::Read(), max_entry_bytes_};
  try {
    auto parsed = TryParseJson(r.body);
    if (!parsed || !parsed->is_object())
      throw Refusal{400, "The request body must be a sync request (a JSON object)."};
    const Json& body = *parsed;
    for (std::size_t i = 0; i < kSyncStreams; ++i) {
      const Json* v = Member(body, kPositionNames[i]);
      if (!v || v->is_null()) continue;
      auto n = AsInt64(*v);
      if (!n || *n < 0)
        throw Refusal{
            400, std::string("\"") + kPositionNames[i] + "\" must be a whole number, 0 or more."};
      since[i] = *n;
    }
    struct Stream {
      const char* name;
      SyncPush (*read)(const Json&, const std::string&, const RoundContext&);
    };
    for (const Stream& s :
         {Stream{"Items", &ReadItem}, Stream{"Chat", &ReadChat}, Stream{"Files", &ReadFile}}) {
      if (const Json* list = List(body, s.name)) {
        for (std::size_t i = 0; i < list->size(); ++i)
          pushes.push_back(
              s.read((*list)[i], std::string(s.name) + "[" + std::to_string(i) + "]", context));
      }
    }
    if (const Json* profile = Member(body, "Profile"); profile && !profile->is_null()) {
      if (!profile->is_object()) throw Refusal{400, "\"Profile\" must be an object or null."};
      pushes.push_back(ReadProfile(*profile, context.clock));
      profile_pushed = true;
    }
    if (const Json* list = List(body, "Relations")) {
      for (std::size_t i = 0; i < list->size(); ++i)
        pushes.push_back(ReadRelation((*list)[i], "Relations[" + std::to_string(i) + "]", context));
    }
  } catch (const Refusal& refusal) {
    if (refusal.entry.is_null()) return JsonError(refusal.status, refusal.message);
    Json body = Json::object();
    body["success"] = false;
    body["error"] = refusal.message;
    for (auto it = refusal.entry.begin(); it != refusal.entry.end(); ++it) body[it.key()] = *it;
    return HttpReply{refusal.status, DumpJson(body)};
  }

  SyncRoundResult result = ledger_.Round(user->id, user->username, since, pushes, profile_pushed);

  std::string out = "{";
  for (std::size_t i = 0; i < kSyncStreams; ++i) {
    out += '"';
    out += kPositionNames[i];
    out += "\":";
    out += std::to_string(result.positions[i]);
    out += ',';
  }
  AppendList(out, "Items", result.entries[static_cast<int>(SyncStream::kItems)]);
  AppendList(out, "Chat", result.entries[static_cast<int>(SyncStream::kChat)]);
  AppendList(out, "Files", result.entries[static_cast<int>(SyncStream::kFiles)]);
  out += "\"Profile\":";
  out += result.profile ? *result.profile : "null";
  out += ',';
  AppendList(out, "Relations", result.entries[static_cast<int>(SyncStream::kRelations)]);
  out += "\"More\":";
  out += result.more ? "true" : "false";
  out += ',';
  AppendList(out, "KeptItems", result.kept[static_cast<int>(SyncStream::kItems)]);
  AppendList(out, "KeptRelations", result.kept[static_cast<int>(SyncStream::kRelations)]);
  // The server's clock as it answers: devices stamp their changes by it.
  out += "\"ServerTime\":\"" + FormatWireInstant(FloorToMicros(NowUtc())) + "\",";
  // The limits a device holds its entries to before it sends them.
  out += "\"MaxEntryBytes\":" + std::to_string(max_entry_bytes_) + ",";
  out += "\"MaxFileBytes\":" + std::to_string(SyncApi::kMaxFileBytes) + ",";
  // The account's room for files, and the pushed files left out because they did not fit: the
  // device holds those back and sends them once a reply shows room for them.
  out += "\"QuotaBytes\":" + std::to_string(result.quota_bytes) + ",";
  out += "\"UsedBytes\":" + std::to_string(result.files_bytes) + ",";
  Json over = Json::array();
  for (const auto& [key, bytes] : result.over_quota)
    over.push_back(Json{{"Id", key}, {"Bytes", bytes}});
  out += "\"FilesOverQuota\":" + DumpJson(over) + "}";
  return HttpReply{200, std::move(out)};
}

}  // namespace engram::server
