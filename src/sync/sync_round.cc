// One round: gather the local changes numbered after the push positions, post them with the
// pull positions, apply the answer, then move the bookkeeping forward.
//
// Changes are found by their change numbers (Db::NextChangeSeq), never by their times: a
// number is taken in the write transaction that commits the change, so a change that commits
// while a round runs is numbered after everything that round listed and goes with the next
// one, however its time compares. Rows written from the server carry number 0 and are never
// pushed back.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_verdict.h"
#include "sync/pulled_ids.h"
#include "sync/sync_service.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

constexpr std::int64_t Base64Length(std::int64_t bytes) { return (bytes + 2) / 3 * 4; }

// A pulled deletion as the local rule weighs it.
Tombstone DeletionOf(const WireItem& wire, Instant now) {
  Tombstone t{wire.Id, wire.DeletedAt.value_or(wire.UpdatedAt.value_or(now)), std::nullopt, {}};
  if (wire.MergedInto && !IsBlank(*wire.MergedInto)) {
    t.MergedInto = wire.MergedInto;
    if (wire.MergeSaw) t.MergeSaw.insert(wire.MergeSaw->begin(), wire.MergeSaw->end());
  }
  return t;
}

template <typename T>
std::int64_t LastSeq(const std::vector<Changed<T>>& batch, std::int64_t otherwise) {
  return batch.empty() ? otherwise : batch.back().seq;
}

// One chat message a round may send, and whether it is held back (name.limit and name.reason
// say why).
struct ChatOffer {
  ChatRow row;
  WireChat wire;
  HeldBackEntry name;
  bool held = false;
};

// The chat route stores a question and its answer one after the other, microseconds apart; a
// question and the answer that follows it within this time are one exchange.
constexpr auto kExchangeWindow = std::chrono::minutes(1);

// A question and its answer go together: when either is held back, so is the other, so that no
// device shows an answer without its question (or a question whose answer waits here).
void HoldExchangesTogether(std::vector<ChatOffer>& offers) {
  std::stable_sort(offers.begin(), offers.end(), [](const ChatOffer& a, const ChatOffer& b) {
    return a.row.CreatedAtUtc < b.row.CreatedAtUtc;
  });
  for (std::size_t i = 1; i < offers.size(); ++i) {
    ChatOffer& question = offers[i - 1];
    ChatOffer& answer = offers[i];
    if (question.row.Role != AiService::kRoleUser || answer.row.Role != AiService::kRoleAssistant ||
        answer.row.CreatedAtUtc - question.row.CreatedAtUtc > kExchangeWindow ||
        question.held == answer.held)
      continue;
    const bool question_held = question.held;
    ChatOffer& follows = question_held ? answer : question;
    follows.held = true;
    follows.name.limit = 0;
    follows.name.reason = question_held ? kHeldWithQuestion : kHeldWithAnswer;
  }
}

}  // namespace

bool SyncService::SessionStill(const Session& session) const {
  auto user = AuthService::CurrentUserId();
  auto token = Token();
  return user && *user == session.user_id && token && *token == session.token &&
         memory_->Repo().ScopeUserId() == std::optional<std::string>(session.user_id);
}

SyncRoundResult SyncService::OneRoundAsync(const CancellationToken& token) {
  SyncRoundResult result;
  Session session;
  {
    auto user = AuthService::CurrentUserId();
    auto sync_token = Token();
    if (!user || !sync_token || IsBlank(*sync_token)) return result;
    session = {*user, *sync_token};
  }
  if (!SessionStill(session)) return result;
  store_.SetScopeUserId(session.user_id);

  const std::int64_t items_seq = store_.GetPushSeq(SyncStore::kStreamItems);
  const std::int64_t chat_seq = store_.GetPushSeq(SyncStore::kStreamChat);
  const std::int64_t relations_seq = store_.GetPushSeq(SyncStore::kStreamRelations);

  RelationRepository relations_repo;
  relations_repo.SetScopeUserId(session.user_id);
  const std::vector<Changed<Item>> listed = memory_->Repo().ListChangedAfter(items_seq, kBatchSize);
  const std::vector<Tombstone> deletions = store_.PendingTombstones(kBatchSize);
  const std::vector<Changed<ChatRow>> chat = store_.ChatChangedAfter(chat_seq, kBatchSize);
  const std::vector<Changed<RecordRelation>> relations =
      relations_repo.ListChangedAfter(relations_seq, kBatchSize);
  // A full batch, or one cut at the records' budget, leaves more for the next round.
  const auto full = static_cast<std::size_t>(kBatchSize);
  const bool full_batch = listed.size() >= full || deletions.size() >= full ||
                          chat.size() >= full || relations.size() >= full;

  // Entries held back before this round, by kind and id. An entry passes over the server's
  // limit when it is larger than the limit the server last stated, or when the server refused
  // it at this size or smaller and has not stated a larger limit since.
  const std::vector<HeldBackEntry> held_before = HeldBack(store_);
  auto key = [](const std::string& kind, const std::string& id) { return kind + '\n' + id; };
  std::map<std::string, HeldBackEntry> refused_at;
  for (const auto& h : held_before)
    if (h.reason == kHeldTooLarge) refused_at[key(h.kind, h.id)] = h;
  // Room in the account's storage on the server as the last answer stated it: a file held for
  // want of room goes once an answer shows room for it.
  const std::optional<Storage> storage_before = KnownStorage();

  std::vector<Changed<Item>> records;  // the listed records this round covers
  std::vector<Item> batch;             // the records it sends
  std::vector<HeldBackEntry> held;     // what stays held back when the round succeeds
  CollectedFiles files;
  bool more_to_push = false;
  std::optional<WireResponse> response;
  Ticks sent = Db::Elapsed();
  for (int attempt = 1;; ++attempt) {
    const std::optional<std::int64_t> entry_limit = EntryLimit();
    auto too_large = [&](const char* kind, const std::string& id,
                         std::int64_t size) -> std::optional<std::int64_t> {
      if (entry_limit && size > *entry_limit) return entry_limit;
      auto it = refused_at.find(key(kind, id));
      if (it != refused_at.end() && size >= it->second.bytes &&
          (!entry_limit || *entry_limit <= it->second.limit))
        return it->second.limit;
      return std::nullopt;
    };
    // What each entry of the request is, so that a 413 naming one can be held back.
    std::vector<HeldBackEntry> item_names, chat_names, relation_names;
    WireRequest request;
    request.SinceSeqItems = store_.GetSeqCursor(SyncStore::kStreamItems);
    request.SinceSeqChat = store_.GetSeqCursor(SyncStore::kStreamChat);
    request.SinceSeqFiles = store_.GetSeqCursor(SyncStore::kStreamFiles);
    request.SinceSeqProfile = store_.GetSeqCursor(SyncStore::kStreamProfile);
    request.SinceSeqRelations = store_.GetSeqCursor(SyncStore::kStreamRelations);
    records = listed;
    batch.clear();
    held.clear();
    more_to_push = full_batch;

    std::set<std::string> sent_ids;
    auto send_record = [&](const Item& item, WireItem wire, std::int64_t size) {
      item_names.push_back({"record", item.Id, Trim(item.Title, 120), size, 0});
      request.Items.push_back(std::move(wire));
      batch.push_back(item);
      sent_ids.insert(item.Id);
    };
    // An entry goes into the request under its name, or is held back when over the limit.
    auto offer = [&](HeldBackEntry name, auto wire, std::vector<HeldBackEntry>& names, auto& list) {
      name.bytes = static_cast<std::int64_t>(WireJsonSize(wire));
      if (auto limit = too_large(name.kind.c_str(), name.id, name.bytes)) {
        name.limit = *limit;
        held.push_back(std::move(name));
        return;
      }
      names.push_back(std::move(name));
      list.push_back(std::move(wire));
    };
    // A message whose stored time cannot be read is not sent (as before numbering, when no
    // listing by time found it); its number is passed all the same. Messages are judged once
    // all are listed, so that a question and its answer go together.
    std::vector<ChatOffer> chat_offers;
    auto add_chat = [&](const ChatRow& row) {
      if (row.CreatedAtUtc == ZeroInstant()) return;
      ChatOffer o{row, ToWireChat(row), {"chat", row.Id, Trim(row.Content, 120), 0, 0}};
      o.name.bytes = static_cast<std::int64_t>(WireJsonSize(o.wire));
      if (auto limit = too_large("chat", row.Id, o.name.bytes)) {
        o.name.limit = *limit;
        o.held = true;
      }
      chat_offers.push_back(std::move(o));
    };
    auto add_relation = [&](const RecordRelation& relation) {
      offer({"relation", relation.RelationId, "", 0, 0}, ToWireRelation(relation), relation_names,
            request.Relations);
    };
    std::int64_t text = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Item& item = records[i].row;
      WireItem wire = ToWire(item);
      const auto size = static_cast<std::int64_t>(WireJsonSize(wire));
      if (auto limit = too_large("record", item.Id, size)) {
        held.push_back({"record", item.Id, Trim(item.Title, 120), size, *limit});
        continue;
      }
      text += size;
      if (!batch.empty() && text > kRecordsBudget) {
        records.resize(i);
        more_to_push = true;
        break;
      }
      send_record(item, std::move(wire), size);
    }

    // Held entries that this round's lists judge again as they stand; the others are looked at
    // here, so that one goes once the server takes more, and one whose record is gone is dropped.
    std::set<std::string> judged;
    for (const auto& r : records) {
      judged.insert(key("record", r.row.Id));
      judged.insert(key("file", r.row.Id));
    }
    for (const auto& d : deletions) {
      judged.insert(key("record", d.ItemId));
      judged.insert(key("file", d.ItemId));
    }
    for (const auto& c : chat) judged.insert(key("chat", c.row.Id));
    for (const auto& r : relations) judged.insert(key("relation", r.row.RelationId));
    for (const auto& h : held_before) {
      if (judged.count(key(h.kind, h.id))) continue;
      if (h.kind == "chat") {
        if (std::optional<ChatRow> row = store_.Chat(h.id)) add_chat(*row);
        continue;
      }
      if (h.kind == "relation") {
        if (std::optional<RecordRelation> relation = relations_repo.Get(h.id))
          add_relation(*relation);
        continue;
      }
      if (h.kind != "record" && h.kind != "file") continue;
      std::optional<Item> item = memory_->Repo().Get(h.id);
      if (!item || sent_ids.count(h.id)) continue;
      if (h.kind == "file") {
        std::error_code ec;
        auto path = item->HasFile() ? ResolveInside(memory_->UploadsDir(), *item->StoredName)
                                    : std::nullopt;
        auto bytes = path ? fs::file_size(*path, ec) : 0;
        if (!path || ec) continue;
        if (static_cast<std::int64_t>(bytes) > FileLimit()) {
          held.push_back(h);
          continue;
        }
        // Sent again only once the last answer showed room for it (CollectFiles judges a file
        // the server holds no version of the same way).
        if (h.reason == kHeldQuota && storage_before && !store_.FileSentAt(*item->StoredName) &&
            static_cast<std::int64_t>(bytes) > storage_before->Room()) {
          HeldBackEntry still = h;
          still.bytes = static_cast<std::int64_t>(bytes);
          still.limit = storage_before->quota;
          held.push_back(std::move(still));
          continue;
        }
      }
      WireItem wire = ToWire(*item);
      const auto size = static_cast<std::int64_t>(WireJsonSize(wire));
      if (auto limit = too_large("record", item->Id, size)) {
        held.push_back({"record", item->Id, Trim(item->Title, 120), size, *limit});
        continue;
      }
      send_record(*item, std::move(wire), size);
    }

    for (const auto& d : deletions) {
      item_names.push_back({"deletion", d.ItemId, "", 0, 0});
      request.Items.push_back(ToWireDeletion(d));
    }
    for (const auto& c : chat) add_chat(c.row);
    HoldExchangesTogether(chat_offers);
    for (auto& o : chat_offers) {
      if (o.held) {
        held.push_back(std::move(o.name));
      } else {
        chat_names.push_back(std::move(o.name));
        request.Chat.push_back(std::move(o.wire));
      }
    }
    for (const auto& r : relations) add_relation(r.row);

    if (store_.GetMeta(kProfileMarkKey).value_or("") != kProfileMarkValue) {
      std::string email;
      if (auto user = AuthService::CurrentUser(); user && user->Email)
        email = *user->Email;
      else
        email = store_.GetMeta(kProfileEmailKey).value_or("");
      if (!IsBlank(email)) {
        WireProfile profile;
        profile.Email = email;
        profile.UpdatedAt = FloorToMicros(Now());
        request.Profile = std::move(profile);
      }
    }

    files = CollectFiles(batch);
    request.Files = std::move(files.files);
    for (auto& h : files.held) held.push_back(std::move(h));
    result.pushed = static_cast<int>(request.Items.size() + request.Chat.size() +
                                     request.Files.size() + request.Relations.size());

    sent = Db::Elapsed();
    std::optional<RefusedEntry> refused;
    response = PostAsync(request, session, token, &refused);
    if (response || !refused || attempt >= kMaxRefusedEntries) break;

    // The server named one entry it cannot take: that one is held back and the rest go again.
    const std::vector<HeldBackEntry>* names = refused->list == "Items"       ? &item_names
                                              : refused->list == "Chat"      ? &chat_names
                                              : refused->list == "Relations" ? &relation_names
                                                                             : nullptr;
    HeldBackEntry entry;
    if (names && refused->index < names->size()) {
      entry = (*names)[refused->index];
    } else if (refused->list == "Files" && refused->index < files.file_records.size()) {
      const std::string& id = files.file_records[refused->index];
      auto item =
          std::find_if(batch.begin(), batch.end(), [&](const Item& i) { return i.Id == id; });
      entry = {"file", id, item != batch.end() ? Trim(item->Title, 120) : "",
               static_cast<std::int64_t>(
                   request.Files[refused->index].DataBase64.value_or("").size() / 4 * 3),
               0};
    }
    if (entry.kind.empty() || entry.kind == "deletion") break;
    entry.limit = refused->limit;
    if (entry.kind == "file")
      LearnLimits(std::nullopt, refused->limit);
    else
      LearnLimits(refused->limit, std::nullopt);
    LogInfo("Sync holds back " + entry.kind + " " + entry.id + kSeparator +
            TooLargeMessage(entry.bytes, entry.limit));
    refused_at[key(entry.kind, entry.id)] = entry;
    std::vector<HeldBackEntry> shown = HeldBack(store_);
    std::erase_if(shown,
                  [&](const HeldBackEntry& h) { return h.kind == entry.kind && h.id == entry.id; });
    shown.push_back(entry);
    SaveHeldBack(shown);
  }
  if (!response) return result;
  if (response->ServerTime) LearnServerTime(sent, Db::Elapsed(), *response->ServerTime);
  token.ThrowIfCancelled();
  if (!SessionStill(session)) return result;  // signed out or switched meanwhile: not ours
  LearnLimits(response->MaxEntryBytes, response->MaxFileBytes);
  LearnStorage(*response);
  Step(SyncStep::kAnswered);

  // Files the server left out for want of room: held back, not marked sent, so that they go
  // once an answer shows room (a deletion here or on another device frees it).
  std::set<std::string> over_quota;
  for (const WireFileOverQuota& over : response->FilesOverQuota) {
    for (std::size_t i = 0; i < files.sent_names.size(); ++i) {
      if (files.sent_names[i] != over.Id || !over_quota.insert(over.Id).second) continue;
      const std::string& id = files.file_records[i];
      auto item =
          std::find_if(batch.begin(), batch.end(), [&](const Item& b) { return b.Id == id; });
      held.push_back({"file", id, item != batch.end() ? Trim(item->Title, 120) : "", over.Bytes,
                      response->QuotaBytes.value_or(0), kHeldQuota});
    }
  }
  if (!over_quota.empty())
    LogInfo("Sync holds back " + std::to_string(over_quota.size()) +
            " file(s): the account's storage on the server is full");

  const Pushed pushed{LastSeq(records, items_seq), LastSeq(relations, relations_seq), deletions};
  DropEntriesWithInvalidIds(*response);
  result.pulled = ApplyResponse(*response, pushed);

  const Instant marked = FloorToMicros(Now());
  for (const auto& name : files.sent_names)
    if (!over_quota.count(name)) store_.MarkFileSent(name, marked);
  if (!deletions.empty()) store_.ClearPushedTombstones(deletions);
  if (held != held_before) SaveHeldBack(held);

  auto set_cursor = [&](const char* stream, const std::optional<std::int64_t>& seq) {
    if (seq) store_.SetSeqCursor(stream, *seq);
  };
  set_cursor(SyncStore::kStreamItems, response->SinceSeqItems);
  set_cursor(SyncStore::kStreamChat, response->SinceSeqChat);
  set_cursor(SyncStore::kStreamFiles, response->SinceSeqFiles);
  set_cursor(SyncStore::kStreamProfile, response->SinceSeqProfile);
  set_cursor(SyncStore::kStreamRelations, response->SinceSeqRelations);

  // The push positions pass what this round carried. The records stay when the files' budget
  // stopped their collection, so that the next round lists them again and sends the rest of
  // their files (those already sent are skipped by their marks). The stamps only tell the
  // status reply the time of the latest change pushed.
  if (!records.empty() && !files.stopped_at_budget) {
    store_.SetPushSeq(SyncStore::kStreamItems, pushed.items_through);
    Instant latest = ZeroInstant();
    for (const auto& r : records) latest = std::max(latest, r.row.UpdatedAt);
    store_.SetPushTs(SyncStore::kStreamItems, latest);
  }
  if (!chat.empty()) {
    store_.SetPushSeq(SyncStore::kStreamChat, chat.back().seq);
    Instant latest = ZeroInstant();
    for (const auto& c : chat) latest = std::max(latest, c.row.CreatedAtUtc);
    store_.SetPushTs(SyncStore::kStreamChat, latest);
  }
  if (!relations.empty()) {
    store_.SetPushSeq(SyncStore::kStreamRelations, pushed.relations_through);
    Instant latest = ZeroInstant();
    for (const auto& r : relations) latest = std::max(latest, r.row.UpdatedAt);
    store_.SetPushTs(SyncStore::kStreamRelations, latest);
  }
  Step(SyncStep::kRoundDone);

  // An entry held back for a limit that the server has raised since goes in the next round, and
  // so does a file for which this answer shows room.
  const std::optional<Storage> storage = KnownStorage();
  const bool held_may_fit = std::any_of(held.begin(), held.end(), [&](const HeldBackEntry& h) {
    if (h.reason == kHeldQuota) return storage && h.bytes <= storage->Room();
    if (h.reason != kHeldTooLarge) return false;
    const std::int64_t now = h.kind == "file" ? FileLimit() : EntryLimit().value_or(0);
    return h.limit > 0 && now > h.limit;
  });
  // A file waiting for room is no file still to send in this run.
  std::vector<Item> sending = batch;
  std::erase_if(sending, [&](const Item& item) {
    return std::any_of(held.begin(), held.end(), [&](const HeldBackEntry& h) {
      return h.reason == kHeldQuota && h.id == item.Id;
    });
  });
  result.more = response->More || HasPendingFiles(sending) || more_to_push || held_may_fit;
  result.ok = true;
  return result;
}

SyncService::CollectedFiles SyncService::CollectFiles(const std::vector<Item>& records) const {
  CollectedFiles out;
  const std::string& uploads = memory_->UploadsDir();
  if (uploads.empty()) return out;
  const std::int64_t file_limit = FileLimit();
  const std::optional<Storage> storage = KnownStorage();
  std::int64_t room = storage ? storage->Room() : 0;
  std::int64_t total = 0;
  for (const auto& record : records) {
    if (!record.HasFile()) continue;
    const std::string& stored = *record.StoredName;
    try {
      const std::optional<Instant> sent = store_.FileSentAt(stored);
      if (sent && *sent >= record.UpdatedAt) continue;
      auto path = ResolveInside(uploads, stored);
      if (!path) continue;
      std::error_code ec;
      if (!fs::is_regular_file(*path, ec)) continue;
      auto size = fs::file_size(*path, ec);
      if (ec || size == 0) continue;
      if (static_cast<std::int64_t>(size) > file_limit) {
        out.held.push_back({"file", record.Id, Trim(record.Title, 120),
                            static_cast<std::int64_t>(size), file_limit});
        continue;
      }
      // A file the server holds no version of takes room; one it holds is replaced in place.
      const bool takes_room = storage && !sent;
      if (takes_room && static_cast<std::int64_t>(size) > room) {
        out.held.push_back({"file", record.Id, Trim(record.Title, 120),
                            static_cast<std::int64_t>(size), storage->quota, kHeldQuota});
        continue;
      }
      std::int64_t length = Base64Length(static_cast<std::int64_t>(size));
      if (total + length > kFilesBudget) {
        out.stopped_at_budget = true;
        break;
      }
      std::string bytes;
      if (ReadFileIfPresent(*path, bytes) != FileRead::kRead)
        throw std::runtime_error("the file could not be read");
      if (static_cast<std::int64_t>(bytes.size()) > file_limit) continue;  // grew since measured
      WireFile file;
      file.Id = stored;
      file.MimeType = record.MimeType;
      file.DataBase64 = Base64Encode(bytes);
      file.UpdatedAt = record.UpdatedAt;
      total += static_cast<std::int64_t>(file.DataBase64->size());
      if (takes_room) room -= static_cast<std::int64_t>(bytes.size());
      out.files.push_back(std::move(file));
      out.sent_names.push_back(stored);
      out.file_records.push_back(record.Id);
    } catch (const std::exception& e) {
      LogInfo(std::string("Sync file not sent: ") + stored + kSeparator + e.what());
    }
  }
  return out;
}

bool SyncService::HasPendingFiles(const std::vector<Item>& records) const {
  for (const auto& record : records) {
    if (!record.HasFile()) continue;
    auto sent = store_.FileSentAt(*record.StoredName);
    if (!sent || *sent < record.UpdatedAt) return true;
  }
  return false;
}

std::optional<WireResponse> SyncService::PostAsync(const WireRequest& request,
                                                   const Session& session,
                                                   const CancellationToken& token,
                                                   std::optional<RefusedEntry>* refused) {
  HttpClientRequest http;
  http.method = "POST";
  http.url = BaseUrl() + kSyncPath;
  http.headers = {{"Authorization", "Bearer " + session.token},
                  {"Content-Type", "application/json; charset=utf-8"}};
  http.body = SerializeWireRequest(request);
  http.head_timeout = options_.head_deadline;
  http.max_body_bytes = options_.max_answer_bytes;
  http.low_speed_bytes = options_.low_speed_bytes_per_second;
  http.low_speed_time = options_.low_speed_window;

  HttpClientResponse answer;
  try {
    answer = http_.Send(http, token);
  } catch (const HttpBodyTooLarge&) {
    SetLastError(std::string(kAnswerTooLarge));
    return std::nullopt;
  }
  if (answer.status == 410) {
    // The account was deleted elsewhere: this device lets go of it as its own deletion would.
    // Only the account server's own notice for this account says so; a 410 of anything else
    // at its address (a proxy's, a portal's or a CDN's page) is an error that changes nothing.
    std::optional<std::string> deleted = AuthService::DeletedAccountNamedBy(410, answer.body);
    if (deleted != std::optional<std::string>(session.user_id)) {
      SetLastError(std::string(kGoneNotDeleted));
      return std::nullopt;
    }
    if (SessionStill(session)) SetLastError(std::string(kAccountDeleted));
    AuthService::EraseDeletedAccountIfCurrent(session.token, session.user_id, memory_.get());
    return std::nullopt;
  }
  if (answer.status == 401) {
    // Only the session this round was sent for ends; a newer one is left alone.
    if (SessionStill(session)) SetLastError(std::string(kSignInInvalid));
    AuthService::ClearSyncTokenIfCurrent(session.token);
    return std::nullopt;
  }
  if (!answer.IsSuccess()) {
    if (answer.status == 413 && refused) *refused = ReadRefusedEntry(answer.body);
    SetLastError(FailedStatusText(answer.status, answer.body));
    return std::nullopt;
  }
  try {
    return ParseWireResponse(answer.body);
  } catch (const std::exception& e) {
    SetLastError(std::string(kAnswerPrefix) + e.what());
    return std::nullopt;
  }
}

std::string SyncService::FailedStatusText(int status, const std::string& body) {
  // The account server's errors are JSON objects with a sentence for the person; anything else
  // is a page of whatever answered at its address, which says nothing to the person here.
  auto parsed = TryParseJson(body);
  std::optional<std::string> error =
      parsed && parsed->is_object() ? GetString(*parsed, "error") : std::nullopt;
  if (!error || IsBlank(*error))
    return std::string(kStatusPrefix) + std::to_string(status) + kErrorPage;
  return std::string(kStatusPrefix) + std::to_string(status) + kSeparator +
         Trim(*error, kErrorBodyChars);
}

int SyncService::ApplyResponse(const WireResponse& response) {
  return ApplyResponse(response, Pushed{store_.GetPushSeq(SyncStore::kStreamItems),
                                        store_.GetPushSeq(SyncStore::kStreamRelations),
                                        {}});
}

int SyncService::ApplyResponse(const WireResponse& response, const Pushed& pushed) {
  int pulled = 0;
  const Instant now = FloorToMicros(Now());

  // Files before the records that name them. A file over the size limit is passed over with
  // a log line: the rest of the answer still applies, and the next answer does not hold it.
  const std::string& uploads = memory_->UploadsDir();
  if (!uploads.empty()) {
    for (const auto& file : response.Files) {
      if (!file.DataBase64 || IsBlank(*file.DataBase64)) continue;
      auto path = ResolveInside(uploads, file.Id);
      if (!path) continue;
      try {
        if (static_cast<std::int64_t>(file.DataBase64->size()) > Base64Length(kMaxFileBytes))
          throw std::runtime_error("the file is larger than 12 MiB");
        auto bytes = Base64Decode(*file.DataBase64);
        if (!bytes) throw std::runtime_error("the data is not valid Base64");
        if (bytes->size() > kMaxFileBytes)
          throw std::runtime_error("the file is larger than 12 MiB");
        WriteFileAtomic(*path, *bytes);
        run_files_.insert(path->filename().string());
        // Marked when it arrived, by the server's clock: a change this device makes to the
        // record later is stamped after it and sends the file again, whatever clock stamped
        // the version that brought it.
        store_.MarkFileSent(path->filename().string(), now);
        ++pulled;
      } catch (const std::exception& e) {
        LogInfo(std::string("Sync file not stored: ") + Trim(file.Id, kErrorBodyChars) +
                kSeparator + e.what());
      }
    }
  }

  for (const auto& chat : response.Chat) {
    if (IsBlank(chat.Id)) continue;
    if (store_.AppendPulledChat(chat.Id, chat.Role, chat.Content, chat.CreatedAt.value_or(now)))
      ++pulled;
  }

  if (response.Profile) ApplyProfile(*response.Profile);

  // Deletions made here and not yet cleared. A pulled version loses to them by the sync rule
  // (only a user edit made after a deletion beats it); the server's verdict is taken over
  // those this round carried (it has judged them), never over one made since.
  std::map<std::string, Tombstone> deleted_here;
  std::set<std::pair<std::string, Instant>> carried;
  for (const auto& t : pushed.deletions) carried.emplace(t.ItemId, t.DeletedAt);
  if (!response.Items.empty() || !response.KeptItems.empty())
    for (auto& t : store_.PendingTombstones(std::numeric_limits<int>::max()))
      deleted_here[t.ItemId] = std::move(t);

  // Records are written a run at a time (one transaction for the records between two
  // deletions), so the answer's order still decides between a record and its deletion.
  std::vector<Item> run;
  auto write_run = [&](std::optional<std::int64_t> adopt_through) {
    if (run.empty()) return;
    for (bool written : memory_->ApplyRemoteItems(std::move(run), adopt_through))
      if (written) ++pulled;
    run.clear();
  };
  for (const auto& wire : response.Items) {
    if (IsBlank(wire.Id)) continue;
    if (wire.Deleted) {
      write_run(std::nullopt);
      // Judged in the write transaction that deletes: a local edit that commits first is
      // weighed as it stands.
      memory_->ApplyRemoteDelete(wire.Id, DeletionOf(wire, now), std::nullopt);
      ++pulled;
      continue;
    }
    Item item = ToItem(wire, now);
    if (auto it = deleted_here.find(item.Id);
        it != deleted_here.end() &&
        UserEditsThenNewerWins(DeletionVersion(it->second), VersionOf(item), ServerCopy::kIncoming)
                .outcome == SyncOutcome::kKeepStored)
      continue;
    run.push_back(std::move(item));
  }
  write_run(std::nullopt);

  // The verdict on this round's own pushes: the server's version is taken whatever the clocks
  // say, unless the record changed here again since it was listed.
  for (const auto& wire : response.KeptItems) {
    if (IsBlank(wire.Id)) continue;
    if (auto it = deleted_here.find(wire.Id);
        it != deleted_here.end() && !carried.count({it->first, it->second.DeletedAt}))
      continue;
    if (wire.Deleted) {
      write_run(pushed.items_through);
      if (memory_->ApplyRemoteDelete(wire.Id, std::nullopt, pushed.items_through)) ++pulled;
      continue;
    }
    run.push_back(ToItem(wire, now));
  }
  write_run(pushed.items_through);

  RelationRepository relations;
  relations.SetScopeUserId(store_.ScopeUserId());
  auto apply_relations = [&](const std::vector<WireRelation>& list,
                             std::optional<std::int64_t> adopt_through) {
    for (const auto& wire : list) {
      auto relation = ToRelation(wire, now);
      if (relation && relations.UpsertSynced(*relation, adopt_through)) ++pulled;
    }
  };
  apply_relations(response.Relations, std::nullopt);
  apply_relations(response.KeptRelations, pushed.relations_through);
  return pulled;
}

void SyncService::ApplyProfile(const WireProfile& profile) {
  if (profile.Email && !IsBlank(*profile.Email)) store_.SetMeta(kProfileEmailKey, *profile.Email);
  if (profile.DisplayName && !IsBlank(*profile.DisplayName))
    store_.SetMeta(kProfileNameKey, *profile.DisplayName);
  if (profile.UpdatedAt) store_.SetMeta(kProfileUpdatedKey, FormatWireInstant(*profile.UpdatedAt));
  store_.SetMeta(kProfileMarkKey, kProfileMarkValue);
  auto user = AuthService::CurrentUser();
  if (user && profile.Email && !IsBlank(*profile.Email) && user->Email != profile.Email &&
      store_.ScopeUserId() == std::optional<std::string>(user->Id)) {
    AuthService::UpdateCurrentUserProfile(user->Username, profile.Email);
    AuthService::PersistCurrentUser();
  }
}

}  // namespace engram
