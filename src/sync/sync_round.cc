// One round: gather the local changes since the push stamps, post them with the pull
// positions, apply the answer, then move the bookkeeping forward.

#include <algorithm>
#include <limits>
#include <map>

#include "accounts/auth_service.h"
#include "memory/memory_service.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "sync/sync_service.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace engram {

namespace {

constexpr std::int64_t Base64Length(std::int64_t bytes) { return (bytes + 2) / 3 * 4; }

// A time from the server never lies ahead of this device's clock: a record dated in the
// future would otherwise stay ahead of every push stamp.
Instant NotAfter(Instant t, Instant now) { return std::min(t, now); }
std::optional<Instant> NotAfter(const std::optional<Instant>& t, Instant now) {
  return t ? std::optional<Instant>(std::min(*t, now)) : std::nullopt;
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

  // Taken before anything is listed: no stamp moves past it, so a change made while the
  // round runs is listed by the next one.
  const Instant round_start = FloorToMicros(Now());

  WireRequest request;
  request.SinceSeqItems = store_.GetSeqCursor(SyncStore::kStreamItems);
  request.SinceSeqChat = store_.GetSeqCursor(SyncStore::kStreamChat);
  request.SinceSeqFiles = store_.GetSeqCursor(SyncStore::kStreamFiles);
  request.SinceSeqProfile = store_.GetSeqCursor(SyncStore::kStreamProfile);
  request.SinceSeqRelations = store_.GetSeqCursor(SyncStore::kStreamRelations);
  const Instant items_ts = store_.GetPushTs(SyncStore::kStreamItems);
  const Instant chat_ts = store_.GetPushTs(SyncStore::kStreamChat);
  const Instant relations_ts = store_.GetPushTs(SyncStore::kStreamRelations);

  RelationRepository relations_repo;
  relations_repo.SetScopeUserId(session.user_id);
  const std::vector<Item> records = memory_->Repo().ListChangedSince(items_ts, kBatchSize);
  const std::vector<Tombstone> deletions = store_.PendingTombstones(kBatchSize);
  const std::vector<ChatRow> chat = store_.ChatSince(chat_ts, kBatchSize);
  const std::vector<RecordRelation> relations = relations_repo.ListChangedSince(relations_ts, kBatchSize);

  for (const auto& r : records) request.Items.push_back(ToWire(r));
  for (const auto& d : deletions) request.Items.push_back(ToWireDeletion(d));
  for (const auto& c : chat) request.Chat.push_back(ToWireChat(c));
  for (const auto& r : relations) request.Relations.push_back(ToWireRelation(r));

  if (store_.GetMeta(kProfileMarkKey).value_or("") != kProfileMarkValue) {
    std::string email;
    if (auto user = AuthService::CurrentUser(); user && user->Email) email = *user->Email;
    else email = store_.GetMeta(kProfileEmailKey).value_or("");
    if (!IsBlank(email)) {
      WireProfile profile;
      profile.Email = email;
      profile.UpdatedAt = FloorToMicros(Now());
      request.Profile = std::move(profile);
    }
  }

  CollectedFiles files = CollectFiles(records);
  request.Files = std::move(files.files);
  result.pushed = static_cast<int>(request.Items.size() + request.Chat.size() + request.Files.size() +
                                   request.Relations.size());

  std::optional<WireResponse> response = PostAsync(request, session, token);
  request = {};
  if (!response) return result;
  token.ThrowIfCancelled();
  if (!SessionStill(session)) return result;  // signed out or switched meanwhile: not ours
  for (const auto& f : response->Files) {
    if (f.DataBase64 && static_cast<std::int64_t>(f.DataBase64->size()) > Base64Length(kMaxFileBytes)) {
      SetLastError(std::string(kFileTooLarge) + Trim(f.Id, kErrorBodyChars));
      return result;
    }
  }

  result.pulled = ApplyResponse(*response);

  const Instant marked = FloorToMicros(Now());
  for (const auto& name : files.sent_names) store_.MarkFileSent(name, marked);
  if (!deletions.empty()) {
    std::vector<std::string> ids;
    for (const auto& d : deletions) ids.push_back(d.ItemId);
    store_.ClearTombstones(ids);
  }

  // Streams with nothing pushed skip over what this round pulled in.
  if (records.empty()) CatchUpStamp(SyncStore::kStreamItems, store_.MaxItemTs(), round_start);
  if (chat.empty()) CatchUpStamp(SyncStore::kStreamChat, store_.MaxChatTs(), round_start);
  if (relations.empty()) CatchUpStamp(SyncStore::kStreamRelations, store_.MaxRelationTs(), round_start);

  auto set_cursor = [&](const char* stream, const std::optional<std::int64_t>& seq) {
    if (seq) store_.SetSeqCursor(stream, *seq);
  };
  set_cursor(SyncStore::kStreamItems, response->SinceSeqItems);
  set_cursor(SyncStore::kStreamChat, response->SinceSeqChat);
  set_cursor(SyncStore::kStreamFiles, response->SinceSeqFiles);
  set_cursor(SyncStore::kStreamProfile, response->SinceSeqProfile);
  set_cursor(SyncStore::kStreamRelations, response->SinceSeqRelations);

  if (!records.empty() && !files.stopped_at_budget) {
    Instant latest = ZeroInstant();
    for (const auto& r : records) latest = std::max(latest, r.UpdatedAt);
    store_.SetPushTs(SyncStore::kStreamItems, std::min(latest, round_start));
  }
  if (!chat.empty()) {
    Instant latest = ZeroInstant();
    for (const auto& c : chat) latest = std::max(latest, c.CreatedAtUtc);
    store_.SetPushTs(SyncStore::kStreamChat, std::min(latest, round_start));
  }
  if (!relations.empty()) {
    Instant latest = ZeroInstant();
    for (const auto& r : relations) latest = std::max(latest, r.UpdatedAt);
    store_.SetPushTs(SyncStore::kStreamRelations, std::min(latest, round_start));
  }
  {
    std::lock_guard lock(state_lock_);
    last_round_start_ = round_start;
  }

  const auto full = static_cast<std::size_t>(kBatchSize);
  result.more = response->More || HasPendingFiles(records) || deletions.size() >= full ||
                records.size() >= full || chat.size() >= full || relations.size() >= full;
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
      if (ReadFileIfPresent(*path, bytes) != FileRead::kRead) throw std::runtime_error("the file could not be read");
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
      App::LogInfo(std::string("Sync file not sent: ") + stored + kSeparator + e.what());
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

std::optional<WireResponse> SyncService::PostAsync(const WireRequest& request, const Session& session,
                                                   const CancellationToken& token) {
  HttpClientRequest http;
  http.method = "POST";
  http.url = BaseUrl() + kSyncPath;
  http.headers = {{"Authorization", "Bearer " + session.token},
                  {"Content-Type", "application/json; charset=utf-8"}};
  http.body = SerializeWireRequest(request);
  http.timeout = options_.exchange_deadline;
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
  int pulled = 0;
  const Instant now = FloorToMicros(Now());

  // Files before the records that name them.
  const std::string& uploads = memory_->UploadsDir();
  if (!uploads.empty()) {
    for (const auto& file : response.Files) {
      if (!file.DataBase64 || IsBlank(*file.DataBase64)) continue;
      auto path = ResolveInside(uploads, file.Id);
      if (!path) continue;
      try {
        auto bytes = Base64Decode(*file.DataBase64);
        if (!bytes) throw std::runtime_error("the data is not valid Base64");
        if (bytes->size() > kMaxFileBytes) throw std::runtime_error("the file is larger than 12 MB");
        WriteFileAtomic(*path, *bytes);
        run_files_.insert(path->filename().string());
        store_.MarkFileSent(path->filename().string(), NotAfter(file.UpdatedAt.value_or(now), now));
        ++pulled;
      } catch (const std::exception& e) {
        App::LogInfo(std::string("Sync file not stored: ") + Trim(file.Id, kErrorBodyChars) + kSeparator + e.what());
      }
    }
  }

  for (const auto& chat : response.Chat) {
    if (IsBlank(chat.Id)) continue;
    if (store_.AppendChat(chat.Id, chat.Role, chat.Content, NotAfter(chat.CreatedAt.value_or(now), now))) ++pulled;
  }

  if (response.Profile) ApplyProfile(*response.Profile);

  // The server's rule, kept here too: a deletion wins over every version not newer than it,
  // and a newer version wins over a deletion. The answer may hold the other side's older
  // change of a record whose own change this device pushes in the same round.
  std::map<std::string, Instant> deleted_here;
  if (!response.Items.empty())
    for (const auto& t : store_.PendingTombstones(std::numeric_limits<int>::max())) deleted_here[t.ItemId] = t.DeletedAt;
  // Records are written a run at a time (one transaction for the records between two
  // deletions), so the answer's order still decides between a record and its deletion.
  std::vector<Item> run;
  auto write_run = [&] {
    if (run.empty()) return;
    for (bool written : memory_->ApplyRemoteItems(std::move(run)))
      if (written) ++pulled;
    run.clear();
  };
  for (const auto& wire : response.Items) {
    if (IsBlank(wire.Id)) continue;
    if (wire.Deleted) {
      write_run();
      Instant when = NotAfter(wire.DeletedAt.value_or(wire.UpdatedAt.value_or(now)), now);
      if (auto local = memory_->Repo().Get(wire.Id); local && local->UpdatedAt > when) continue;
      memory_->ApplyRemoteDelete(wire.Id);
      ++pulled;
      continue;
    }
    Item item = ToItem(wire, now);
    item.CreatedAt = NotAfter(item.CreatedAt, now);
    item.UpdatedAt = NotAfter(item.UpdatedAt, now);
    if (auto it = deleted_here.find(item.Id); it != deleted_here.end() && it->second >= item.UpdatedAt) continue;
    run.push_back(std::move(item));
  }
  write_run();

  RelationRepository relations;
  relations.SetScopeUserId(store_.ScopeUserId());
  for (const auto& wire : response.Relations) {
    auto relation = ToRelation(wire, now);
    if (!relation) continue;
    relation->CreatedAt = NotAfter(relation->CreatedAt, now);
    relation->UpdatedAt = NotAfter(relation->UpdatedAt, now);
    relation->DeletedAt = NotAfter(relation->DeletedAt, now);
    if (relations.UpsertSynced(*relation)) ++pulled;
  }
  return pulled;
}

void SyncService::ApplyProfile(const WireProfile& profile) {
  if (profile.Email && !IsBlank(*profile.Email)) store_.SetMeta(kProfileEmailKey, *profile.Email);
  if (profile.DisplayName && !IsBlank(*profile.DisplayName)) store_.SetMeta(kProfileNameKey, *profile.DisplayName);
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
