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
#include "memory/memory_service.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_verdict.h"
#include "sync/pulled_ids.h"
#include "sync/sync_service.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

constexpr std::int64_t Base64Length(std::int64_t bytes) { return (bytes + 2) / 3 * 4; }

// The text a record adds to a request, near enough to keep a request within its budget.
std::int64_t TextSize(const Item& item) {
  std::int64_t n = 512;
  for (const std::string* s : {&item.Id, &item.Title, &item.Content, &item.Summary}) n += s->size();
  for (const auto* list : {&item.Tags, &item.People})
    for (const auto& s : *list) n += s.size() + 4;
  for (const auto* s : {&item.EventDate, &item.Todo, &item.FileName, &item.StoredName,
                        &item.MimeType, &item.Origin, &item.SourceId})
    if (*s) n += (*s)->size();
  return n;
}

template <typename T>
std::int64_t LastSeq(const std::vector<Changed<T>>& batch, std::int64_t otherwise) {
  return batch.empty() ? otherwise : batch.back().seq;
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

  WireRequest request;
  request.SinceSeqItems = store_.GetSeqCursor(SyncStore::kStreamItems);
  request.SinceSeqChat = store_.GetSeqCursor(SyncStore::kStreamChat);
  request.SinceSeqFiles = store_.GetSeqCursor(SyncStore::kStreamFiles);
  request.SinceSeqProfile = store_.GetSeqCursor(SyncStore::kStreamProfile);
  request.SinceSeqRelations = store_.GetSeqCursor(SyncStore::kStreamRelations);
  const std::int64_t items_seq = store_.GetPushSeq(SyncStore::kStreamItems);
  const std::int64_t chat_seq = store_.GetPushSeq(SyncStore::kStreamChat);
  const std::int64_t relations_seq = store_.GetPushSeq(SyncStore::kStreamRelations);

  RelationRepository relations_repo;
  relations_repo.SetScopeUserId(session.user_id);
  std::vector<Changed<Item>> records = memory_->Repo().ListChangedAfter(items_seq, kBatchSize);
  const std::vector<Tombstone> deletions = store_.PendingTombstones(kBatchSize);
  const std::vector<Changed<ChatRow>> chat = store_.ChatChangedAfter(chat_seq, kBatchSize);
  const std::vector<Changed<RecordRelation>> relations =
      relations_repo.ListChangedAfter(relations_seq, kBatchSize);

  // A full batch, or one cut at the records' budget, leaves more for the next round.
  const auto full = static_cast<std::size_t>(kBatchSize);
  bool more_to_push = records.size() >= full || deletions.size() >= full || chat.size() >= full ||
                      relations.size() >= full;
  {
    std::int64_t text = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      text += TextSize(records[i].row);
      if (i > 0 && text > kRecordsBudget) {
        records.resize(i);
        more_to_push = true;
        break;
      }
    }
  }
  std::vector<Item> batch;
  batch.reserve(records.size());
  for (const auto& r : records) batch.push_back(r.row);

  for (const auto& r : batch) request.Items.push_back(ToWire(r));
  for (const auto& d : deletions) request.Items.push_back(ToWireDeletion(d));
  // A message whose stored time cannot be read is not sent (as before numbering, when no
  // listing by time found it); its number is passed all the same.
  for (const auto& c : chat)
    if (c.row.CreatedAtUtc != ZeroInstant()) request.Chat.push_back(ToWireChat(c.row));
  for (const auto& r : relations) request.Relations.push_back(ToWireRelation(r.row));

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

  CollectedFiles files = CollectFiles(batch);
  request.Files = std::move(files.files);
  result.pushed = static_cast<int>(request.Items.size() + request.Chat.size() +
                                   request.Files.size() + request.Relations.size());

  const Instant sent = DeviceNow();
  std::optional<WireResponse> response = PostAsync(request, session, token);
  request = {};
  if (!response) return result;
  if (response->ServerTime) LearnClockOffset(sent, DeviceNow(), *response->ServerTime);
  token.ThrowIfCancelled();
  if (!SessionStill(session)) return result;  // signed out or switched meanwhile: not ours
  Step(SyncStep::kAnswered);

  const Pushed pushed{LastSeq(records, items_seq), LastSeq(relations, relations_seq), deletions};
  DropEntriesWithInvalidIds(*response);
  result.pulled = ApplyResponse(*response, pushed);

  const Instant marked = FloorToMicros(Now());
  for (const auto& name : files.sent_names) store_.MarkFileSent(name, marked);
  if (!deletions.empty()) store_.ClearPushedTombstones(deletions);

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
    for (const auto& r : batch) latest = std::max(latest, r.UpdatedAt);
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

  result.more = response->More || HasPendingFiles(batch) || more_to_push;
  result.ok = true;
  return result;
}

SyncService::CollectedFiles SyncService::CollectFiles(const std::vector<Item>& records) const {
  CollectedFiles out;
  const std::string& uploads = memory_->UploadsDir();
  if (uploads.empty()) return out;
  std::int64_t total = 0;
  for (const auto& record : records) {
    if (!record.HasFile()) continue;
    const std::string& stored = *record.StoredName;
    try {
      if (auto sent = store_.FileSentAt(stored); sent && *sent >= record.UpdatedAt) continue;
      auto path = ResolveInside(uploads, stored);
      if (!path) continue;
      std::error_code ec;
      if (!fs::is_regular_file(*path, ec)) continue;
      auto size = fs::file_size(*path, ec);
      if (ec || size == 0 || size > kMaxFileBytes) continue;
      std::int64_t length = Base64Length(static_cast<std::int64_t>(size));
      if (total + length > kFilesBudget) {
        out.stopped_at_budget = true;
        break;
      }
      std::string bytes;
      if (ReadFileIfPresent(*path, bytes) != FileRead::kRead)
        throw std::runtime_error("the file could not be read");
      if (bytes.size() > kMaxFileBytes) continue;  // grew since it was measured
      WireFile file;
      file.Id = stored;
      file.MimeType = record.MimeType;
      file.DataBase64 = Base64Encode(bytes);
      file.UpdatedAt = record.UpdatedAt;
      total += static_cast<std::int64_t>(file.DataBase64->size());
      out.files.push_back(std::move(file));
      out.sent_names.push_back(stored);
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
                                                   const CancellationToken& token) {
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
    if (SessionStill(session)) SetLastError(std::string(kAccountDeleted));
    AuthService::EraseDeletedAccountIfCurrent(session.token, memory_.get());
    return std::nullopt;
  }
  if (answer.status == 401) {
    // Only the session this round was sent for ends; a newer one is left alone.
    if (SessionStill(session)) SetLastError(std::string(kSignInInvalid));
    AuthService::ClearSyncTokenIfCurrent(session.token);
    return std::nullopt;
  }
  if (!answer.IsSuccess()) {
    SetLastError(std::string(kStatusPrefix) + std::to_string(answer.status) + kSeparator +
                 Trim(answer.body, kErrorBodyChars));
    return std::nullopt;
  }
  try {
    return ParseWireResponse(answer.body);
  } catch (const std::exception& e) {
    SetLastError(std::string(kAnswerPrefix) + e.what());
    return std::nullopt;
  }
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
          throw std::runtime_error("the file is larger than 12 MB");
        auto bytes = Base64Decode(*file.DataBase64);
        if (!bytes) throw std::runtime_error("the data is not valid Base64");
        if (bytes->size() > kMaxFileBytes)
          throw std::runtime_error("the file is larger than 12 MB");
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
  std::map<std::string, Instant> deleted_here;
  std::set<std::pair<std::string, Instant>> carried;
  for (const auto& t : pushed.deletions) carried.emplace(t.ItemId, t.DeletedAt);
  if (!response.Items.empty() || !response.KeptItems.empty())
    for (const auto& t : store_.PendingTombstones(std::numeric_limits<int>::max()))
      deleted_here[t.ItemId] = t.DeletedAt;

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
      memory_->ApplyRemoteDelete(wire.Id, wire.DeletedAt.value_or(wire.UpdatedAt.value_or(now)),
                                 std::nullopt);
      ++pulled;
      continue;
    }
    Item item = ToItem(wire, now);
    if (auto it = deleted_here.find(item.Id);
        it != deleted_here.end() &&
        UserEditsThenNewerWins(DeletionVersion(it->second), VersionOf(item)).outcome ==
            SyncOutcome::kKeepStored)
      continue;
    run.push_back(std::move(item));
  }
  write_run(std::nullopt);

  // The verdict on this round's own pushes: the server's version is taken whatever the clocks
  // say, unless the record changed here again since it was listed.
  for (const auto& wire : response.KeptItems) {
    if (IsBlank(wire.Id)) continue;
    if (auto it = deleted_here.find(wire.Id);
        it != deleted_here.end() && !carried.count({it->first, it->second}))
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
