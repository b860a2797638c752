/*
 * Holds the process-wide slots through which App hands out services, settings and callbacks. The
 * slots live in one Registry, created on first use and guarded by a single mutex. A setter moves
 * its argument into a slot under that mutex; a getter copies the slot out under it, so the caller
 * works on its copy with the mutex already released. Replacing a slot does not affect copies
 * handed out earlier.
 */
#include "settings/app.h"

#include <mutex>

#include "settings/app_config.h"
#include "util/log.h"

namespace engram {
namespace {

struct Registry {
  std::mutex mutex;
  std::string data_dir;
  std::shared_ptr<AppConfig> config;
  std::shared_ptr<MemoryService> memory;
  std::shared_ptr<SearchService> search;
  std::shared_ptr<SearchCacheInvalidator> search_cache;
  std::shared_ptr<LocalApi> api;
  std::shared_ptr<SyncService> sync;
  std::shared_ptr<SyncRequester> sync_requests;
  std::shared_ptr<ReminderService> reminder;
  std::shared_ptr<ReminderTicker> reminder_ticks;
  PresentReminderFn present_reminder;
  ShowWindowFn show_window;
  std::shared_ptr<RecordingControl> recording;
};

Registry& R() {
  static Registry* r = new Registry();  // outlives every pool thread at exit
  return *r;
}

// The return value is copied before the lock guard is destroyed, so no reader sees a half-written
// slot. For a shared_ptr slot the copy also keeps the object alive if the slot is replaced or
// reset meanwhile.
template <typename T>
T Get(T Registry::*member) {
  std::lock_guard lock(R().mutex);
  return R().*member;
}

}  // namespace

std::string App::DataDir() { return Get(&Registry::data_dir); }
void App::SetDataDir(std::string dir) {
  std::lock_guard lock(R().mutex);
  R().data_dir = std::move(dir);
}

std::shared_ptr<AppConfig> App::Config() {
  std::lock_guard lock(R().mutex);
  // Checking and creating under one lock gives simultaneous first callers the same default object.
  // A caller that took it before SetConfig keeps that object and does not see the published one.
  if (!R().config) R().config = std::make_shared<AppConfig>();
  return R().config;
}
void App::SetConfig(std::shared_ptr<AppConfig> config) {
  std::lock_guard lock(R().mutex);
  R().config = std::move(config);
}

std::shared_ptr<MemoryService> App::Memory() { return Get(&Registry::memory); }
void App::SetMemory(std::shared_ptr<MemoryService> s) {
  std::lock_guard lock(R().mutex);
  R().memory = std::move(s);
}
std::shared_ptr<SearchService> App::Search() { return Get(&Registry::search); }
void App::SetSearch(std::shared_ptr<SearchService> s,
                    std::shared_ptr<SearchCacheInvalidator> cache) {
  // Both slots change under one lock; filled separately, a reader could find the service in place
  // and its invalidator still null.
  std::lock_guard lock(R().mutex);
  R().search = std::move(s);
  R().search_cache = std::move(cache);
}
std::shared_ptr<LocalApi> App::Api() { return Get(&Registry::api); }
void App::SetApi(std::shared_ptr<LocalApi> s) {
  std::lock_guard lock(R().mutex);
  R().api = std::move(s);
}
std::shared_ptr<SyncService> App::Sync() { return Get(&Registry::sync); }
void App::SetSync(std::shared_ptr<SyncService> s, std::shared_ptr<SyncRequester> requests) {
  std::lock_guard lock(R().mutex);
  R().sync = std::move(s);
  R().sync_requests = std::move(requests);
}
std::shared_ptr<ReminderService> App::Reminder() { return Get(&Registry::reminder); }
void App::SetReminder(std::shared_ptr<ReminderService> s, std::shared_ptr<ReminderTicker> ticks) {
  std::lock_guard lock(R().mutex);
  R().reminder = std::move(s);
  R().reminder_ticks = std::move(ticks);
}
// Yields an empty function until one is set. Calling an empty std::function throws, so test it
// first.
PresentReminderFn App::PresentReminder() { return Get(&Registry::present_reminder); }
void App::SetPresentReminder(PresentReminderFn fn) {
  std::lock_guard lock(R().mutex);
  R().present_reminder = std::move(fn);
}

ShowWindowFn App::ShowWindow() { return Get(&Registry::show_window); }
void App::SetShowWindow(ShowWindowFn fn) {
  std::lock_guard lock(R().mutex);
  R().show_window = std::move(fn);
}

std::shared_ptr<RecordingControl> App::Recording() { return Get(&Registry::recording); }
void App::SetRecording(std::shared_ptr<RecordingControl> recording) {
  std::lock_guard lock(R().mutex);
  R().recording = std::move(recording);
}

std::shared_ptr<SyncRequester> App::SyncRequests() { return Get(&Registry::sync_requests); }
std::shared_ptr<ReminderTicker> App::ReminderTicks() { return Get(&Registry::reminder_ticks); }
std::shared_ptr<SearchCacheInvalidator> App::SearchCache() { return Get(&Registry::search_cache); }

void App::ResetForTesting() {
  // The mutex is not recursive and stays held while the slots let go, so an object whose last
  // reference is dropped here must not call App from its destructor.
  std::lock_guard lock(R().mutex);
  Registry& r = R();
  r.data_dir.clear();
  r.config.reset();
  r.memory.reset();
  r.search.reset();
  r.search_cache.reset();
  r.api.reset();
  r.sync.reset();
  r.sync_requests.reset();
  r.reminder.reset();
  r.reminder_ticks.reset();
  r.present_reminder = nullptr;
  r.show_window = nullptr;
  r.recording.reset();
  SetLogPath({});
}

}  // namespace engram
