/*
 * Runs sync for a device: a periodic timer, a debounced request or a direct call ends in
 * SyncOnceAsync, which lets one run through at a time and repeats rounds until one fails, reports
 * nothing more, is cancelled or the round limit is reached. The run's outcome goes into a last
 * error, a last sync time and counters, which Status copies for readers and AnnounceSyncRuns turns
 * into app events. Timers and cancellation sources are guarded by schedule_lock_, the last time
 * and error by state_lock_. Times are stamped through a server time anchor that is kept in the
 * store and restored on construction. The conversions at the end map stored rows to wire records
 * and back, filling in what a peer left out.
 */
#include "sync/sync_service.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "accounts/auth_service.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "memory/public_item.h"
#include "settings/app_config.h"
#include "settings/app_events.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

// The store gets its user scope before the first read. A failed restore is logged and does not
// stop construction.
SyncService::SyncService(std::shared_ptr<MemoryService> memory, SyncServiceOptions options)
    : memory_(std::move(memory)),
      options_(std::move(options)),
      http_(options_.head_deadline, options_.connect_timeout),
      stop_all_(std::make_shared<CancellationSource>()) {
  store_.SetScopeUserId(AuthService::CurrentUserId());
  try {
    RestoreServerTime();
  } catch (const std::exception& e) {
    // Until the next answer, this device stamps by its own clock.
    LogInfo(std::string("[Sync] server time not restored: ") + e.what());
  }
}

// Timer callbacks hold weak pointers, so one that fires late finds no service to lock and returns.
SyncService::~SyncService() {
  pending_timer_.Cancel();
  loop_timer_.Cancel();
}

Instant SyncService::DeviceNow() const { return options_.clock ? options_.clock->Now() : NowUtc(); }
Instant SyncService::Now() const { return Db::ServerTimeAt(DeviceNow()); }

void SyncService::LearnServerTime(Ticks sent, Ticks received, Instant server_time) {
  // The server read its clock between the two readings of ours: the middle is off by at most
  // half the round trip.
  const Ticks middle = sent + (received - sent) / 2;
  // Sent at 1000 and received at 1400 gives a middle of 1200, so the server time is paired with
  // elapsed reading 1200, at most 200 ticks off.
  Db::ServerTimeAnchor anchor;
  anchor.server_time = server_time;
  anchor.elapsed = middle;
  anchor.epoch = Db::ElapsedEpoch();
  // The wall clock is read now, later than the middle, so the time passed since is taken off
  // first. With Elapsed at 1500 and a middle of 1200, the device clock is set back 300 ticks
  // before it is compared with the server time.
  anchor.wall_offset = server_time - (DeviceNow() - (Db::Elapsed() - middle));
  Db::SetServerTimeAnchor(anchor);
  // Four fields parted by spaces, in the order RestoreServerTime reads them. An empty epoch is
  // written as "-", because an empty field would vanish on reading and shift the numbers one place
  // to the left.
  store_.SetMeta(kServerTimeKey, (anchor.epoch.empty() ? std::string("-") : anchor.epoch) + " " +
                                     std::to_string(server_time.time_since_epoch().count()) + " " +
                                     std::to_string(middle.count()) + " " +
                                     std::to_string(anchor.wall_offset.count()));
}

// Prefers the full anchor and falls back to the older key only when the anchor is missing or
// empty. Unreadable text in either throws, which the constructor catches.
void SyncService::RestoreServerTime() {
  if (auto kept = store_.GetMeta(kServerTimeKey); kept && !kept->empty()) {
    std::istringstream in(*kept);
    std::string epoch;
    std::int64_t server = 0, elapsed = 0, offset = 0;
    if (!(in >> epoch >> server >> elapsed >> offset))
      throw std::runtime_error("unreadable: " + Trim(*kept, 100));
    Db::SetServerTimeAnchor(Db::ServerTimeAnchor{Instant{Ticks{server}}, Ticks{elapsed},
                                                 epoch == "-" ? "" : epoch, Ticks{offset}});
    return;
  }
  // What builds before the anchor kept: the wall clock's offset alone.
  if (auto kept = store_.GetMeta(kClockOffsetKey); kept && !kept->empty())
    Db::SetServerTimeAnchor(
        Db::ServerTimeAnchor{ZeroInstant(), Ticks{0}, "", Ticks{std::stoll(*kept)}});
}

// ---- who may sync ----

std::optional<std::string> SyncService::Token() { return AuthService::SyncToken(); }

// Trailing slashes are cut, so "host//" and "host" give the same base. A setting made of slashes
// alone becomes empty, which Enabled takes as no server.
std::string SyncService::BaseUrl() {
  std::string url = App::Config()->Snapshot()->AuthServerUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Asked when a sync is requested and again when it starts, so signing out during the delay means
// no run takes place.
bool SyncService::Enabled() const {
  auto token = Token();
  if (!token || IsBlank(*token) || BaseUrl().empty() || !AuthService::IsAuthenticated())
    return false;
  auto user = AuthService::CurrentUser();
  return user && !user->IsLocal();
}

// ---- state ----

std::optional<Instant> SyncService::LastSyncUtc() const {
  std::lock_guard lock(state_lock_);
  return last_sync_;
}

std::optional<std::string> SyncService::LastError() const {
  std::lock_guard lock(state_lock_);
  return last_error_;
}

// The counter rises even when the same text is set again, which lets SyncOnceAsync tell a new
// error from an old one.
void SyncService::SetLastError(std::optional<std::string> text) {
  std::lock_guard lock(state_lock_);
  last_error_ = std::move(text);
  errors_set_.fetch_add(1);
}

SyncStatus SyncService::Status() const {
  SyncStatus s;
  s.enabled = Enabled();
  s.syncing = IsSyncing();
  {
    // The lock covers only these two copies, so time and error belong together and no database
    // read happens while it is held.
    std::lock_guard lock(state_lock_);
    s.last_sync = last_sync_;
    s.last_error = last_error_;
  }
  s.pushed = LastPushed();
  s.pulled = LastPulled();
  s.server = BaseUrl();
  // A status read must not fail because the database is busy or gone.
  try {
    // A separate store, scoped to whoever is signed in at this call. If a read throws, the fields
    // filled so far stay and the rest keep their defaults.
    SyncStore store;
    store.SetScopeUserId(AuthService::CurrentUserId());
    s.seq_items = store.GetSeqCursor(SyncStore::kStreamItems);
    s.seq_chat = store.GetSeqCursor(SyncStore::kStreamChat);
    s.seq_files = store.GetSeqCursor(SyncStore::kStreamFiles);
    s.seq_profile = store.GetSeqCursor(SyncStore::kStreamProfile);
    s.push_items_at = store.GetPushTs(SyncStore::kStreamItems);
    s.push_chat_at = store.GetPushTs(SyncStore::kStreamChat);
    s.pending_tombstones = store.CountTombstones();
    s.held_back = HeldBack(store);
    // A missing or unparsable value gives no number instead of 0, so an unknown quota stays
    // distinct from a quota of zero.
    auto number = [&](const char* key) -> std::optional<std::int64_t> {
      auto parsed = TryParseJson(store.GetMeta(key).value_or(""));
      return parsed ? AsInt64(*parsed) : std::nullopt;
    };
    s.storage_quota = number(kQuotaKey);
    s.storage_used = number(kUsedKey);
  } catch (const std::exception& e) {
    LogInfo(std::string("Sync status incomplete: ") + e.what());
  }
  s.interval_minutes = IntervalMinutes();
  return s;
}

std::string SyncService::SnapshotJson() const {
  SyncStatus s = Status();
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["syncing"] = s.syncing;
  j["last_sync"] = s.last_sync ? Json(FormatApiTime(*s.last_sync)) : Json(nullptr);
  j["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  j["pushed"] = s.pushed;
  j["pulled"] = s.pulled;
  j["server"] = s.server;
  j["seq_items"] = s.seq_items;
  j["seq_chat"] = s.seq_chat;
  j["seq_files"] = s.seq_files;
  j["seq_profile"] = s.seq_profile;
  j["push_items_at"] = FormatApiTime(s.push_items_at);
  j["push_chat_at"] = FormatApiTime(s.push_chat_at);
  j["pending_tombstones"] = s.pending_tombstones;
  j["interval_minutes"] = s.interval_minutes;
  Json held = Json::array();
  for (const auto& h : s.held_back)
    held.push_back(Json{{"kind", h.kind},
                        {"id", h.id},
                        {"title", h.title},
                        {"bytes", h.bytes},
                        {"limit", h.limit},
                        {"reason", h.reason},
                        {"message", HeldBackMessage(h, s.storage_used, s.storage_quota)}});
  j["held_back"] = std::move(held);
  return DumpJson(j);
}

// ---- scheduling ----

TimerHandle SyncService::Schedule(std::chrono::milliseconds delay, std::function<void()> fn) const {
  if (options_.schedule) return options_.schedule(delay, std::move(fn));
  return TimerService::Shared().Schedule(delay, std::move(fn));
}

// Stop takes schedule_lock_ itself, so it must run before the lock is taken here. The service must
// be owned by a shared_ptr, or the weak pointer is empty and the callback does nothing. The first
// run comes one full period after the start, and an interval below 1 counts as 1 minute.
void SyncService::Start() {
  Stop();
  int minutes = std::max(1, IntervalMinutes());
  auto period = std::chrono::minutes(minutes);
  std::weak_ptr<SyncService> weak = weak_from_this();
  std::lock_guard lock(schedule_lock_);
  loop_ = std::make_shared<CancellationSource>();
  // The callback keeps its own source. After a restart, a late callback of the old loop sees its
  // cancelled source, not the new one in loop_.
  auto loop = loop_;
  loop_timer_ = TimerService::Shared().SchedulePeriodic(period, period, [weak, loop] {
    auto self = weak.lock();
    if (!self || loop->IsCancellationRequested() || !self->Enabled()) return;
    try {
      self->SyncOnceAsync(loop->Token());
    } catch (const std::exception& e) {
      LogInfo(std::string("Periodic sync failed: ") + e.what());
    }
  });
  LogInfo("Sync loop started, every " + std::to_string(minutes) + " minute(s)");
}

// Cancelling the source also ends a periodic run in flight, since that run is linked to its token.
// A pending request is left alone; CancelAll covers that too.
void SyncService::Stop() {
  std::lock_guard lock(schedule_lock_);
  if (loop_) {
    loop_->Cancel();
    loop_.reset();
  }
  loop_timer_.Cancel();
}

void SyncService::CancelAll() {
  Stop();
  std::lock_guard lock(schedule_lock_);
  if (pending_) {
    pending_->Cancel();
    pending_.reset();
  }
  pending_timer_.Cancel();
  // Whatever run is in flight ends; later runs link to the new source.
  stop_all_->Cancel();
  stop_all_ = std::make_shared<CancellationSource>();
}

// Debounces: each call replaces the one before. Calls at 0 ms and 500 ms with a delay of 2000 lead
// to one run, at 2500 ms. A negative delay counts as 0.
void SyncService::RequestSync(int delay_ms) {
  if (!Enabled()) return;
  std::weak_ptr<SyncService> weak = weak_from_this();
  std::lock_guard lock(schedule_lock_);
  // The source stays in pending_ after its timer has fired, so a new request also cancels an
  // earlier requested run that is still going.
  if (pending_) pending_->Cancel();
  pending_timer_.Cancel();
  auto request = std::make_shared<CancellationSource>();
  pending_ = request;
  pending_timer_ = Schedule(std::chrono::milliseconds(std::max(0, delay_ms)), [weak, request] {
    auto self = weak.lock();
    // Cancelling the timer can come too late for a callback that has already begun; this check
    // catches that case.
    if (!self || request->IsCancellationRequested()) return;
    try {
      self->SyncOnceAsync(request->Token());
    } catch (const std::exception& e) {
      LogInfo(std::string("Requested sync failed: ") + e.what());
    }
  });
}

// Runs the rounds on the calling thread and returns when they end. The result is false when sync
// is not enabled, another run holds the gate, a round fails or an exception ends the run. It is
// true when no round failed, even if the round limit or a cancel between rounds left more to
// fetch.
bool SyncService::SyncOnceAsync(const CancellationToken& token) {
  if (!Enabled()) return false;
  bool expected = false;
  // A second caller returns at once instead of waiting. The gate is also what keeps two runs from
  // sharing run_files_, which has no lock here.
  if (!gate_.compare_exchange_strong(expected, true)) return false;
  std::shared_ptr<CancellationSource> stop_all;
  {
    std::lock_guard lock(schedule_lock_);
    // CancelAll swaps this pointer, so it is copied under the lock; the run then stays tied to the
    // source that was current when it began.
    stop_all = stop_all_;
  }
  // Cancelled by the caller's token or by Stop.
  CancellationSource run = CancellationSource::Linked({token, stop_all->Token()});
  syncing_.store(true);
  state_changed_.RaiseSwallowing();

  bool result = false;
  run_files_.clear();
  try {
    int pushed_total = 0, pulled_total = 0;
    bool caught_up = false;
    bool ok = true;
    for (int round = 1; round <= kMaxRounds; ++round) {
      // An error from an earlier run stays until a round succeeds. Comparing the counter keeps
      // that old text from being logged as the cause of this round's failure.
      const std::uint64_t errors_before = errors_set_.load();
      SyncRoundResult r = OneRoundAsync(run.Token());
      pushed_total += r.pushed;
      pulled_total += r.pulled;
      // Totals cover the whole run and are published after each round: rounds that push 3 and 2
      // show 3, then 5.
      last_pushed_.store(pushed_total);
      last_pulled_.store(pulled_total);
      if (!r.ok) {
        if (auto error = LastError(); error && errors_set_.load() != errors_before)
          LogInfo(std::string("Sync round failed: ") + *error);
        ok = false;
        break;
      }
      {
        std::lock_guard lock(state_lock_);
        // Set after each good round, so if a later one fails, the time of the last good round
        // remains.
        last_sync_ = Now();
        last_error_.reset();
      }
      if (!r.more) {
        caught_up = true;
        break;
      }
      if (run.IsCancellationRequested()) break;
    }
    // Files are judged only once a round reports nothing more. Before that, an item naming one of
    // them could still arrive in a later round.
    if (ok && caught_up) RemoveOrphanedFiles();
    result = ok;
  } catch (const OperationCancelled&) {
    // A cancel is not an error: the last error keeps whatever it held before.
    result = false;
  } catch (const HttpError& e) {
    SetLastError(e.TimedOut() ? std::string(kTimedOut)
                              : kUnreachablePrefix + HttpFailureReason(e) + ".");
    LogInfo(std::string("Sync failed: ") + ErrorTypeName(e) + kSeparator + e.what());
    result = false;
  } catch (const std::exception& e) {
    SetLastError(std::string(e.what()));
    LogInfo(std::string("Sync failed: ") + ErrorTypeName(e) + kSeparator + e.what());
    result = false;
  } catch (...) {
    SetLastError(std::string("unknown error"));
    result = false;
  }
  // The flag drops before the event, so that handlers see the run as finished. The gate opens
  // last, so a handler that starts a sync from within this event gets false.
  syncing_.store(false);
  state_changed_.RaiseSwallowing();
  gate_.store(false);
  return result;
}

// Deletes those files noted during this run that no stored item names. Removal errors are ignored,
// and the list is cleared either way, so a file that could not be removed is not tried again from
// this list.
void SyncService::RemoveOrphanedFiles() {
  if (run_files_.empty()) return;
  std::set<std::string> named;
  for (const Item& item : memory_->Repo().All())
    if (item.HasFile()) named.insert(*item.StoredName);
  for (const auto& name : run_files_) {
    if (named.count(name)) continue;
    if (auto path = ResolveInside(memory_->UploadsDir(), name)) {
      std::error_code ec;
      if (fs::is_regular_file(*path, ec)) fs::remove(*path, ec);
    }
  }
  run_files_.clear();
}

// ---- conversions ----

WireItem SyncService::ToWire(const Item& item) {
  WireItem w;
  w.Id = item.Id;
  w.Title = item.Title;
  w.Content = item.Content;
  w.Summary = item.Summary;
  w.Tags = item.Tags;
  w.People = item.People;
  w.EventDate = item.EventDate;
  w.Todo = item.Todo;
  w.FileName = item.FileName;
  w.StoredName = item.StoredName;
  w.MimeType = item.MimeType;
  w.Status = item.Status;
  w.Origin = item.Origin;
  w.SourceId = item.SourceId;
  w.CreatedAt = item.CreatedAt;
  w.UpdatedAt = item.UpdatedAt;
  w.EditedFields = item.EditedFields;
  if (!item.EditedFields.empty()) {
    // EditedAt stays absent when no field is marked. Each marked field must have a time, because
    // EditTime is dereferenced unchecked; ToItem keeps this rule by giving each one a time.
    w.EditedAt.emplace();
    for (const std::string& name : item.EditedFields)
      w.EditedAt->emplace(name, *item.EditTime(name));
  }
  return w;
}

WireItem SyncService::ToWireDeletion(const Tombstone& tombstone) {
  WireItem w;
  w.Id = tombstone.ItemId;
  w.Deleted = true;
  // A tombstone knows only when the deletion happened, so that moment fills all three times.
  // Content fields stay unset.
  w.CreatedAt = tombstone.DeletedAt;
  w.UpdatedAt = tombstone.DeletedAt;
  w.DeletedAt = tombstone.DeletedAt;
  if (tombstone.MergedInto) {
    w.MergedInto = tombstone.MergedInto;
    w.MergeSaw.emplace(tombstone.MergeSaw.begin(), tombstone.MergeSaw.end());
  }
  return w;
}

WireChat SyncService::ToWireChat(const ChatRow& row) {
  WireChat w;
  w.Id = row.Id;
  w.Role = row.Role;
  w.Content = row.Content;
  w.CreatedAt = row.CreatedAtUtc;
  return w;
}

WireRelation SyncService::ToWireRelation(const RecordRelation& r) {
  WireRelation w;
  w.RelationId = r.RelationId;
  w.FromRecordId = r.FromRecordId;
  w.ToRecordId = r.ToRecordId;
  w.RelationType = r.RelationType;
  w.ProjectId = r.ProjectId;
  w.EventId = r.EventId;
  w.CreatedAt = r.CreatedAt;
  w.UpdatedAt = r.UpdatedAt;
  // Derived from DeletedAt, so the flag and the time cannot disagree on the wire.
  w.Deleted = r.DeletedAt.has_value();
  w.DeletedAt = r.DeletedAt;
  return w;
}

// Absent texts and lists become empty ones and absent times become now, so the result no longer
// shows what the peer left out.
Item SyncService::ToItem(const WireItem& w, Instant now) {
  Item item;
  item.Id = w.Id;
  item.Title = w.Title.value_or("");
  item.Content = w.Content.value_or("");
  item.Summary = w.Summary.value_or("");
  item.Tags = w.Tags.value_or(std::vector<std::string>{});
  item.People = w.People.value_or(std::vector<std::string>{});
  item.EventDate = w.EventDate;
  item.Todo = w.Todo;
  item.FileName = w.FileName;
  item.MimeType = w.MimeType;
  item.Origin = w.Origin;
  item.SourceId = w.SourceId;
  // The name comes from the wire and later names a file in the uploads directory, so it goes
  // through SafePathComponent first. An absent status keeps the default of Item.
  if (w.StoredName) item.StoredName = SafePathComponent(*w.StoredName);
  if (w.Status) item.Status = *w.Status;
  item.CreatedAt = w.CreatedAt.value_or(now);
  // Must be set before the loop below, which falls back on it for marked fields without a time.
  item.UpdatedAt = w.UpdatedAt.value_or(now);
  item.EditedFields =
      Item::NormalizeEditedFields(w.EditedFields.value_or(std::vector<std::string>{}));
  // A field marked without a time (by an older peer) counts as written at the version's last
  // change, the nearest time known.
  for (const std::string& name : item.EditedFields) {
    std::optional<Instant> t;
    if (w.EditedAt)
      if (auto it = w.EditedAt->find(name); it != w.EditedAt->end()) t = it->second;
    item.EditedAt.emplace(name, t.value_or(item.UpdatedAt));
  }
  return item;
}

// Gives nothing when an id or the type is blank, so callers must handle an empty result.
std::optional<RecordRelation> SyncService::ToRelation(const WireRelation& w, Instant now) {
  if (IsBlank(w.RelationId) || IsBlank(w.FromRecordId) || IsBlank(w.ToRecordId) ||
      IsBlank(w.RelationType))
    return std::nullopt;
  RecordRelation r;
  r.RelationId = w.RelationId;
  r.FromRecordId = w.FromRecordId;
  r.ToRecordId = w.ToRecordId;
  r.RelationType = w.RelationType;
  r.ProjectId = w.ProjectId;
  r.EventId = w.EventId;
  r.CreatedAt = w.CreatedAt.value_or(now);
  r.UpdatedAt = w.UpdatedAt ? *w.UpdatedAt : w.CreatedAt.value_or(now);
  // A deletion time counts even when the flag is false. The flag without a time takes now, so the
  // deletion is not lost.
  if (w.DeletedAt)
    r.DeletedAt = w.DeletedAt;
  else if (w.Deleted)
    r.DeletedAt = now;
  return r;
}

// Cuts after max UTF-8 characters, not bytes, so no well-formed character is split. For "aé€" and
// a max of 2, the index moves to 1, then 3, and the first 3 bytes are returned. Text of exactly
// max characters comes back whole.
std::string SyncService::Trim(const std::string& text, std::size_t max) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    if (count == max) return text.substr(0, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3. A stray
    // byte counts as one character, so the loop still advances on malformed text.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    // A sequence cut off at the end of the text would carry the index past it; min stops it there.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return text;
}

// Acts on the event that ends a run and skips the one that starts it. The handler lives in the
// service's own event, so it holds a weak pointer; a shared one would keep the service alive
// through itself.
void AnnounceSyncRuns(const std::shared_ptr<SyncService>& sync) {
  struct LastFailure {
    std::mutex mutex;
    std::string text;
  };
  std::weak_ptr<SyncService> weak = sync;
  auto last_failure = std::make_shared<LastFailure>();
  sync->StateChanged().Add([weak, last_failure] {
    auto service = weak.lock();
    if (!service || service->IsSyncing()) return;
    SyncStatus status = service->Status();
    {
      std::lock_guard lock(last_failure->mutex);
      // A repeated failure is announced once. A run that ends without an error resets the text, so
      // with fail, fail, success, fail and the same message, the first and the fourth are
      // announced.
      if (status.last_error && *status.last_error == last_failure->text) return;
      last_failure->text = status.last_error.value_or("");
    }
    if (status.last_error) {
      AppEvents::RaiseSyncState(SyncState::kFailed, *status.last_error);
      return;
    }
    // A run that moved nothing stays silent, or the periodic loop would announce itself at each
    // interval.
    if (status.pushed == 0 && status.pulled == 0) return;
    AppEvents::RaiseSyncState(SyncState::kDone, std::to_string(status.pushed) + " sent, " +
                                                    std::to_string(status.pulled) + " received");
  });
}

}  // namespace engram
