#include "web/settings_routes.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "memory/reminder_port.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/sync_port.h"
#include "storage/item_repository.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram {
namespace {

// A text setting longer than this is refused: it has no use and would bloat the settings file.
constexpr std::size_t kMaxTextBytes = 8192;

// One save at a time: a failed save restores what it changed without undoing another's change.
std::mutex& SaveLock() {
  static std::mutex lock;
  return lock;
}

std::string Quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The checked assignments of one request, applied only once every key has been read.
class SettingsChange {
 public:
  template <typename T>
  void Set(T Settings::*field, T value) {
    apply_.push_back([field, value](Settings& s) { s.*field = value; });
    restore_.push_back([field](Settings& s, const Settings& before) { s.*field = before.*field; });
  }
  void ApplyTo(Settings& s) const {
    for (const auto& f : apply_) f(s);
  }
  // Puts back the fields this change set, as they were in before.
  void RestoreFrom(Settings& s, const Settings& before) const {
    for (const auto& f : restore_) f(s, before);
  }

 private:
  std::vector<std::function<void(Settings&)>> apply_;
  std::vector<std::function<void(Settings&, const Settings&)>> restore_;
};

// Readers of one present member; each throws RequestValueError naming the key.

bool ReadBool(const Json& v, std::string_view key, bool current) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return current;
  if (v.is_number()) return AsDouble(v).value_or(0.0) != 0.0;
  if (v.is_string()) {
    std::string text = Trim(v.get<std::string>());
    if (EqualsIgnoreCase(text, "true")) return true;
    if (EqualsIgnoreCase(text, "false")) return false;
  }
  throw RequestValueError(Quoted(key) + " must be true or false.");
}

// A whole number of minutes within the range sync takes (30.0 counts as 30); anything else is
// refused with the range, never stored as the nearest end of it.
int ReadInterval(const Json& v, std::string_view key) {
  const std::optional<double> d = v.is_number() ? AsDouble(v) : std::nullopt;
  if (!d || !std::isfinite(*d) || *d != std::floor(*d) || *d < LocalApi::kMinSyncIntervalMinutes ||
      *d > LocalApi::kMaxSyncIntervalMinutes) {
    throw RequestValueError(Quoted(key) + " must be a whole number of minutes from " +
                            std::to_string(LocalApi::kMinSyncIntervalMinutes) + " to " +
                            std::to_string(LocalApi::kMaxSyncIntervalMinutes) + ".");
  }
  return static_cast<int>(*d);
}

// The trimmed text; nothing for JSON null.
std::optional<std::string> ReadText(const Json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw RequestValueError(Quoted(key) + " must be text or null.");
  std::string text = Trim(v.get<std::string>());
  if (text.size() > kMaxTextBytes) {
    throw RequestValueError(Quoted(key) + " is too long (at most " + std::to_string(kMaxTextBytes) +
                            " bytes).");
  }
  return text;
}

enum class Rule {
  kBool,
  kInterval,           // whole number from 1 to 1440
  kText,               // trimmed text; null keeps the current value
  kTextOrDefault,      // trimmed text, blank gives the default; null keeps the current value
  kAddressNullClears,  // trimmed text, null clears it; it receives the session token, so
                       // https, or plain http:// to this machine unless the settings file
                       // allows more
  kRefused,            // what Engram executes: only the settings file sets it
};

struct KeyRule {
  std::string_view key;
  Rule rule;
  bool Settings::*flag = nullptr;
  int Settings::*number = nullptr;
  std::string Settings::*text = nullptr;
  const char* fallback = nullptr;  // kTextOrDefault; kRefused: the settings file's name for it
};

// Request keys in the order they are read.
const std::vector<KeyRule>& Rules() {
  static const std::vector<KeyRule> rules = {
      {"reminder_enabled", Rule::kBool, &Settings::ReminderEnabled},
      {"sync_enabled", Rule::kBool, &Settings::SyncEnabled},
      {"sync_interval_minutes", Rule::kInterval, nullptr, &Settings::SyncIntervalMinutes},
      {"proactive_chat", Rule::kBool, &Settings::ProactiveChat},
      {"auto_tidy", Rule::kBool, &Settings::AutoTidy},
      {"ai_use_proxy", Rule::kBool, &Settings::AiUseProxy},
      {"ai_proxy_base_url", Rule::kAddressNullClears, nullptr, nullptr, &Settings::AiProxyBaseUrl},
      {"ai_api_key", Rule::kText, nullptr, nullptr, &Settings::ApiKey},
      {"ai_base_url", Rule::kTextOrDefault, nullptr, nullptr, &Settings::BaseUrl,
       Settings::kDefaultBaseUrl},
      {"ai_model", Rule::kTextOrDefault, nullptr, nullptr, &Settings::Model,
       Settings::kDefaultModel},
      {"ai_embedding_model", Rule::kTextOrDefault, nullptr, nullptr, &Settings::EmbeddingModel,
       Settings::kDefaultEmbeddingModel},
      {"ai_vision_model", Rule::kText, nullptr, nullptr, &Settings::VisionModel},
      {"kadrix_enabled", Rule::kBool, &Settings::KadrixEnabled},
      {"kadrix_endpoint", Rule::kText, nullptr, nullptr, &Settings::KadrixEndpoint},
      {"kadrix_token", Rule::kText, nullptr, nullptr, &Settings::KadrixToken},
      {"kadrix_provider", Rule::kText, nullptr, nullptr, &Settings::KadrixProvider},
      {"kadrix_model", Rule::kText, nullptr, nullptr, &Settings::KadrixModel},
      {"kadrix_api_key", Rule::kText, nullptr, nullptr, &Settings::KadrixApiKey},
      {"kadrix_auto_start", Rule::kBool, &Settings::KadrixAutoStart},
      {"kadrix_python", Rule::kRefused, nullptr, nullptr, nullptr, "KadrixPython"},
      {"kadrix_sidecar_path", Rule::kRefused, nullptr, nullptr, nullptr, "KadrixSidecarPath"},
  };
  return rules;
}

// Reads every present key against the current values; throws RequestValueError at the first
// value it refuses, before anything has changed.
SettingsChange ReadChange(const Json& body, const Settings& current) {
  SettingsChange change;
  for (const KeyRule& r : Rules()) {
    const Json* v = Member(body, r.key);
    if (!v) continue;
    switch (r.rule) {
      case Rule::kBool:
        change.Set(r.flag, ReadBool(*v, r.key, current.*r.flag));
        break;
      case Rule::kInterval:
        change.Set(r.number, ReadInterval(*v, r.key));
        break;
      case Rule::kText:
        if (auto text = ReadText(*v, r.key)) change.Set(r.text, *text);
        break;
      case Rule::kTextOrDefault:
        if (auto text = ReadText(*v, r.key))
          change.Set(r.text, text->empty() ? std::string(r.fallback) : *text);
        break;
      case Rule::kAddressNullClears: {
        std::string text = ReadText(*v, r.key).value_or(std::string());
        if (auto problem = Settings::SecretAddressProblem(text, current.AllowPlainHttp))
          throw RequestValueError(Quoted(r.key) + " " + *problem);
        change.Set(r.text, text);
        break;
      }
      case Rule::kRefused:
        throw RequestValueError(
            Quoted(r.key) +
            " cannot be changed from the page: it names the program Engram runs. "
            "Set " +
            r.fallback + " in " + AppConfig::kFileName + " while Engram is not running.");
    }
  }
  return change;
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

Json SettingsRoutes::SettingsJson() const {
  auto s = context_.Config()->Snapshot();
  auto reminders = context_.Reminders();
  std::optional<Instant> last_fired = reminders ? reminders->LastFiredUtc() : std::nullopt;
  Json j = Json::object();
  j["reminder_enabled"] = s->ReminderEnabled;
  j["reminder_mode"] = std::string(context_.ReminderMode());
  j["pending_todos"] = context_.Repo().CountWithTodo();
  j["last_fired"] = last_fired ? Json(FormatApiTime(*last_fired)) : Json(nullptr);
  j["sync_enabled"] = s->SyncEnabled;
  j["sync_interval_minutes"] = s->SyncIntervalMinutes;
  j["proactive_chat"] = s->ProactiveChat;
  j["auto_tidy"] = s->AutoTidy;
  j["ai_use_proxy"] = s->AiUseProxy;
  j["ai_proxy_base_url"] = s->NormalizedAiProxyBaseUrl();
  j["kadrix_enabled"] = s->KadrixEnabled;
  j["kadrix_endpoint"] = s->KadrixEndpoint;
  j["kadrix_provider"] = s->KadrixProvider;
  j["kadrix_model"] = s->KadrixModel;
  j["kadrix_has_token"] = !IsBlank(s->KadrixToken);
  j["kadrix_has_key"] = !IsBlank(s->KadrixApiKey);
  j["kadrix_auto_start"] = s->KadrixAutoStart;
  j["kadrix_python"] = s->KadrixPython;
  j["kadrix_sidecar_path"] = s->KadrixSidecarPath;
  // Direct mode's service; its key, like every secret, only as whether one is set.
  j["ai_base_url"] = s->BaseUrl;
  j["ai_model"] = s->Model;
  j["ai_embedding_model"] = s->EmbeddingModel;
  j["ai_vision_model"] = s->VisionModel;
  j["ai_has_key"] = !IsBlank(s->ApiKey);
  return j;
}

HttpResponse SettingsRoutes::Read(const ApiCall&) const {
  return HttpResponse::Json(SettingsJson());
}

HttpResponse SettingsRoutes::Save(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  if (!body || !body->is_object()) return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
  std::shared_ptr<AppConfig> config = context_.Config();
  const std::string data_dir = App::DataDir();

  std::unique_lock lock(SaveLock());
  std::shared_ptr<const engram::Settings> before = config->Snapshot();
  SettingsChange change;
  try {
    change = ReadChange(*body, *before);
  } catch (const RequestValueError& e) {
    return HttpResponse::Error(400, e.what());
  }
  config->Update([&](engram::Settings& s) { change.ApplyTo(s); });
  try {
    config->Save(data_dir);
  } catch (const std::exception& e) {
    config->Update([&](engram::Settings& s) { change.RestoreFrom(s, *before); });
    LogInfo(std::string(LocalApi::kSettingsSaveFailedPrefix) + e.what());
    return HttpResponse::Error(500, std::string(LocalApi::kSettingsSaveFailedPrefix) + e.what());
  }
  std::shared_ptr<const engram::Settings> after = config->Snapshot();
  lock.unlock();
  // The saved settings may have mended the way to the AI (a key, an address): it is tried
  // again at once rather than after its back-off.
  MemoryService& memory = context_.Memory();
  memory.Ai().Backoff().Reset();

  ApiContext::ReminderSettingsFn configure_reminders = context_.ReminderSettings();
  std::function<void()> ai_settings_saved = context_.AiSettingsSaved();
  if (configure_reminders)
    configure_reminders(after->ReminderEnabled, after->ReminderIntervalMinutes);
  // A key saved, another mode or server: records without vectors are embedded now when the AI
  // has become usable, and the account server is asked again what it offers.
  memory.AiAvailabilityChanged();
  if (ai_settings_saved) ai_settings_saved();
  if (auto sync = context_.Sync()) {
    sync->SetIntervalMinutes(after->SyncIntervalMinutes);
    // As start-up does: the periodic loop runs while the setting allows it and the account can
    // sync. A running loop takes a new period only when started again.
    const bool turned_on = after->SyncEnabled && !before->SyncEnabled;
    if (after->SyncEnabled != before->SyncEnabled ||
        after->SyncIntervalMinutes != before->SyncIntervalMinutes) {
      if (!after->SyncEnabled) {
        sync->Stop();
      } else if (sync->Enabled()) {
        sync->Start();
        if (turned_on) sync->RequestSync(LocalApi::kSyncStartDelayMs);
      }
    }
  }
  LogInfo(std::string("Settings saved: reminders ") + OnOff(after->ReminderEnabled) +
          ", proactive chat " + OnOff(after->ProactiveChat));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["settings"] = SettingsJson();
  return HttpResponse::Json(reply);
}

HttpResponse SettingsRoutes::AiPingAsync(const ApiCall&) const {
  AiService::PingResult result = context_.Memory().Ai().PingAsync();
  std::string line = "AI ping: ";
  if (result.Ok) {
    line += "ok in " + std::to_string(result.ElapsedMs) + " ms";
  } else {
    line += "failed after " + std::to_string(result.ElapsedMs) + " ms: " + result.Message;
  }
  LogInfo(line);
  Json reply = Json::object();
  reply["ok"] = result.Ok;
  reply["ms"] = result.ElapsedMs;
  reply["message"] = result.Message;
  return HttpResponse::Json(reply);
}

HttpResponse SettingsRoutes::SyncStatus(const ApiCall&) const {
  if (auto sync = context_.Sync()) {
    if (auto status = TryParseJson(sync->SnapshotJson()); status && status->is_object()) {
      return HttpResponse::Json(*status);
    }
  }
  Json reply = Json::object();
  reply["enabled"] = false;
  reply["reason"] = LocalApi::kNoSyncMessage;
  return HttpResponse::Json(reply);
}

HttpResponse SettingsRoutes::SyncNowAsync(const ApiCall&) const {
  auto sync = context_.Sync();
  if (!sync) return HttpResponse::Error(400, LocalApi::kNoSyncMessage);
  if (!sync->Enabled()) return HttpResponse::Error(400, LocalApi::kSyncNotPossibleMessage);
  const bool busy = sync->IsSyncing();
  if (!sync->SyncOnce()) {
    // A run that was already going when this one was asked for is why it did not run; an
    // earlier run's error would tell the wrong story.
    if (busy) return HttpResponse::Error(502, LocalApi::kSyncBusyMessage);
    auto error = sync->LastError();
    return HttpResponse::Error(502, error ? *error : std::string(LocalApi::kSyncFailedMessage));
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["status"] = TryParseJson(sync->SnapshotJson()).value_or(Json::object());
  return HttpResponse::Json(reply);
}

}  // namespace engram
