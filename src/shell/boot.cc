#include "shell/boot.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "accounts/auth_service.h"
#include "accounts/keychain.h"
#include "accounts/server_info_watch.h"
#include "ai/ai_service.h"
#include "meeting/meeting_backlog.h"
#include "meeting/recording_host.h"
#include "memory/collector_service.h"
#include "memory/memory_service.h"
#include "memory/message_sources.h"
#include "platform/audio_capture.h"
#include "platform/background_tasks.h"
#include "platform/external_opener.h"
#include "platform/notification_center.h"
#include "platform/secret_store.h"
#include "reminders/reminder_notifications.h"
#include "reminders/reminder_service.h"
#include "search/search_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "shell/instance_lock.h"
#include "shell/leftovers.h"
#include "shell/lifecycle.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "sync/sync_api_port.h"
#include "sync/sync_service.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/memory_trim.h"
#include "util/process_end.h"
#include "util/text.h"
#include "util/timers.h"
#include "vectors/vector_store.h"
#include "web/local_api.h"
#include "web/web_server.h"

namespace engram {
namespace {

struct BootState {
  std::mutex run_lock;
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};  // the process ends: start-up goes no further
  std::mutex text_lock;               // guards the two texts below
  std::string last_error;
  std::string origin;
  std::string page_url;
  std::shared_ptr<WebServer> server;
  std::shared_ptr<LocalApi> api;
  std::string data_dir;
  SubscriptionId session_subscription = 0;
  SubscriptionId recording_subscription = 0;
  std::shared_ptr<InstanceLock> instance;        // held for the life of the process
  std::shared_ptr<CollectorService> collector;   // under text_lock
  std::shared_ptr<ServerInfoWatch> server_info;  // under text_lock
  TimerHandle memory_trim;                       // under run_lock
};

BootState& S() {
  static BootState* s = new BootState();  // pool threads may still read it at exit
  return *s;
}

// Thrown between start-up's steps once the process ends.
struct StartUpStopped : std::runtime_error {
  StartUpStopped() : std::runtime_error("the app is stopping") {}
};

void StopIfEnding() {
  if (S().stopping.load()) throw StartUpStopped();
}

std::string UserText(const std::optional<std::string>& id) {
  return id && !id->empty() ? *id : Boot::kNoUserPlaceholder;
}

// A failure's message without the JSON library's "[json.exception.kind.N] " tag, saying what a
// parse error means.
std::string PlainText(const std::exception& e) {
  std::string text = e.what();
  if (dynamic_cast<const Json::exception*>(&e)) {
    auto close = text.find("] ");
    if (text.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      text.erase(0, close + 2);
    if (dynamic_cast<const Json::parse_error*>(&e) && text.rfind("parse error", 0) == 0) {
      text.replace(0, 11, "it is not valid JSON");
    }
  }
  return text;
}

// Runs a start-up step that reads one file of the data folder; its failure names the file and
// what the person can do.
template <typename Step>
void WithFile(const char* what, const std::string& path, const char* advice, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(what) + " " + path +
                             " could not be loaded: " + PlainText(e) + ". " + advice);
  }
}

// ---- The steps of the start-up sequence, in the order Boot::RunCore takes them ----

// Creates the data folder and locks it for this process, before anything in it is opened: a
// second process on it would overwrite files that this one holds in memory. A run after a
// failed one keeps the lock it already holds.
std::shared_ptr<InstanceLock> LockDataFolder(const std::string& data_dir) {
  EnsurePrivateDirectory(data_dir);
  std::shared_ptr<InstanceLock> instance;
  {
    std::lock_guard t(S().text_lock);
    instance = S().instance;
  }
  if (!instance || instance->DataDir() != std::filesystem::path(data_dir)) {
    instance = InstanceLock::Acquire(data_dir);
    std::lock_guard t(S().text_lock);
    S().instance = instance;
  }
  return instance;
}

void StartLog(const std::string& data_dir, const BootOptions& options) {
  App::SetDataDir(data_dir);
  S().data_dir = data_dir;
  SetLogPath((std::filesystem::path(data_dir) / kLogFileName).string());
  LogInfo("Starting, pid " + std::to_string(::getpid()) + ", data folder " + data_dir);
  LogInfo(std::string("Mode: ") + (options.headless ? "headless" : "desktop"));
  const char* home = std::getenv("HOME");
  LogInfo(std::string("Home folder: ") + (home ? home : ""));
}

// The device key's holders come before the settings, whose secrets it unseals.
void InstallPlatformServices(bool headless) {
  Keychain::SetStore(SecretStore::Create(headless));
  Keychain::InstallKeyHooks();
  ExternalOpener::SetCurrent(ExternalOpener::Create(headless));
  NotificationCenter::SetCurrent(NotificationCenter::Create(headless));
  AudioCapture::SetCurrent(AudioCapture::Create(headless));
}

std::shared_ptr<AppConfig> LoadSettings(const std::string& data_dir) {
  std::shared_ptr<AppConfig> config;
  WithFile("the settings file", (std::filesystem::path(data_dir) / AppConfig::kFileName).string(),
           "Fix the file, or move it away to start afresh with the default settings.",
           [&] { config = AppConfig::Load(data_dir); });
  App::SetConfig(config);
  // Passwords and the session token go to these addresses: never unencrypted to another
  // machine unless the settings file says so.
  if (auto problem = config->Snapshot()->PlainHttpProblem()) throw std::runtime_error(*problem);
  auto s = config->Snapshot();
  LogInfo(std::string("AI enabled: ") + (s->AiEnabled() ? "yes" : "no") + ", account server " +
          s->AuthServerUrl);
  return config;
}

// What a burst of work (a vector file read, captures, edits, a backfill) freed goes back to
// the system once the process is quiet again, the idle connections' page caches with it.
void GiveMemoryBackWhenQuiet() {
  S().memory_trim.Cancel();
  QuietTrimOptions options;
  options.release = [] { Db::ReleaseIdleMemory(); };
  S().memory_trim = TrimMemoryWhenQuiet(TimerService::Shared(), std::move(options));
}

void OpenDatabase(const std::string& data_dir) {
  WithFile(
      "the database", (std::filesystem::path(data_dir) / Db::kFileName).string(),
      "It holds your records: keep a copy of it. To start afresh, move it away (with its -wal and "
      "-shm files); to go back to an earlier state, put one of its .bak copies in its place.",
      [&] { Db::Initialize(data_dir); });
  LogInfo("Database ready: " + Db::DbPath());
}

void StartAccounts(const std::string& data_dir, const AppConfig& config) {
  AuthService::Initialize(data_dir);
  AiService::SetProxyTokenProviderIfUnset([] { return AuthService::SyncToken(); });
  {
    auto s = config.Snapshot();
    AuthService::ConfigureEmail(s->EffectiveResendApiKey(), s->ResendFrom);
  }
  AuthService::ClaimLegacyItems();
  AuthService::MigrateVectorWorkspace(data_dir);
  LogInfo("Current user: " + UserText(AuthService::CurrentUserId()));
}

std::shared_ptr<MemoryService> StartMemory(const std::string& data_dir,
                                           const std::shared_ptr<AppConfig>& config) {
  MemoryServiceOptions memory_options;
  memory_options.current_user = [] { return AuthService::CurrentUserId(); };
  auto memory = std::make_shared<MemoryService>(data_dir, config, memory_options);
  App::SetMemory(memory);
  memory->Repo().SetScopeUserId(AuthService::CurrentUserId());
  // The current user's vectors are read in the background, so no first question waits for them.
  try {
    memory->Vectors().PreloadAsync(memory->WorkspaceId());
  } catch (const std::exception& e) {
    LogInfo(std::string("Vector preload not started: ") + e.what());
  }
  return memory;
}

// Whether AI runs through the account server depends on what the server offers; records made
// while there was no AI are embedded as soon as there is.
std::shared_ptr<ServerInfoWatch> WatchServerInfo(const std::shared_ptr<MemoryService>& memory) {
  std::weak_ptr<MemoryService> weak_memory = memory;
  auto server_info = ServerInfoWatch::Create(memory->AiPtr(), [weak_memory] {
    if (auto m = weak_memory.lock()) m->AiAvailabilityChanged();
  });
  {
    std::lock_guard t(S().text_lock);
    S().server_info = server_info;
  }
  // The server that had AI may have lost it: its proxy's 503 makes the app ask again.
  std::weak_ptr<ServerInfoWatch> weak_server_info = server_info;
  memory->Ai().SetProxyUnavailableHandler([weak_server_info] {
    if (auto watch = weak_server_info.lock()) watch->CheckSoon();
  });
  server_info->CheckSoon();
  return server_info;
}

// A change of the signed-in user re-scopes the records and the sync bookkeeping first.
void FollowSessionChanges(std::weak_ptr<MemoryService> weak_memory,
                          std::shared_ptr<ServerInfoWatch> server_info) {
  S().session_subscription = AuthService::AddSessionChanged([weak_memory, server_info] {
    auto user = AuthService::CurrentUserId();
    if (auto m = weak_memory.lock()) {
      m->Repo().SetScopeUserId(user);
      m->Sync().SetScopeUserId(user);
      // A sign-in brings the token the AI proxy needs.
      m->AiAvailabilityChanged();
      // Processing that a sign-out cut off goes on now that its account is back.
      m->ResumeProcessing();
    }
    server_info->CheckSoon();
    LogInfo("Session changed, current user: " + UserText(user));
    // Sync follows the account: the old one's loop, pending request and run in flight end; a
    // new one that can sync starts.
    if (auto sync = App::Sync()) {
      sync->CancelAll();
      if (sync->Enabled()) {
        sync->Start();
        sync->RequestSync(1200);
      }
    }
  });
}

std::shared_ptr<SearchService> StartSearch(const MemoryService& memory) {
  auto search =
      std::make_shared<SearchService>(memory.RepoPtr(), memory.VectorsPtr(), memory.AiPtr());
  App::SetSearch(search, search);
  LogInfo("Search ready");
  return search;
}

// The local API behind the web server; from here on the page can be loaded, and a second
// start finds it.
std::shared_ptr<LocalApi> StartWebServer(int port, const std::shared_ptr<MemoryService>& memory,
                                         const std::shared_ptr<SearchService>& search,
                                         InstanceLock& instance) {
  auto api = std::make_shared<LocalApi>(memory, search, memory->RepoPtr());
  App::SetApi(api);
  WebServer::Options server_options;
  // The gate answers from the request head: a refused request's body is never read.
  server_options.head_check = [api](const HttpRequest& head) { return api->CheckHead(head); };
  auto server = std::make_shared<WebServer>(
      port, [api](const HttpRequest& request) { return api->HandleAsync(request); },
      server_options);
  api->SetOrigin(server->Origin());
  {
    std::lock_guard t(S().text_lock);
    S().server = server;
    S().api = api;
    S().origin = server->Origin();
    S().page_url = server->Origin() + "?token=" + api->LocalToken();
  }
  instance.PublishPageUrl(Boot::PageUrl());
  LogInfo("Listening on " + server->Origin());
  return api;
}

// Sync exists on every launch (its status is always readable) but runs only for an account
// that can sync and when the settings allow it.
void StartSync(const std::shared_ptr<MemoryService>& memory, const AppConfig& config,
               LocalApi& api) {
  auto sync = std::make_shared<SyncService>(memory);
  auto s = config.Snapshot();
  sync->SetIntervalMinutes(std::max(1, s->SyncIntervalMinutes));
  App::SetSync(sync, sync);
  api.SetSync(std::make_shared<SyncApiPort>(sync));
  AnnounceSyncRuns(sync);
  LogInfo(std::string("Sync ") + (sync->Enabled() ? "enabled" : "not enabled") + ", every " +
          std::to_string(sync->IntervalMinutes()) + " minute(s)");
  if (s->SyncEnabled && sync->Enabled()) {
    sync->Start();
    sync->RequestSync(2000);
  }
}

struct Reminders {
  std::shared_ptr<ReminderService> service;
  std::shared_ptr<ReminderNotifications> notifications;
};

// The reminder service and its routes exist on every launch. How due reminders are shown is
// subscribed here, before ArmReminders, so the first run already has its handler.
Reminders StartReminders(const std::shared_ptr<MemoryService>& memory, LocalApi& api) {
  auto reminders = std::make_shared<ReminderService>(memory);
  App::SetReminder(reminders, reminders);
  auto notifications = std::make_shared<ReminderNotifications>(NotificationCenter::Current());
  ShellLifecycle::SetNotifications(notifications);
  notifications->Bootstrap();
  ShellLifecycle::WireReminders(*reminders, api.DueReminderNotices());
  api.SetReminders(reminders);
  std::weak_ptr<ReminderService> weak_reminders = reminders;
  api.SetReminderSettings([weak_reminders](bool enabled, int minutes) {
    if (auto r = weak_reminders.lock()) r->Configure(enabled, minutes);
  });
  return Reminders{reminders, notifications};
}

// Arms the reminder timer when reminders are on.
void ArmReminders(const Reminders& reminders, const AppConfig& config) {
  {
    auto s = config.Snapshot();
    reminders.service->Configure(s->ReminderEnabled, s->ReminderIntervalMinutes);
  }
  reminders.notifications->Start();
}

// The window reports focus and hiding; headless, a periodic timer stands for the system's
// background refresh.
void FollowWindowAndBackground() {
  AppLifecycle::Shared().SetHandlers(
      {ShellLifecycle::OnForeground, ShellLifecycle::OnBackground, ShellLifecycle::OnBackground});
  ShellLifecycle::RegisterBackgroundRefresh();
  if (auto headless = std::dynamic_pointer_cast<HeadlessBackgroundTaskScheduler>(
          BackgroundTaskScheduler::Current()))
    headless->Start();
}

// Meeting recording: one host for the process. The page in a browser follows it through the
// meeting routes; a window subscribes to its pushed state (settings/recording_control.h).
void StartRecordingHost() {
  auto host = RecordingHost::Process();
  App::SetRecording(host);
  // A meeting the last process never stopped becomes a note (the page says so), and audio
  // kept for notes is transcribed again; both in the background.
  Executor::Shared().Post([host] {
    try {
      host->RecoverLeftovers();
      MeetingBacklog::Process()->Resume();
    } catch (const std::exception& e) {
      LogInfo(std::string("Meeting recovery failed: ") + e.what());
    }
  });
  // A recording belongs to the account that started it: another account (or nobody) ends it,
  // and its note goes to its own account.
  S().recording_subscription = AuthService::AddSessionChanged([] {
    if (auto recording = App::Recording()) recording->AccountChanged(AuthService::CurrentUserId());
  });
}

// Messages dropped into the folders of the settings become records, collected on a timer
// while automatic collection is on.
void StartCollector(const std::shared_ptr<MemoryService>& memory, const Settings& s) {
  auto collector = std::make_shared<CollectorService>(memory);
  collector->Log().Add([](const std::string& line) { LogInfo("[Collector] " + line); });
  std::vector<std::shared_ptr<IMessageSource>> sources;
  if (!IsBlank(s.MeetingFolder)) {
    sources.push_back(std::make_shared<LocalFileMeetingSource>(
        Trim(s.MeetingFolder), s.MeetingPattern, s.MeetingRecursive));
  }
  if (!IsBlank(s.SmsFolder)) {
    sources.push_back(
        std::make_shared<LocalFileQueueSmsSource>(Trim(s.SmsFolder), s.SmsDeleteAfterProcess));
  }
  const bool collect = s.AutoCollect && !sources.empty();
  collector->SetSources(std::move(sources));
  if (collect) collector->Start(s.CollectIntervalMinutes);
  {
    std::lock_guard t(S().text_lock);
    S().collector = collector;
  }
  LogInfo(collect ? "Collecting messages every " +
                        std::to_string(std::max(1, s.CollectIntervalMinutes)) + " minute(s)"
                  : std::string("Message collection off"));
}

// The sidecar starts when the page first runs a task; here only what there is to start.
void LogSidecar(const Settings& s) {
  if (auto bundled = LocalApi::FindBundledKadrix()) {
    LogInfo("Sidecar: " + *bundled);
  } else if (!IsBlank(s.KadrixSidecarPath)) {
    LogInfo("Sidecar: " + Trim(s.KadrixSidecarPath) + (s.KadrixEnabled ? "" : " (turned off)"));
  } else {
    LogInfo("Sidecar: none installed (Engram ships without one)");
  }
}

}  // namespace

std::string Boot::DefaultDataDir() {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg && !IsBlank(xdg) && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return (base / kDataFolderName).string();
}

void Boot::Start(BootOptions options) {
  Executor::Shared().Post([options = std::move(options)] { Run(options); });
}

void Boot::Run(const BootOptions& options) {
  std::lock_guard lock(S().run_lock);
  try {
    RunCore(options);
  } catch (const StartUpStopped&) {
    LogInfo("Start-up ended: the app is stopping");
  } catch (const DataFolderInUse& e) {
    // Not logged: the log file is the running process's, and the text carries its token.
    std::lock_guard t(S().text_lock);
    S().last_error = std::string("start-up failed: ") + e.what();
  } catch (const std::exception& e) {
    std::string text = std::string("start-up failed: ") + e.what();
    {
      std::lock_guard t(S().text_lock);
      S().last_error = text;
    }
    LogInfo("Start-up failed: " + text);
  } catch (...) {
    {
      std::lock_guard t(S().text_lock);
      S().last_error = "start-up failed: unknown error";
    }
    LogInfo("Start-up failed: unknown error");
  }
}

void Boot::RunCore(const BootOptions& options) {
  if (S().ready.load(std::memory_order_acquire)) return;
  StopIfEnding();

  const std::string data_dir = options.data_dir.empty() ? DefaultDataDir() : options.data_dir;
  std::shared_ptr<InstanceLock> instance = LockDataFolder(data_dir);
  StartLog(data_dir, options);
  InstallPlatformServices(options.headless);
  std::shared_ptr<AppConfig> config = LoadSettings(data_dir);
  OpenDatabase(data_dir);
  StopIfEnding();
  GiveMemoryBackWhenQuiet();
  StartAccounts(data_dir, *config);
  // What a process that died mid-write left behind; nothing writes in the folder yet.
  RemoveLeftovers(data_dir);
  StopIfEnding();

  std::shared_ptr<MemoryService> memory = StartMemory(data_dir, config);
  std::shared_ptr<ServerInfoWatch> server_info = WatchServerInfo(memory);
  FollowSessionChanges(memory, server_info);
  std::shared_ptr<SearchService> search = StartSearch(*memory);
  StopIfEnding();
  std::shared_ptr<LocalApi> api = StartWebServer(options.port, memory, search, *instance);
  // Housekeeping tidies in the background from here on, until the app stops.
  api->StartHousekeeping();
  StartSync(memory, *config, *api);
  StopIfEnding();
  // Once per launch: a session the account server no longer knows ends here (401).
  AuthService::RefreshSessionInBackground();
  const Reminders reminders = StartReminders(memory, *api);
  // Saved AI settings make the app ask the account server again what it offers.
  api->SetAiSettingsSaved([server_info] { server_info->CheckSoon(); });
  ArmReminders(reminders, *config);
  StopIfEnding();
  FollowWindowAndBackground();
  StartRecordingHost();
  StopIfEnding();
  {
    // One reading of the settings for the collector and the sidecar's line.
    auto s = config->Snapshot();
    StartCollector(memory, *s);
    LogSidecar(*s);
  }

  StopIfEnding();
  S().ready.store(true, std::memory_order_release);
  LogInfo("Ready");

  // Finish what an earlier run left undone (captures never processed, records without
  // vectors); the page can load meanwhile.
  memory->StartRecovery();
}

bool Boot::Ready() { return S().ready.load(std::memory_order_acquire); }

std::string Boot::LastError() {
  std::lock_guard t(S().text_lock);
  return S().last_error;
}

std::string Boot::Origin() {
  std::lock_guard t(S().text_lock);
  return S().origin;
}

std::string Boot::PageUrl() {
  std::lock_guard t(S().text_lock);
  return S().page_url;
}

void Boot::SaveSettings() {
  std::string dir = App::DataDir();
  if (dir.empty() || !Ready()) return;
  try {
    App::Config()->Save(dir);
  } catch (const std::exception& e) {
    LogInfo(std::string("Saving the settings failed: ") + e.what());
  }
}

void Boot::WithdrawPageUrl() {
  std::shared_ptr<InstanceLock> instance;
  {
    std::lock_guard t(S().text_lock);
    instance = S().instance;
  }
  if (instance) instance->WithdrawPageUrl();
}

void Boot::StopServices() {
  std::shared_ptr<CollectorService> collector;
  std::shared_ptr<LocalApi> api;
  std::shared_ptr<ServerInfoWatch> server_info;
  {
    std::lock_guard t(S().text_lock);
    collector = S().collector;
    api = S().api;
    server_info = S().server_info;
  }
  try {
    if (server_info) server_info->Stop();
    if (collector) collector->Dispose();
    if (api) api->StopKadrix();
    // A pending housekeeping wait is cancelled and a running pass's AI call ends.
    if (api) api->StopHousekeeping();
  } catch (const std::exception& e) {
    LogInfo(std::string("Stopping the services failed: ") + e.what());
  } catch (...) {
    LogInfo("Stopping the services failed: unknown error");
  }
}

bool Boot::Stop(std::chrono::milliseconds limit) {
  try {
    // A recording still running is stopped and kept before anything else stops.
    if (auto recording = App::Recording()) {
      recording->Shutdown(std::chrono::seconds(20));
      MeetingBacklog::Process()->Shutdown();
    }
    // Start-up stops at its next step; waiting for it here means every service it made is
    // known below.
    S().stopping = true;
    std::lock_guard run(S().run_lock);
    std::shared_ptr<WebServer> server;
    {
      std::lock_guard t(S().text_lock);
      server = S().server;
    }
    if (server) server->Close();
    if (auto memory = App::Memory()) memory->StopBackground();
    // A sync run in flight is cancelled: what it carried goes with the next start's run.
    if (auto sync = App::Sync()) sync->CancelAll();
    if (auto reminders = App::Reminder()) reminders->Dispose();
    S().memory_trim.Cancel();
    SaveSettings();
    StopServices();
  } catch (const std::exception& e) {
    LogInfo(std::string("Stopping failed: ") + e.what());
  } catch (...) {
    LogInfo("Stopping failed: unknown error");
  }
  const bool ended = EndBackgroundWork(limit);
  if (!ended) LogInfo("Stopping: background work still running after the wait; ending anyway");
  WithdrawPageUrl();
  return ended;
}

void Boot::ResetForTesting() {
  std::lock_guard lock(S().run_lock);
  if (S().session_subscription) AuthService::RemoveSessionChanged(S().session_subscription);
  if (S().recording_subscription) AuthService::RemoveSessionChanged(S().recording_subscription);
  std::lock_guard t(S().text_lock);
  S().ready = false;
  S().last_error.clear();
  S().origin.clear();
  S().page_url.clear();
  S().server.reset();
  S().collector.reset();
  if (S().server_info) S().server_info->Stop();
  S().server_info.reset();
  if (S().api) S().api->StopHousekeeping();
  S().api.reset();
  S().session_subscription = 0;
  S().recording_subscription = 0;
  S().instance.reset();
  S().memory_trim.Cancel();
}

}  // namespace engram
