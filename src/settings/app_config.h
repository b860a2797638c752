#pragma once
// The settings of the process. The stored values live in an immutable `Settings` snapshot;
// readers take the current snapshot (never torn, never racing a writer) and the settings
// route changes values through `Update`, which publishes a new snapshot.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace engram {

struct Settings {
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
  std::string KadrixPython;
  std::string KadrixSidecarPath;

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
  void ApplyLegacyEnv(const std::string& data_dir);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Settings> current_;
};

}  // namespace engram
