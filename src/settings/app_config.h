#pragma once
// The settings of the process. The stored values live in an immutable `Settings` snapshot;
// readers take the current snapshot (never torn, never racing a writer) and the settings
// route changes values through `Update`, which publishes a new snapshot.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/resend_email_service.h"

namespace engram {

struct Settings {
  // Default texts; several are also the fallbacks of the code that reads a blank value.
  static constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";
  static constexpr const char* kDefaultModel = "gpt-4o-mini";
  static constexpr const char* kDefaultEmbeddingModel = "text-embedding-3-small";
  static constexpr const char* kDefaultAuthServerUrl = "http://127.0.0.1:5180";
  static constexpr const char* kDefaultMeetingPattern = "*.txt";
  static constexpr const char* kDefaultMeetingSttModel = "paraformer-realtime-v2";
  static constexpr const char* kDefaultMeetingLanguage = "en";
  static constexpr const char* kDefaultResendFrom = ResendEmailService::kDefaultFrom;
  static constexpr const char* kDefaultKadrixEndpoint = "http://127.0.0.1:8765";
  static constexpr const char* kDefaultKadrixProvider = "openai";
  static constexpr const char* kDefaultKadrixPython = "python3";
  // The base that the derived URLs use when their input is empty, and the pieces they add.
  static constexpr const char* kDefaultApiBase = "https://api.openai.com";
  static constexpr const char* kApiPathSuffix = "/v1";
  static constexpr const char* kAiProxyPath = "/api/ai/v1";
  static constexpr const char* kAsrPath = "/api-ws/v1/inference";
  static constexpr const char* kAsrProxyPath = "/asr/ws";
  // Supplies the e-mail API key when the setting is blank; also its KEY=VALUE name.
  static constexpr const char* kResendApiKeyVariable = "RESEND_API_KEY";

  // Stored settings, in file order. Defaults are set by the constructor (app_config.cc).
  std::string ApiKey;
  std::string BaseUrl;
  std::string Model;
  std::string EmbeddingModel;
  std::string EmbeddingBaseUrl;
  std::string EmbeddingApiKey;
  bool AiUseProxy = true;
  std::string AiProxyBaseUrl;
  std::string AuthServerUrl;
  bool SyncEnabled = true;
  int SyncIntervalMinutes = 5;
  std::string VisionBaseUrl;
  std::string VisionModel;
  std::string VisionApiKey;
  bool ReminderEnabled = true;
  bool ProactiveChat = false;
  bool AutoTidy = true;
  int ReminderIntervalMinutes = 30;
  std::string MeetingFolder;
  std::string MeetingPattern;
  bool MeetingRecursive = true;
  std::string SmsFolder;
  bool SmsDeleteAfterProcess = false;
  int CollectIntervalMinutes = 15;
  bool AutoCollect = true;
  std::string MeetingSttModel;
  std::string MeetingLanguage;
  int MeetingSegmentSeconds = 20;
  int MeetingSummarizeEvery = 2;
  int MeetingSampleRate = 16000;
  int MicrophoneDeviceNumber = -1;
  std::string ResendApiKey;
  std::string ResendFrom;
  bool KadrixEnabled = false;
  std::string KadrixEndpoint;
  std::string KadrixToken;
  std::string KadrixProvider;
  std::string KadrixModel;
  std::string KadrixApiKey;  // never kept
  bool KadrixAutoStart = false;
  // The program the sidecar is run with: set in the settings file only, never from the page.
  std::string KadrixPython;
  std::string KadrixSidecarPath;
  // Lets the account server and the AI proxy be reached over plain http:// on another
  // machine, where passwords and tokens travel unencrypted. Set in the settings file only.
  bool AllowPlainHttp = false;

  // Sealed texts of secret settings (by name) that could not be opened when the file was
  // read, say while the device key was out of reach. Such a setting reads as empty, and a
  // save writes the sealed text back unless a new value was set, so the secret is not lost.
  std::map<std::string, std::string> UnopenedSealed;

  Settings();  // the defaults

  // Derived values, computed on each read.
  bool AiEnabled() const;
  std::string EffectiveEmbeddingApiKey() const;
  std::string EffectiveResendApiKey() const;
  std::string NormalizedBaseUrl() const;
  std::string NormalizedEmbeddingBaseUrl() const;
  std::string NormalizedAiProxyBaseUrl() const;
  std::string AsrWebSocketUrl() const;
  std::string AsrProxyWebSocketUrl() const;

  // Whether url may receive passwords or the session token, read as the HTTP client reads it
  // (see ReadUrlTarget): an https URL, or plain http to this machine (127.0.0.0/8, localhost,
  // [::1]), is kSafe, and so is blank text (nothing is sent); plain http elsewhere is
  // kPlainHttpElsewhere; anything else (another scheme, a text the client cannot read) is
  // kUnusable.
  enum class SecretAddress { kSafe, kPlainHttpElsewhere, kUnusable };
  static SecretAddress JudgeSecretAddress(std::string_view url);
  // Why url may not receive them, as the end of a sentence whose subject names the setting
  // ("uses plain http:// to another machine, ..."), given whether the settings file allows
  // plain http; nothing when it may.
  static std::optional<std::string> SecretAddressProblem(std::string_view url,
                                                         bool allow_plain_http);
  // Why the account server or the AI proxy base (both receive passwords or the session token)
  // may not be used, naming the setting and how to fix it; nothing when both are fine.
  std::optional<std::string> PlainHttpProblem() const;
};

class AppConfig {
 public:
  AppConfig();
  explicit AppConfig(Settings s);

  // The current values; cheap, safe from any thread.
  std::shared_ptr<const Settings> Snapshot() const;
  Settings Get() const { return *Snapshot(); }
  // Applies a change and publishes the result as the new snapshot.
  void Update(const std::function<void(Settings&)>& change);

  // Loads the settings file of the data directory (or imports the KEY=VALUE file when there
  // is none). Throws on an unreadable or malformed file.
  static std::shared_ptr<AppConfig> Load(const std::string& data_dir);
  // Writes the settings file atomically with every secret sealed. Throws on failure.
  void Save(const std::string& data_dir) const;
  static std::string ConfigPath(const std::string& data_dir);
  // Imports the KEY=VALUE file (the first found in the data directory, its parent or its
  // grandparent) into this object. A file not owned by the current user, or writable by
  // group or others, is passed over. Throws when a usable file cannot be read.
  void ApplyLegacyEnv(const std::string& data_dir);

  static constexpr const char* kFileName = "settings.json";
  static constexpr const char* kLegacyFileName = ".env";

  // The settings file's text for these values: indented JSON, secrets sealed,
  // KadrixApiKey empty. Throws when a secret cannot be sealed.
  static std::string Serialize(const Settings& s);
  // Parses settings-file text over the defaults, opening sealed secrets (one that does not
  // open loads empty). Throws on malformed JSON or a member of the wrong kind.
  static Settings Parse(const std::string& text);

 private:
  mutable std::mutex mutex_;
  mutable std::mutex save_mutex_;  // one Save at a time
  std::shared_ptr<const Settings> current_;
};

}  // namespace engram
