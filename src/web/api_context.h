#pragma once
// What the local API's route areas share: the services the API was built over, the settings,
// the clock, and what start-up sets once the server and the later services exist (the origin,
// the reminder and sync ports, two hooks). Every member may be called from any request thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/relation_repository.h"
#include "util/instant.h"
#include "web/due_notices.h"

namespace engram {

class AppConfig;
class ItemRepository;
class MemoryService;
class ReminderPort;
class SearchService;
class SyncPort;

class ApiContext {
 public:
  // What a saved settings change does to the reminder service (its Configure).
  using ReminderSettingsFn = std::function<void(bool enabled, int interval_minutes)>;

  // config null: App::Config() at each call; clock null: the system clock. origin is the one
  // the page is served from until SetOrigin; throws std::invalid_argument when it has no port.
  ApiContext(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
             std::shared_ptr<ItemRepository> repo, std::shared_ptr<AppConfig> config,
             std::shared_ptr<Clock> clock, const std::string& origin);

  MemoryService& Memory() const { return *memory_; }
  const std::shared_ptr<MemoryService>& MemoryPtr() const { return memory_; }
  SearchService& Search() const { return *search_; }
  // The memory service's item repository; the routes scope everything by it.
  ItemRepository& Repo() const { return *repo_; }
  // The settings the API was given, else App::Config() now (which may be null).
  std::shared_ptr<AppConfig> Config() const;
  Instant Now() const { return clock_->Now(); }
  // A relation repository scoped like the item repository at this moment.
  RelationRepository Relations() const;

  // The origin the page is served from ("http://127.0.0.1:<port>/") and its port, the one port
  // a request's Host may name. SetOrigin throws std::invalid_argument for a text without a port.
  std::string Origin() const;
  int Port() const;
  void SetOrigin(const std::string& origin);

  // The reminder service; null until start-up sets it.
  void SetReminders(std::shared_ptr<ReminderPort> reminders);
  std::shared_ptr<ReminderPort> Reminders() const;
  // LocalApi::kReminderModeAi or kReminderModeRules, by whether the AI service is set up now.
  std::string_view ReminderMode() const;
  void SetReminderSettings(ReminderSettingsFn configure);
  ReminderSettingsFn ReminderSettings() const;
  // Run after every saved settings change; set by start-up.
  void SetAiSettingsSaved(std::function<void()> saved);
  std::function<void()> AiSettingsSaved() const;
  // The sync service; null until start-up sets it.
  void SetSync(std::shared_ptr<SyncPort> sync);
  std::shared_ptr<SyncPort> Sync() const;
  // Due reminders the page shows when no desktop notification can.
  DueNotices& Notices() const { return *notices_; }
  const std::shared_ptr<DueNotices>& NoticesPtr() const { return notices_; }

 private:
  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<SearchService> search_;
  std::shared_ptr<ItemRepository> repo_;
  std::shared_ptr<AppConfig> config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<DueNotices> notices_ = std::make_shared<DueNotices>();

  mutable std::mutex mutex_;  // guards what start-up sets after construction
  std::string origin_;
  int port_ = 0;
  std::shared_ptr<ReminderPort> reminders_;
  ReminderSettingsFn reminder_settings_;
  std::function<void()> ai_settings_saved_;
  std::shared_ptr<SyncPort> sync_;
};

}  // namespace engram
