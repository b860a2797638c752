#pragma once
// The registry of running services and the application log. Start-up fills the slots, each
// once; readers on any thread see either nothing (or the default) or the complete service.
// Lower layers reach higher ones only through the narrow seams below.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engram {

class AppConfig;
class MemoryService;
class SearchService;
class LocalApi;
class SyncService;
class ReminderService;
struct ReminderGroup;
class RecordingControl;

// What capture, processing, edits and deletions ask of sync.
class SyncRequester {
 public:
  virtual ~SyncRequester() = default;
  virtual void RequestSync(int delay_ms) = 0;
};

// What processing asks of reminders.
class ReminderTicker {
 public:
  virtual ~ReminderTicker() = default;
  virtual void TickSoon(int delay_ms) = 0;
};

// What every write asks of search.
class SearchCacheInvalidator {
 public:
  virtual ~SearchCacheInvalidator() = default;
  virtual void InvalidateCache() = 0;
};

using PresentReminderFn = std::function<void(ReminderService&, const std::vector<ReminderGroup>&)>;
// What an answer to a notification asks of the window: come forward and, given a record id
// (not empty), show that record. Callable from any thread.
using ShowWindowFn = std::function<void(const std::string& record_id)>;

class App {
 public:
  static std::string DataDir();
  static void SetDataDir(std::string dir);

  // The settings of the process: a default object until start-up publishes the loaded one.
  static std::shared_ptr<AppConfig> Config();
  static void SetConfig(std::shared_ptr<AppConfig> config);

  static std::shared_ptr<MemoryService> Memory();
  static void SetMemory(std::shared_ptr<MemoryService> s);
  static std::shared_ptr<SearchService> Search();
  static void SetSearch(std::shared_ptr<SearchService> s,
                        std::shared_ptr<SearchCacheInvalidator> cache);
  static std::shared_ptr<LocalApi> Api();
  static void SetApi(std::shared_ptr<LocalApi> s);
  static std::shared_ptr<SyncService> Sync();
  static void SetSync(std::shared_ptr<SyncService> s, std::shared_ptr<SyncRequester> requests);
  static std::shared_ptr<ReminderService> Reminder();
  static void SetReminder(std::shared_ptr<ReminderService> s,
                          std::shared_ptr<ReminderTicker> ticks);
  static PresentReminderFn PresentReminder();
  static void SetPresentReminder(PresentReminderFn fn);
  // Set by the window once it exists; null without one (headless, in a browser).
  static ShowWindowFn ShowWindow();
  static void SetShowWindow(ShowWindowFn fn);
  // Meeting recording, for the page's routes and the window's bridge
  // (settings/recording_control.h).
  static std::shared_ptr<RecordingControl> Recording();
  static void SetRecording(std::shared_ptr<RecordingControl> recording);

  // The seams for lower layers; null until the service exists.
  static std::shared_ptr<SyncRequester> SyncRequests();
  static std::shared_ptr<ReminderTicker> ReminderTicks();
  static std::shared_ptr<SearchCacheInvalidator> SearchCache();

  // Empties every slot and the log path; for tests.
  static void ResetForTesting();
};

}  // namespace engram
