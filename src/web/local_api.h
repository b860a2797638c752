#pragma once
// The page's JSON API behind the loopback server. HandleAsync is the server's handler: paths
// outside the API prefix are the page's own files (no gate); every API path passes the gate
// (local token header, Host with our port, Origin exactly ours, JSON body, signed-in user; the
// account routes under kAccountPrefix skip the last check) and then the route table. A route
// that fails is logged (method, path, failure type and message) and answered 500; the server
// goes on.
//
// Start-up builds one LocalApi after the memory and search services, starts the WebServer
// with HandleAsync as its handler and CheckHead as its head check, and then calls
// SetOrigin(server.Origin()), which also fixes the origin and port that the gate demands.
// HandleAsync keeps no per-request state and takes no lock: it runs on every connection's pool
// task at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/item.h"
#include "storage/relation_repository.h"
#include "util/instant.h"
#include "util/timers.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web/public_item.h"
#include "web/static_files.h"

namespace engram {

class AppConfig;
class ExternalOpener;
struct Settings;
class ItemRepository;
class MemoryService;
class ReminderPort;
class SearchService;
class SyncStore;
class SyncPort;

class LocalApi {
 public:
  // Paths of the route table. Routing compares the request path without trailing slashes,
  // ordinally and with case.
  static constexpr std::string_view kApiPrefix = "/api/";
  static constexpr std::string_view kAccountPrefix = "/api/auth/";
  // Forwarded to the account server under the same path with the session token.
  static constexpr std::string_view kMailPrefix = "/api/mail/";
  static constexpr std::string_view kHealthPath = "/api/health";
  static constexpr std::string_view kCapturePath = "/api/capture";
  static constexpr std::string_view kRecordListPath = "/api/records";
  static constexpr std::string_view kSearchPath = "/api/search";
  static constexpr std::string_view kTagsPath = "/api/tags";
  static constexpr std::string_view kExportPath = "/api/export";
  static constexpr std::string_view kMergePath = "/api/merge";
  static constexpr std::string_view kRelationsMetaPath = "/api/relations/meta";
  static constexpr std::string_view kRelationPrefix = "/api/relations/";
  // A record's routes; the second prefix is another spelling of the first. kRecordPrefix +
  // id + kAttachmentSuffix is also every record's file address (PublicItem::FileUrl).
  static constexpr std::string_view kRecordPrefix = "/api/records/";
  static constexpr std::string_view kSecondRecordPrefix = "/api/items/";
  static constexpr std::string_view kContextSuffix = "/context";
  static constexpr std::string_view kRelationsSuffix = "/relations";
  static constexpr std::string_view kAttachmentSuffix = "/file";
  // Reminders of the signed-in user: the list, done and snooze.
  static constexpr std::string_view kRemindersPath = "/api/reminders";
  static constexpr std::string_view kReminderDonePath = "/api/reminders/done";
  static constexpr std::string_view kReminderSnoozePath = "/api/reminders/snooze";
  // The list's "mode": who plans reminders now. The AI does while it is set up (its rules step
  // in for what it does not answer); without it, fixed rules do.
  static constexpr std::string_view kReminderModeAi = "ai";
  static constexpr std::string_view kReminderModeRules = "rules";
  static constexpr std::string_view kReminderMissingIdMessage = "Missing id.";
  static constexpr std::string_view kReminderMissingIdsMessage = "Missing ids.";
  static constexpr int kDefaultSnoozeMinutes = 30;
  // Meeting recording (App::Recording): the state the recording pushes, start and stop.
  static constexpr std::string_view kMeetingStatePath = "/api/meeting/state";
  static constexpr std::string_view kMeetingStartPath = "/api/meeting/start";
  static constexpr std::string_view kMeetingStopPath = "/api/meeting/stop";
  static constexpr std::string_view kMeetingUnavailableMessage = "Meeting recording is not available.";
  // Chat over the records and the signed-in user's chat history.
  static constexpr std::string_view kChatPath = "/api/chat";
  static constexpr std::string_view kChatHistoryPath = "/api/chat/history";
  static constexpr std::string_view kChatClearPath = "/api/chat/clear";
  // Verdicts on search results and their summary.
  static constexpr std::string_view kSearchFeedbackPath = "/api/search/feedback";
  static constexpr std::string_view kSearchFeedbackSummaryPath = "/api/search/feedback/summary";
  static constexpr std::string_view kFeedbackGood = "good";
  static constexpr std::string_view kFeedbackWrong = "wrong";
  // Settings, the AI connection test and sync.
  static constexpr std::string_view kSettingsPath = "/api/settings";
  static constexpr std::string_view kAiPingPath = "/api/ai/ping";
  static constexpr std::string_view kSyncStatusPath = "/api/sync/status";
  static constexpr std::string_view kSyncNowPath = "/api/sync/now";
  static constexpr int kMinSyncIntervalMinutes = 1;
  static constexpr int kMaxSyncIntervalMinutes = 1440;
  // A sync loop switched on from the settings runs its first round this much later, as at start-up.
  static constexpr int kSyncStartDelayMs = 2000;
  static constexpr std::string_view kSettingsSaveFailedPrefix = "The settings could not be saved: ";
  // The sync status's reason and sync now's 400 when start-up handed no sync service over.
  static constexpr std::string_view kNoSyncMessage = "Sync is not available.";
  static constexpr std::string_view kSyncNotPossibleMessage =
      "Sync needs an account on an account server: sign in to sync.";
  static constexpr std::string_view kSyncBusyMessage = "A sync is already running.";
  static constexpr std::string_view kSyncFailedMessage = "The sync did not finish.";

  // The computer-use sidecar: its health, a run, its one action, and its run status pages
  // (kKadrixStatusPrefix; the path after kKadrixRoutePrefix is what the sidecar serves).
  static constexpr std::string_view kKadrixHealthPath = "/api/kadrix/health";
  static constexpr std::string_view kKadrixRunPath = "/api/kadrix/run";
  static constexpr std::string_view kKadrixActionPath = "/api/kadrix/stop";
  static constexpr std::string_view kKadrixStatusPrefix = "/api/kadrix/runs/";
  static constexpr std::string_view kKadrixRoutePrefix = "/api/kadrix";
  // The sidecar's AI relay, outside the API and its gate: it takes only the relay token.
  static constexpr std::string_view kKadrixAiRelayPrefix = "/kadrix-ai/";
  static constexpr std::string_view kKadrixDisabledMessage = "The sidecar is turned off in the settings.";
  static constexpr std::string_view kKadrixEndpointMessage =
      "The sidecar endpoint must be http://127.0.0.1:PORT or http://localhost:PORT.";
  static constexpr std::string_view kKadrixUnreachablePrefix = "The sidecar could not be reached: ";
  static constexpr std::string_view kKadrixNotInstalledMessage =
      "No sidecar program is installed (Engram ships without one): set its interpreter and script in the settings.";
  static constexpr std::string_view kKadrixNotStartedMessage = "The sidecar was started but did not answer.";
  static constexpr std::string_view kKadrixPathMessage = "Invalid sidecar path.";
  static constexpr std::string_view kRelayUnavailableMessage =
      "The AI relay needs the AI proxy and a signed-in account.";
  static constexpr std::string_view kRelayMethodMessage = "Method not allowed.";
  static constexpr std::string_view kRelayFailedMessage = "The AI service could not be reached.";

  // Before start-up publishes the bound one.
  static constexpr std::string_view kDefaultOrigin = "http://127.0.0.1:5174/";

  // Messages shared by several routes.
  static constexpr std::string_view kNotFoundMessage = "Not found.";
  static constexpr std::string_view kNotSignedInMessage = "Not signed in.";
  static constexpr std::string_view kInvalidBodyMessage = "Invalid JSON body.";
  static constexpr std::string_view kRecordNotFoundMessage = "Record not found.";

  // health: {"status": kHealthStatus, "ai_enabled": ..., "ai_mode": ..., "ai_off_reason": ...,
  // "speech_to_text": ..., "app": kAppName}.
  static constexpr std::string_view kHealthStatus = "ok";
  // ai_mode: what processing will really use now. Direct: the AI service with the API key;
  // proxy: the account server's AI proxy with the signed-in session; rules: neither, so
  // records get rule-based titles and tags and are found by their text only.
  static constexpr std::string_view kAiModeDirect = "direct";
  static constexpr std::string_view kAiModeProxy = "proxy";
  static constexpr std::string_view kAiModeRules = "rules";
  // ai_off_reason, with rules only (null otherwise): no API key in direct mode, nobody signed in
  // for the proxy, or an account server whose proxy offers no AI.
  static constexpr std::string_view kAiOffNoKey = "no_key";
  static constexpr std::string_view kAiOffSignedOut = "signed_out";
  static constexpr std::string_view kAiOffServerWithoutAi = "server_without_ai";
  static constexpr std::string_view kAppName = "engram";

  // Review, written report, greeting, proactive message.
  static constexpr std::string_view kDigestPath = "/api/review/digest";
  static constexpr std::string_view kReviewTodoPath = "/api/review/todo";
  static constexpr std::string_view kReviewReportPath = "/api/review/report";
  static constexpr std::string_view kGreetingPath = "/api/greeting";
  static constexpr std::string_view kProactivePath = "/api/proactive";
  static constexpr int kReviewDays = 7;
  // The origin of saved review reports: the digest lists them, the proactive message and
  // housekeeping leave them alone.
  static constexpr const char* kReportOrigin = "weekly_review";
  static constexpr const char* kReportTag = "review";
  // The review to-do route's body keys and actions (done and snooze are the reminder texts).
  static constexpr std::string_view kReviewActionKey = "action";
  static constexpr std::string_view kReviewRatingKey = "rating";
  static constexpr std::string_view kReviewRateAction = "rate";
  static constexpr std::string_view kUnknownActionMessage = "Unknown action: ";
  // What Trim0 appends to a cut text (and the report's summary to a cut report).
  static constexpr const char* kEllipsis = "...";

  // Waits of the housekeeping loop: schedules fn after delay and gives its handle, which
  // stopping cancels. Tests pass one that runs the callbacks when told.
  using HousekeepingScheduler =
      std::function<TimerHandle(std::chrono::milliseconds delay, std::function<void()> fn)>;

  // Time limits of the sidecar and its relay; the defaults are the real values.
  struct KadrixTimes {
    std::chrono::milliseconds exchange_timeout = std::chrono::seconds(20);
    // Each health check; a sidecar that accepts and never answers holds nobody for long.
    std::chrono::milliseconds health_timeout = std::chrono::seconds(2);
    // A start waits for health: this many attempts, each after this pause.
    int health_attempts = 30;
    std::chrono::milliseconds health_interval = std::chrono::milliseconds(500);
    std::chrono::milliseconds relay_timeout = std::chrono::seconds(300);
  };

  struct Options {
    // "Now" of the review, the report, the proactive message and housekeeping; null: the
    // system clock.
    std::shared_ptr<Clock> clock;
    // Housekeeping: a first pass after the first delay, then one every period; null
    // scheduler: the shared timer service.
    std::chrono::milliseconds housekeeping_first_delay = std::chrono::minutes(3);
    std::chrono::milliseconds housekeeping_period = std::chrono::hours(6);
    HousekeepingScheduler housekeeping_scheduler;
    // Bounds of one AI call of a tidy pass and of a proactive message.
    std::chrono::milliseconds tidy_ai_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds proactive_ai_timeout = std::chrono::seconds(20);
    // Settings read by the health route and the account-server routes; null: App::Config()
    // at each call.
    std::shared_ptr<AppConfig> config;
    // The page's files; nothing: the page packed into the binary.
    std::optional<StaticFiles> static_files;
    // Opens the link of the account server's link route; null: ExternalOpener::Current().
    std::shared_ptr<ExternalOpener> opener;
    // Per request to the account server: the pass-through routes and the mail proxy.
    std::chrono::milliseconds account_server_timeout = std::chrono::seconds(60);
    KadrixTimes kadrix;
  };

  // repo is the memory service's item repository; the routes scope everything by it.
  LocalApi(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
           std::shared_ptr<ItemRepository> repo, Options options);
  LocalApi(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
           std::shared_ptr<ItemRepository> repo)
      : LocalApi(std::move(memory), std::move(search), std::move(repo), Options()) {}
  ~LocalApi();
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // The WebServer handler. Never throws.
  HttpResponse HandleAsync(const HttpRequest& request) const;
  // The WebServer head check: what HandleAsync would refuse from the request head alone (the
  // gate of an API path, the relay's checks, a static path's method), answered before any of
  // the body is read; nothing when the body may follow. HandleAsync runs the same checks again.
  std::optional<HttpResponse> CheckHead(const HttpRequest& head) const;

  // 64 lower-case hex characters from 32 random bytes, made once per object.
  const std::string& LocalToken() const { return local_token_; }
  // The origin the page is served from: kDefaultOrigin until start-up sets the server's.
  std::string Origin() const;
  // Sets the origin ("http://127.0.0.1:<port>/") and with it the one port a request's Host
  // may name. Throws std::invalid_argument when the text carries no port.
  void SetOrigin(const std::string& origin);
  int Port() const { return port_.load(); }

  // A relation repository scoped like the item repository at this moment.
  RelationRepository Relations() const;

  // The reminder service, set by start-up once it exists; until then the reminder routes
  // answer as if reminders were off.
  void SetReminders(std::shared_ptr<ReminderPort> reminders);
  std::shared_ptr<ReminderPort> ReminderSource() const;
  // kReminderModeAi or kReminderModeRules, by whether the AI service is set up now.
  std::string_view ReminderMode() const;

  // ---- Sidecar and its AI relay ----
  // One exchange with the sidecar at the settings' endpoint (its status and body come back
  // as they are; 400 when it is off or the endpoint is not on this machine, 502 when the
  // exchange fails). body may be null; timeout defaults to the exchange time-out.
  HttpResponse KadrixProxyAsync(const std::string& method, const std::string& path, const nlohmann::ordered_json* body,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The health route: never starts the sidecar.
  HttpResponse KadrixHealthAsync() const;
  // The run route: makes sure a sidecar answers, then posts the page's task with the
  // settings' provider and model filled in.
  HttpResponse KadrixRunAsync(const HttpRequest& request) const;
  // True when a sidecar answers, or when there is nothing to start (off, or no automatic
  // start). Otherwise starts one (one start at a time) and waits for its health; a sidecar
  // that never gets healthy is killed with its children. Throws std::system_error when the
  // program cannot be launched.
  bool EnsureKadrixAsync() const;
  // A sidecar program shipped beside the executable, or nothing (Engram ships none).
  static std::optional<std::string> FindBundledKadrix();
  // The relay: a loopback Host and the relay token, then the request goes to the AI proxy
  // with the session token and its answer comes back byte for byte.
  HttpResponse KadrixAiRelayAsync(const HttpRequest& request) const;
  // The relay's bearer token, made once per object; never the local token.
  const std::string& RelayToken() const;
  // Kills the sidecar this object started, with its children, and ends a start's wait. Called
  // when the app stops; the destructor does the same.
  void StopKadrix() const;

  // ---- Review and digest ----
  struct OpenTodo {
    std::string Id;
    std::string Title;
    std::string Todo;
    std::string Category;
    bool Habit = false;
  };
  struct DoneTodo {
    std::string Id;
    std::string Text;
    Instant DoneAt = ZeroInstant();
    std::optional<std::string> How;
  };
  struct ReviewData {
    int Count = 0;  // records of the period
    int Chars = 0;  // UTF-16 units of their contents
    std::vector<PublicItem> Items;
    std::vector<OpenTodo> Open;
    std::vector<DoneTodo> Done;
    std::string MoodLabel;
    std::string MoodNote;
    std::string Summary;
  };
  struct Mood {
    std::string Label;
    std::string Note;
  };
  // The figures of the review's period: today and the six local calendar days before it, up
  // to now. Saved reports are not part of them. Throws when the records cannot be read.
  ReviewData BuildReview() const;
  // The mood of a text by its keywords (exact, case-sensitive).
  static Mood ComputeMood(std::string_view text);
  // Non-overlapping occurrences of word in text, scanning from the left; 0 for empty ones.
  static int CountOccurrences(std::string_view text, std::string_view word);
  // The report about the figures: the AI's text when it writes more than 20 characters, else
  // a fixed template over the same figures. Never throws for an AI failure.
  std::string BuildReportTextAsync(const ReviewData& data) const;
  // Stores the report as the one record of today's period (replacing an earlier one of the
  // same period). Nothing for a blank text or when storing fails (logged).
  std::optional<Item> SaveReport(const std::string& text) const;
  // Line breaks made the one separator, trimmed, cut to max_length UTF-16 units plus
  // kEllipsis when longer.
  static std::string Trim0(std::optional<std::string_view> text, std::size_t max_length);

  // ---- Housekeeping ----
  // Starts the loop (once; later calls do nothing): a pass after the first delay, then one
  // every period, each tidying only while AutoTidy is on.
  void StartHousekeeping();
  // Ends the loop: no further pass starts, a pending wait is cancelled and a running pass's
  // AI call is cancelled; returns when no pass runs. Idempotent; also run by the destructor.
  void StopHousekeeping();
  // One tidy pass; its reply is the pass's status report.
  HttpResponse TidyAsync() const;

  // Chat history rows. The id: the first 32 hex characters of SHA-256 over a fixed prefix and
  // the trimmed text, for an answer also the trimmed question, so a repeated message or the
  // same answer to the same question is stored once, on every device.
  static std::string ChatRowId(std::string_view role, std::string_view content,
                               const std::optional<std::string>& question);
  // Stores one row at `time` unless the content is blank; true when a row was added.
  static bool SaveChatMessage(const SyncStore& store, const std::string& content, const std::string& role,
                              const std::optional<std::string>& question, Instant time);
  // The cheap test for a chat message worth a background capture decision: 4 to 300
  // characters once trimmed, holding one of a few task words.
  static bool LooksLikeTask(std::string_view text);
  // Asks the AI whether the text should become a note and stores it when the answer says so
  // with the JSON value true and a non-blank content. Never throws: failures are logged.
  static void FallbackCaptureAsync(MemoryService& memory, const std::string& text);
  // Waits until no background capture started by a chat request runs; true when in time.
  bool WaitForBackgroundCaptures(std::chrono::milliseconds timeout) const;
  // What a saved settings change does to the reminder service (its Configure); set by start-up
  // beside SetReminders.
  using ReminderSettingsFn = std::function<void(bool enabled, int interval_minutes)>;
  void SetReminderSettings(ReminderSettingsFn configure);
  // Run after every saved settings change, which may change what the AI can do (asks the
  // account server what it offers); set by start-up. The saved change itself also tells the
  // memory service (MemoryService::AiAvailabilityChanged).
  void SetAiSettingsSaved(std::function<void()> saved);

  // The sync service, set by start-up once it exists; until then the sync routes answer that
  // sync is not available.
  void SetSync(std::shared_ptr<SyncPort> sync);
  std::shared_ptr<SyncPort> SyncSource() const;

 private:
  HttpResponse RouteApiAsync(const HttpRequest& request) const;
  // The gate of an API request with this routing path; nothing when it passes.
  std::optional<HttpResponse> ApiGate(const HttpRequest& request, const std::string& path) const;
  // The relay's own checks: a loopback Host with our port, then the relay token.
  std::optional<HttpResponse> RelayGate(const HttpRequest& request) const;
  HttpResponse Health() const;
  std::string_view AiMode(const Settings* settings) const;
  std::optional<std::string_view> AiOffReason() const;
  // Record routes.
  HttpResponse ListItems(const HttpRequest& request) const;
  HttpResponse Tags() const;
  HttpResponse RelationsMeta() const;
  HttpResponse ItemRouteAsync(const HttpRequest& request, std::string_view path) const;
  HttpResponse Patch(const Item& item, const HttpRequest& request) const;
  HttpResponse RecordContext(const std::string& id) const;
  HttpResponse AddRelation(const std::string& id, const HttpRequest& request) const;
  HttpResponse RelationRoute(const HttpRequest& request, std::string_view path) const;
  HttpResponse ServeAttachment(const std::string& id) const;
  // Capture.
  HttpResponse Ingest(const HttpRequest& request) const;
  // Search, export, merge.
  HttpResponse SearchAsync(const HttpRequest& request) const;
  HttpResponse Export() const;
  HttpResponse MergeAsync(const HttpRequest& request) const;
  // Account routes (/api/auth/...), served before anybody is signed in.
  HttpResponse AuthRouteAsync(const HttpRequest& request, std::string_view path, const std::string& method) const;
  HttpResponse SendCodeAsync(const HttpRequest& request) const;
  HttpResponse VerifyCode(const HttpRequest& request) const;
  HttpResponse RegisterEmail(const HttpRequest& request) const;
  HttpResponse Login(const HttpRequest& request) const;
  HttpResponse SavedLogin() const;
  HttpResponse DeleteAccount(const HttpRequest& request) const;
  // The account server's pass-through routes: its status and body come back unchanged.
  HttpResponse NativeProxyAsync(const std::string& method, std::string_view server_path, const std::string& body) const;
  // One exchange with the account server, without any token. Throws when there is no server
  // or the exchange fails; every HTTP status comes back.
  std::pair<int, std::string> NativeCloudAsync(const std::string& method, std::string_view server_path,
                                               const std::string& body) const;
  // Adopts the session of a code sign-in or password-reset reply; throws for a reply that is
  // not JSON or holds a non-text value where text is read.
  static void ApplyNativeSession(const std::string& json);
  // Opens an absolute http or https link outside the app; anything else is logged and dropped.
  void OpenExternal(const std::string& url) const;
  HttpResponse MailProxyAsync(const HttpRequest& request, std::string_view path) const;
  // Reminder routes.
  HttpResponse Reminders() const;
  HttpResponse ReminderDone(const HttpRequest& request) const;
  HttpResponse ReminderSnooze(const HttpRequest& request) const;
  // Review, report, greeting, proactive message.
  struct Housekeeping;
  HttpResponse Digest() const;
  HttpResponse ReviewTodo(const HttpRequest& request) const;
  HttpResponse ReviewReportAsync() const;
  HttpResponse Greeting() const;
  HttpResponse ProactiveAsync() const;
  Instant Now() const;
  void InitReview(const Options& options);
  // One pass of the loop and the next wait. Takes the loop's state from the timer, so that a
  // tick that fires while the API is being destroyed touches nothing of it once stopped.
  void HousekeepingTick(const std::shared_ptr<Housekeeping>& h);
  // Meeting routes.
  HttpResponse MeetingState() const;
  HttpResponse MeetingCommand(const char* command) const;
  // Chat routes and search feedback.
  HttpResponse ChatAsync(const HttpRequest& request) const;
  HttpResponse ChatHistory() const;
  HttpResponse ChatClear() const;
  void StartFallbackCapture(const std::string& text) const;
  HttpResponse SearchFeedback(const HttpRequest& request) const;
  HttpResponse SearchFeedbackSummary() const;
  // Settings, AI connection test, sync.
  std::shared_ptr<AppConfig> Config() const;
  nlohmann::ordered_json SettingsJson() const;
  HttpResponse ReadSettings() const;
  HttpResponse SaveSettings(const HttpRequest& request) const;
  HttpResponse AiPingAsync() const;
  HttpResponse SyncStatusRoute() const;
  HttpResponse SyncNowAsync() const;

  // Sidecar.
  enum class KadrixStart { kReady, kNotInstalled, kNotHealthy };
  KadrixStart EnsureKadrixCore() const;
  void InitKadrix(const Options& options);
  std::shared_ptr<AppConfig> KadrixConfig() const;
  HttpResponse KadrixActionAsync() const;
  HttpResponse KadrixStatusAsync(std::string_view routing_path) const;

  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<SearchService> search_;
  std::shared_ptr<ItemRepository> repo_;
  std::shared_ptr<AppConfig> config_;
  StaticFiles static_files_;
  std::shared_ptr<ExternalOpener> opener_;
  std::chrono::milliseconds account_server_timeout_;
  std::string local_token_;
  mutable std::mutex origin_mutex_;
  std::string origin_;
  std::atomic<int> port_;
  mutable std::mutex reminders_mutex_;
  std::shared_ptr<ReminderPort> reminders_;
  // The sidecar this object started and the relay token.
  struct KadrixState;
  std::shared_ptr<KadrixState> kadrix_;
  // Review, report, proactive message, housekeeping.
  std::shared_ptr<Clock> clock_;
  mutable std::mutex report_mutex_;  // one report save at a time: one record per period
  mutable std::mutex proactive_mutex_;
  mutable Instant last_proactive_ = ZeroInstant();
  mutable std::optional<std::string> last_proactive_record_;
  std::chrono::milliseconds proactive_timeout_{20000};
  std::shared_ptr<Housekeeping> housekeeping_;
  ReminderSettingsFn reminder_settings_;  // under reminders_mutex_
  std::function<void()> ai_settings_saved_;  // under reminders_mutex_
  mutable std::mutex sync_mutex_;
  std::shared_ptr<SyncPort> sync_;
  // Background captures of chat requests, shared with their pool tasks.
  struct BackgroundCaptures {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<BackgroundCaptures> captures_ = std::make_shared<BackgroundCaptures>();
};

}  // namespace engram
