/*
 * Loads, repairs, derives and stores the settings. One table of member pointers drives both
 * Serialize and Parse, so the two agree on names, kinds and which values are sealed. Load parses
 * the settings file, or imports the KEY=VALUE file when there is none, then repairs blanks and
 * publishes the result through Update. Save takes the current snapshot, serializes it and replaces
 * the file. Both initialize the credential store first, because sealing and opening secrets go
 * through it. The Settings methods compute addresses and keys from the stored values and change
 * nothing.
 */
#include "settings/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <variant>
#include <vector>

#include "settings/credential_store.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace engram {
namespace {

using Field = std::variant<std::string Settings::*, bool Settings::*, int Settings::*>;

// Ties a name in the file to a field of Settings. The alternative held by the variant tells
// Serialize and Parse which JSON kind to write or expect; secret marks text that is sealed on
// disk.
struct SettingMember {
  const char* name;
  Field field;
  bool secret;
};

// The stored settings in file order.
const std::vector<SettingMember>& Members() {
  // A field left out of this table is neither written nor read, so a new setting needs a row here
  // as well as a member in Settings. KadrixApiKey is not marked secret because Serialize blanks it
  // anyway.
  static const std::vector<SettingMember> members = {
      {"ApiKey", &Settings::ApiKey, true},
      {"BaseUrl", &Settings::BaseUrl, false},
      {"Model", &Settings::Model, false},
      {"EmbeddingModel", &Settings::EmbeddingModel, false},
      {"EmbeddingBaseUrl", &Settings::EmbeddingBaseUrl, false},
      {"EmbeddingApiKey", &Settings::EmbeddingApiKey, true},
      {"AiUseProxy", &Settings::AiUseProxy, false},
      {"AiProxyBaseUrl", &Settings::AiProxyBaseUrl, false},
      {"AuthServerUrl", &Settings::AuthServerUrl, false},
      {"SyncEnabled", &Settings::SyncEnabled, false},
      {"SyncIntervalMinutes", &Settings::SyncIntervalMinutes, false},
      {"VisionBaseUrl", &Settings::VisionBaseUrl, false},
      {"VisionModel", &Settings::VisionModel, false},
      {"VisionApiKey", &Settings::VisionApiKey, true},
      {"ReminderEnabled", &Settings::ReminderEnabled, false},
      {"ProactiveChat", &Settings::ProactiveChat, false},
      {"AutoTidy", &Settings::AutoTidy, false},
      {"ReminderIntervalMinutes", &Settings::ReminderIntervalMinutes, false},
      {"MeetingFolder", &Settings::MeetingFolder, false},
      {"MeetingPattern", &Settings::MeetingPattern, false},
      {"MeetingRecursive", &Settings::MeetingRecursive, false},
      {"SmsFolder", &Settings::SmsFolder, false},
      {"SmsDeleteAfterProcess", &Settings::SmsDeleteAfterProcess, false},
      {"CollectIntervalMinutes", &Settings::CollectIntervalMinutes, false},
      {"AutoCollect", &Settings::AutoCollect, false},
      {"MeetingSttModel", &Settings::MeetingSttModel, false},
      {"MeetingLanguage", &Settings::MeetingLanguage, false},
      {"MeetingSegmentSeconds", &Settings::MeetingSegmentSeconds, false},
      {"MeetingSummarizeEvery", &Settings::MeetingSummarizeEvery, false},
      {"MeetingSampleRate", &Settings::MeetingSampleRate, false},
      {"MicrophoneDeviceNumber", &Settings::MicrophoneDeviceNumber, false},
      {"ResendApiKey", &Settings::ResendApiKey, true},
      {"ResendFrom", &Settings::ResendFrom, false},
      {"KadrixEnabled", &Settings::KadrixEnabled, false},
      {"KadrixEndpoint", &Settings::KadrixEndpoint, false},
      {"KadrixToken", &Settings::KadrixToken, true},
      {"KadrixProvider", &Settings::KadrixProvider, false},
      {"KadrixModel", &Settings::KadrixModel, false},
      {"KadrixApiKey", &Settings::KadrixApiKey, false},
      {"KadrixAutoStart", &Settings::KadrixAutoStart, false},
      {"KadrixPython", &Settings::KadrixPython, false},
      {"KadrixSidecarPath", &Settings::KadrixSidecarPath, false},
      {"AllowPlainHttp", &Settings::AllowPlainHttp, false},
  };
  return members;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string NormalizeApiBase(const std::string& base) {
  std::string s = TrimTrailingSlashes(Trim(base));
  if (s.empty()) s = Settings::kDefaultApiBase;
  if (!EndsWithIgnoreCase(s, Settings::kApiPathSuffix)) s += Settings::kApiPathSuffix;
  return s;
}

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), lower-cased; throws when
// the text is not an absolute URL with a host.
std::string HostOfAbsoluteUrl(const std::string& url) {
  // A scheme must start with a letter; digits, '+', '-' and '.' are accepted from the second
  // character on. Text that begins with "://" has no scheme and is refused.
  auto scheme_end = url.find("://");
  bool scheme_ok = scheme_end != std::string::npos && scheme_end > 0;
  for (std::size_t i = 0; scheme_ok && i < scheme_end; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    scheme_ok = alpha || (i > 0 && other);
  }
  if (!scheme_ok) throw std::invalid_argument("not an absolute URL: " + url);
  std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  // An IPv6 literal contains colons, so its end is found by the bracket and not by the port colon:
  // "[::1]:80" gives "[::1]", brackets kept.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("not an absolute URL: " + url);
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) throw std::invalid_argument("not an absolute URL: " + url);
  return ToLowerInvariant(host);
}

// Removes whole runs of either quote character from each end without requiring a matching pair.
// Text made only of quotes becomes empty, since the second loop stops at b.
std::string StripQuotes(std::string s) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_quote(s[b])) ++b;
  while (e > b && is_quote(s[e - 1])) --e;
  return s.substr(b, e - b);
}

using TextField = std::string Settings::*;

// The setting that a KEY=VALUE name sets, or null.
TextField LegacyTarget(const std::string& key) {
  // Several names may lead to the same field. Which of them wins is decided by their order in the
  // imported file, not by their order here.
  static const std::vector<std::pair<const char*, TextField>> keys = {
      {"OPENAI_API_KEY", &Settings::ApiKey},
      {"ENGRAM_API_KEY", &Settings::ApiKey},
      {"OPENAI_BASE_URL", &Settings::BaseUrl},
      {"ENGRAM_BASE_URL", &Settings::BaseUrl},
      {"OPENAI_MODEL", &Settings::Model},
      {"ENGRAM_MODEL", &Settings::Model},
      {"EMBEDDING_MODEL", &Settings::EmbeddingModel},
      {Settings::kResendApiKeyVariable, &Settings::ResendApiKey},
      {"RESEND_FROM", &Settings::ResendFrom},
  };
  for (const auto& [name, field] : keys)
    if (key == name) return field;
  return nullptr;
}

// Reads a KEY=VALUE file when it is the current user's own and nobody else can change it.
// Nothing when it is not such a file; throws when it cannot be read.
std::optional<std::string> ReadOwnPrivateFile(const fs::path& path) {
  auto failed = [&] {
    // errno is copied first because building the message may change it.
    const int err = errno;
    return std::runtime_error("cannot read " + path.string() + ": " + std::strerror(err));
  };
  // The checks below use the open descriptor, not the path, so they describe the very file that is
  // then read even if the path is switched in between.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw failed();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw failed();
  // Only write permission for group or others disqualifies the file: mode 0644 passes, 0664 does
  // not.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  std::string data;
  if (!ReadAll(fd.get(), data)) throw failed();
  return data;
}

// Covers just the settings that must not stay blank after a load. A whitespace-only ApiKey becomes
// truly empty, the other four return to their defaults, and blanks elsewhere are left for the
// readers of those settings to interpret.
void RepairBlanks(Settings& s) {
  Settings defaults;
  if (IsBlank(s.ApiKey)) s.ApiKey.clear();
  if (IsBlank(s.BaseUrl)) s.BaseUrl = defaults.BaseUrl;
  if (IsBlank(s.Model)) s.Model = defaults.Model;
  if (IsBlank(s.EmbeddingModel)) s.EmbeddingModel = defaults.EmbeddingModel;
  if (IsBlank(s.MeetingSttModel)) s.MeetingSttModel = defaults.MeetingSttModel;
}

}  // namespace

Settings::Settings()
    : BaseUrl(kDefaultBaseUrl),
      Model(kDefaultModel),
      EmbeddingModel(kDefaultEmbeddingModel),
      AuthServerUrl(kDefaultAuthServerUrl),
      MeetingPattern(kDefaultMeetingPattern),
      MeetingSttModel(kDefaultMeetingSttModel),
      MeetingLanguage(kDefaultMeetingLanguage),
      ResendFrom(kDefaultResendFrom),
      KadrixEndpoint(kDefaultKadrixEndpoint),
      KadrixProvider(kDefaultKadrixProvider),
      KadrixModel(kDefaultModel),
      KadrixPython(kDefaultKadrixPython) {}

// The proxy needs no local key, so with AiUseProxy at its default of true this holds even when
// ApiKey is blank.
bool Settings::AiEnabled() const { return AiUseProxy || !IsBlank(ApiKey); }

std::string Settings::EffectiveEmbeddingApiKey() const {
  return IsBlank(EmbeddingApiKey) ? ApiKey : EmbeddingApiKey;
}

// The stored setting wins over the environment variable. getenv returns null for an unset
// variable, which must be turned into "" before it is made into a string.
std::string Settings::EffectiveResendApiKey() const {
  if (!IsBlank(ResendApiKey)) return Trim(ResendApiKey);
  const char* env = std::getenv(kResendApiKeyVariable);
  return Trim(env ? env : "");
}

std::string Settings::NormalizedBaseUrl() const { return NormalizeApiBase(BaseUrl); }

// Falls back twice: a blank embedding address uses BaseUrl, and if that is blank too,
// NormalizeApiBase supplies the default base.
std::string Settings::NormalizedEmbeddingBaseUrl() const {
  return NormalizeApiBase(IsBlank(EmbeddingBaseUrl) ? BaseUrl : EmbeddingBaseUrl);
}

// An explicit proxy address is taken as the complete base, with no path added. Only the address
// derived from AuthServerUrl gets kAiProxyPath appended.
std::string Settings::NormalizedAiProxyBaseUrl() const {
  if (!IsBlank(AiProxyBaseUrl)) return TrimTrailingSlashes(Trim(AiProxyBaseUrl));
  return TrimTrailingSlashes(TrimTrailingSlashes(AuthServerUrl) + kAiProxyPath);
}

// Keeps nothing but the host of the embedding address: its port and path are dropped, and the
// scheme is wss whatever it was. Throws std::invalid_argument when that address is not an absolute
// URL.
std::string Settings::AsrWebSocketUrl() const {
  return "wss://" + HostOfAbsoluteUrl(NormalizedEmbeddingBaseUrl()) + kAsrPath;
}

Settings::SecretAddress Settings::JudgeSecretAddress(std::string_view url) {
  std::string text = Trim(url);
  if (text.empty()) return SecretAddress::kSafe;
  // Judged as written and as a request path is appended to it, the way it is used.
  SecretAddress verdict = SecretAddress::kSafe;
  // An unusable form ends the loop at once, while plain http is only remembered, so the second
  // form can still turn the verdict into kUnusable.
  for (const std::string& used : {text, TrimTrailingSlashes(text) + "/api"}) {
    auto target = ReadUrlTarget(used);
    if (!target || (target->scheme != "https" && target->scheme != "http"))
      return SecretAddress::kUnusable;
    if (target->scheme == "http" && !IsLoopbackHost(target->host))
      verdict = SecretAddress::kPlainHttpElsewhere;
  }
  return verdict;
}

std::optional<std::string> Settings::SecretAddressProblem(std::string_view url,
                                                          bool allow_plain_http) {
  switch (JudgeSecretAddress(url)) {
    case SecretAddress::kSafe:
      return std::nullopt;
    case SecretAddress::kPlainHttpElsewhere:
      // The permission excuses this verdict alone; an unusable address is refused whether or not
      // plain http is allowed.
      if (allow_plain_http) return std::nullopt;
      return std::string(
                 "uses plain http:// to another machine, which would send passwords and tokens "
                 "unencrypted. Use an https:// address, or set AllowPlainHttp to true in ") +
             AppConfig::kFileName + " to allow it anyway.";
    case SecretAddress::kUnusable:
      break;
  }
  return std::string(
             "is not an address Engram can send to: write a whole https:// address (plain http:// "
             "only to this machine, unless AllowPlainHttp in ") +
         AppConfig::kFileName + " allows it).";
}

std::optional<std::string> Settings::PlainHttpProblem() const {
  struct Address {
    const char* setting;
    std::string url;
  };
  // AuthServerUrl is judged first, so when both are bad only that one is reported. A blank
  // AiProxyBaseUrl passes here, and the proxy base is then derived from AuthServerUrl, which has
  // been judged.
  for (const Address& a :
       {Address{"AuthServerUrl", AuthServerUrl}, Address{"AiProxyBaseUrl", AiProxyBaseUrl}}) {
    if (auto problem = SecretAddressProblem(a.url, AllowPlainHttp))
      return std::string("The ") + a.setting + " setting (" + Trim(a.url) + ") " + *problem;
  }
  return std::nullopt;
}

std::string Settings::AsrProxyWebSocketUrl() const {
  std::string base = NormalizedAiProxyBaseUrl();
  std::string url;
  if (StartsWithIgnoreCase(base, "https://"))
    url = "wss://" + base.substr(8);
  else if (StartsWithIgnoreCase(base, "http://"))
    url = "ws://" + base.substr(7);
  else
    url = "wss://" + base;
  return url + kAsrProxyPath;
}

AppConfig::AppConfig() : current_(std::make_shared<const Settings>()) {}
AppConfig::AppConfig(Settings s) : current_(std::make_shared<const Settings>(std::move(s))) {}

// The lock is held only to copy the pointer. The settings behind it are const, so the caller can
// read them without a lock while Update publishes a successor.
std::shared_ptr<const Settings> AppConfig::Snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// Copy, change and publish happen under one lock, so concurrent updates cannot overwrite each
// other's changes. The callback must not call Snapshot, Get, Update or Save on this object, since
// the mutex is not recursive. If it throws, the current snapshot stays in place.
void AppConfig::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Settings>(*current_);
  change(*next);
  current_ = std::move(next);
}

std::string AppConfig::ConfigPath(const std::string& data_dir) {
  return (fs::path(data_dir) / kFileName).string();
}

std::string AppConfig::Serialize(const Settings& s) {
  Json j = Json::object();
  for (const SettingMember& m : Members()) {
    if (auto text = std::get_if<std::string Settings::*>(&m.field)) {
      std::string value = s.**text;
      // Blanked in the output even if the field holds a value, so this key does not reach the
      // file.
      if (m.field == Field(&Settings::KadrixApiKey)) {
        value.clear();
      } else if (m.secret && !value.empty()) {
        auto sealed = CredentialStore::SealText(value);
        // Throws instead of writing the secret in plain text. Save serializes before it writes, so
        // the existing file is left untouched.
        if (!sealed) throw std::runtime_error(std::string("cannot seal the setting ") + m.name);
        value = std::move(*sealed);
      } else if (m.secret) {
        // Reached only when the secret is empty, so a newly set value takes precedence over the
        // sealed text kept from the last load.
        if (auto kept = s.UnopenedSealed.find(m.name); kept != s.UnopenedSealed.end())
          value = kept->second;
      }
      j[m.name] = value;
    } else if (auto flag = std::get_if<bool Settings::*>(&m.field)) {
      j[m.name] = s.**flag;
    } else {
      j[m.name] = s.*std::get<int Settings::*>(m.field);
    }
  }
  return DumpJson(j, 2) + "\n";
}

Settings AppConfig::Parse(const std::string& text) {
  Json j = ParseJson(text);  // strict: no comments, no trailing commas; throws on bad JSON
  Settings s;
  // A file holding just the JSON value null counts as having no settings and gives the defaults.
  if (j.is_null()) return s;
  if (!j.is_object()) throw std::runtime_error("the settings file does not hold a JSON object");
  for (const SettingMember& m : Members()) {
    const Json* v = engram::Member(j, m.name);
    // An absent member keeps its default, so a file that lacks newer settings still loads. Members
    // not in the table are ignored and vanish at the next save.
    if (!v) continue;
    auto wrong_kind = [&] {
      return std::runtime_error(std::string("the setting ") + m.name + " has the wrong kind");
    };
    if (auto text_field = std::get_if<std::string Settings::*>(&m.field)) {
      // An explicit null empties a text setting, unlike an absent member, which leaves the
      // default.
      if (v->is_null()) {
        s.** text_field = "";
        continue;
      }
      auto value = AsString(*v);
      if (!value) throw wrong_kind();
      // A secret that is not in sealed form is taken as it stands, so one typed into the file by
      // hand works and is sealed at the next save.
      if (m.secret && CredentialStore::IsSealedText(*value)) {
        auto opened = CredentialStore::OpenSealedText(*value);
        if (!opened) {
          LogInfo(std::string("Settings: the sealed setting ") + m.name + " could not be opened");
          s.UnopenedSealed[m.name] = *value;
        }
        value = opened.value_or("");
      }
      s.** text_field = std::move(*value);
    } else if (auto flag = std::get_if<bool Settings::*>(&m.field)) {
      auto value = AsBool(*v);
      if (!value) throw wrong_kind();
      s.** flag = *value;
    } else {
      auto value = AsInt32(*v);
      if (!value) throw wrong_kind();
      s.*std::get<int Settings::*>(m.field) = *value;
    }
  }
  return s;
}

// The steps depend on their order: the private directory comes first, then the credential store,
// which Parse needs to open sealed secrets.
std::shared_ptr<AppConfig> AppConfig::Load(const std::string& data_dir) {
  EnsurePrivateDirectory(data_dir);
  CredentialStore::Initialize(data_dir);
  std::string path = ConfigPath(data_dir);
  // A save cut short by a crash leaves its temporary file; load runs before any save.
  RemoveStaleTempFiles(path);
  Settings settings;
  std::error_code ec;
  bool imported = false;
  if (fs::exists(path, ec)) {
    auto text = ReadFileBytes(path);
    // Going on with defaults here would let a later save replace the user's file with them.
    if (!text) throw std::runtime_error("cannot read the settings file " + path);
    settings = Parse(*text);
  } else {
    imported = true;
  }
  auto config = std::make_shared<AppConfig>(std::move(settings));
  // Once a settings file exists, the KEY=VALUE file is no longer consulted. The import is not
  // written out here, so it is repeated at each load until something calls Save.
  if (imported) config->ApplyLegacyEnv(data_dir);
  bool had_kadrix_key = false;
  config->Update([&](Settings& s) {
    RepairBlanks(s);
    if (!s.KadrixApiKey.empty()) {
      s.KadrixApiKey.clear();
      had_kadrix_key = true;
    }
  });
  // Rewrites the file so the key found in it is gone from disk as well as from memory. This has to
  // follow Update, because Save takes a snapshot and would wait on the mutex that Update holds.
  if (had_kadrix_key) config->Save(data_dir);
  return config;
}

void AppConfig::Save(const std::string& data_dir) const {
  // The snapshot is taken after this lock is won, so a save that waited writes the values current
  // at its turn, not older ones. A separate mutex lets readers and Update go on during the file
  // work.
  std::lock_guard lock(save_mutex_);
  EnsurePrivateDirectory(data_dir);
  CredentialStore::Initialize(data_dir);
  std::string text = Serialize(*Snapshot());
  WriteFileAtomic(ConfigPath(data_dir), text, 0600);
}

void AppConfig::ApplyLegacyEnv(const std::string& data_dir) {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(data_dir), ec).lexically_normal();
  if (ec) dir = fs::path(data_dir);
  // A path ending in a slash, such as "/a/b/", has an empty last part, and its parent is "/a/b".
  // Without this step the first move upward would search the same directory again.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path())
    dir = dir.parent_path();
  std::optional<std::string> text;
  // Looks in at most three directories: for "/a/b/c" these are "/a/b/c", "/a/b" and "/a".
  for (int level = 0; level < 3; ++level) {
    fs::path candidate = dir / kLegacyFileName;
    if (fs::is_regular_file(candidate, ec)) {
      text = ReadOwnPrivateFile(candidate);
      // A file that was passed over does not end the search; the next directory up is still tried.
      if (text) break;
      LogInfo("Settings: passed over " + candidate.string() +
              " (not owned by this user, or writable by others)");
    }
    // The parent of the root is the root itself, so stop there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  if (!text) return;
  std::vector<std::pair<TextField, std::string>> assignments;
  for (const std::string& raw : Split(*text, '\n')) {
    std::string line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    // The first '=' splits the line, so a value may contain more of them. Lines without '=' or
    // with nothing before it are skipped.
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = Trim(line.substr(0, eq));
    auto target = LegacyTarget(key);
    if (!target) continue;
    // Blanks are trimmed before the quotes are removed, so blanks inside quotes survive.
    assignments.emplace_back(target, StripQuotes(Trim(line.substr(eq + 1))));
  }
  if (assignments.empty()) return;
  // One Update applies the whole import, so readers see either none of it or all of it.
  // Assignments run in file order: OPENAI_MODEL=a followed by ENGRAM_MODEL=b leaves Model at b.
  Update([&](Settings& s) {
    for (const auto& [field, value] : assignments) s.*field = value;
  });
}

}  // namespace engram
