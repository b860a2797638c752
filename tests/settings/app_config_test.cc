#include "settings/app_config.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "settings_fixture.h"
#include "util/json.h"

namespace engram::testing {
namespace {

using AppConfigTest = SettingsTest;

void WriteFile(const fs::path& p, const std::string& text, unsigned mode = 0600) {
  WriteFileAtomic(p, text, mode);
}

TEST_F(AppConfigTest, LoadWithoutAnyFileGivesDefaultsAndWritesNothing) {
  auto config = AppConfig::Load(data_dir_);
  auto s = config->Snapshot();
  EXPECT_EQ(s->ApiKey, "");
  EXPECT_EQ(s->BaseUrl, Settings::kDefaultBaseUrl);
  EXPECT_EQ(s->Model, Settings::kDefaultModel);
  EXPECT_EQ(s->EmbeddingModel, Settings::kDefaultEmbeddingModel);
  EXPECT_TRUE(s->AiUseProxy);
  EXPECT_EQ(s->AuthServerUrl, Settings::kDefaultAuthServerUrl);
  EXPECT_TRUE(s->SyncEnabled);
  EXPECT_EQ(s->SyncIntervalMinutes, 5);
  EXPECT_TRUE(s->ReminderEnabled);
  EXPECT_FALSE(s->ProactiveChat);
  EXPECT_TRUE(s->AutoTidy);
  EXPECT_EQ(s->ReminderIntervalMinutes, 30);
  EXPECT_EQ(s->MeetingPattern, Settings::kDefaultMeetingPattern);
  EXPECT_TRUE(s->MeetingRecursive);
  EXPECT_FALSE(s->SmsDeleteAfterProcess);
  EXPECT_EQ(s->CollectIntervalMinutes, 15);
  EXPECT_TRUE(s->AutoCollect);
  EXPECT_EQ(s->MeetingSttModel, Settings::kDefaultMeetingSttModel);
  EXPECT_EQ(s->MeetingLanguage, Settings::kDefaultMeetingLanguage);
  EXPECT_EQ(s->MeetingSegmentSeconds, 20);
  EXPECT_EQ(s->MeetingSummarizeEvery, 2);
  EXPECT_EQ(s->MeetingSampleRate, 16000);
  EXPECT_EQ(s->MicrophoneDeviceNumber, -1);
  EXPECT_EQ(s->ResendFrom, Settings::kDefaultResendFrom);
  EXPECT_FALSE(s->KadrixEnabled);
  EXPECT_EQ(s->KadrixModel, s->Model);
  EXPECT_FALSE(s->KadrixAutoStart);
  EXPECT_FALSE(fs::exists(AppConfig::ConfigPath(data_dir_)));
}

TEST_F(AppConfigTest, SaveWritesEveryStoredSettingInOrderAndLoadReadsItBack) {
  AppConfig config;
  config.Update([](Settings& s) {
    s.Model = "m1";
    s.SyncIntervalMinutes = 9;
    s.AutoTidy = false;
    s.MeetingFolder = "/tmp/meetings";
    s.MicrophoneDeviceNumber = 2;
  });
  config.Save(data_dir_);
  auto text = ReadText(AppConfig::ConfigPath(data_dir_));
  auto j = Json::parse(text);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 43u);
  EXPECT_EQ(j.begin().key(), "ApiKey");
  EXPECT_EQ((--j.end()).key(), "AllowPlainHttp");
  EXPECT_NE(text.find("\n  \"BaseUrl\""), std::string::npos);  // indented
  struct stat st {};
  ASSERT_EQ(::stat(AppConfig::ConfigPath(data_dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = AppConfig::Load(data_dir_)->Get();
  EXPECT_EQ(loaded.Model, "m1");
  EXPECT_EQ(loaded.SyncIntervalMinutes, 9);
  EXPECT_FALSE(loaded.AutoTidy);
  EXPECT_EQ(loaded.MeetingFolder, "/tmp/meetings");
  EXPECT_EQ(loaded.MicrophoneDeviceNumber, 2);
}

TEST_F(AppConfigTest, SecretsAreSealedInTheFileAndInTheLog) {
  const std::string secrets[] = {"sk-chat-123456", "sk-embed-abcdef", "sk-vision-zzz",
                                 "re_mail_key_1", "kadrix-token-9"};
  AppConfig config;
  config.Update([&](Settings& s) {
    s.ApiKey = secrets[0];
    s.EmbeddingApiKey = secrets[1];
    s.VisionApiKey = secrets[2];
    s.ResendApiKey = secrets[3];
    s.KadrixToken = secrets[4];
    s.KadrixApiKey = "kadrix-api-key-never-kept";
  });
  config.Save(data_dir_);
  std::string text = ReadText(AppConfig::ConfigPath(data_dir_));
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(text.find("kadrix-api-key-never-kept"), std::string::npos);
  auto j = Json::parse(text);
  EXPECT_TRUE(j["ApiKey"].get<std::string>().starts_with("v1:"));
  EXPECT_EQ(j["KadrixApiKey"], "");

  auto loaded = AppConfig::Load(data_dir_)->Get();
  EXPECT_EQ(loaded.ApiKey, secrets[0]);
  EXPECT_EQ(loaded.EmbeddingApiKey, secrets[1]);
  EXPECT_EQ(loaded.VisionApiKey, secrets[2]);
  EXPECT_EQ(loaded.ResendApiKey, secrets[3]);
  EXPECT_EQ(loaded.KadrixToken, secrets[4]);
  std::string log = LogText();
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AppConfigTest, EmptySecretIsWrittenEmptyNotSealed) {
  AppConfig().Save(data_dir_);
  auto j = Json::parse(ReadText(AppConfig::ConfigPath(data_dir_)));
  EXPECT_EQ(j["ApiKey"], "");
  EXPECT_EQ(j["KadrixToken"], "");
}

TEST_F(AppConfigTest, SaveFailsWithoutWritingWhenASecretCannotBeSealed) {
  AppConfig config;
  config.Update([](Settings& s) { s.ApiKey = "sk-must-not-leak"; });
  CredentialStore::SetKeyFailureForTesting(true);
  EXPECT_THROW(config.Save(data_dir_), std::runtime_error);
  EXPECT_FALSE(fs::exists(AppConfig::ConfigPath(data_dir_)));
  for (const auto& entry : fs::directory_iterator(data_dir_))
    EXPECT_EQ(ReadText(entry.path().string()).find("sk-must-not-leak"), std::string::npos);
}

TEST_F(AppConfigTest, OlderFileWithClearKeysLoadsThemAndTheNextSaveSealsThem) {
  WriteFile(AppConfig::ConfigPath(data_dir_),
            R"({"ApiKey": "sk-old-clear", "ResendApiKey": "re_old"})");
  auto config = AppConfig::Load(data_dir_);
  EXPECT_EQ(config->Snapshot()->ApiKey, "sk-old-clear");
  EXPECT_EQ(config->Snapshot()->ResendApiKey, "re_old");
  config->Save(data_dir_);
  std::string text = ReadText(AppConfig::ConfigPath(data_dir_));
  EXPECT_EQ(text.find("sk-old-clear"), std::string::npos);
  EXPECT_EQ(text.find("re_old"), std::string::npos);
  EXPECT_EQ(AppConfig::Load(data_dir_)->Snapshot()->ApiKey, "sk-old-clear");
}

TEST_F(AppConfigTest, SealedSecretUnderALostKeyLoadsEmpty) {
  AppConfig config;
  config.Update([](Settings& s) { s.ApiKey = "sk-lost"; });
  config.Save(data_dir_);
  fs::remove(fs::path(data_dir_) / CredentialStore::kKeyFileName);  // no keychain here
  auto loaded = AppConfig::Load(data_dir_);
  EXPECT_EQ(loaded->Snapshot()->ApiKey, "");
}

// The device key out of reach for a while: the secret reads as empty, but a save made meanwhile
// keeps its sealed text, so it opens again once the key is back; a new value still replaces it.
TEST_F(AppConfigTest, SealedSecretThatCannotBeOpenedNowSurvivesASave) {
  AppConfig config;
  config.Update([](Settings& s) {
    s.ApiKey = "sk-kept";
    s.ResendApiKey = "re-replaced";
  });
  config.Save(data_dir_);
  CredentialStore::SetKeyFailureForTesting(true);
  auto loaded = AppConfig::Load(data_dir_);
  EXPECT_EQ(loaded->Snapshot()->ApiKey, "");
  loaded->Update([](Settings& s) { s.Model = "other-model"; });
  loaded->Save(data_dir_);
  CredentialStore::SetKeyFailureForTesting(false);
  loaded = AppConfig::Load(data_dir_);
  EXPECT_EQ(loaded->Snapshot()->ApiKey, "sk-kept");
  EXPECT_EQ(loaded->Snapshot()->Model, "other-model");

  CredentialStore::SetKeyFailureForTesting(true);
  loaded = AppConfig::Load(data_dir_);
  CredentialStore::SetKeyFailureForTesting(false);
  loaded->Update([](Settings& s) { s.ResendApiKey = "re-new"; });
  loaded->Save(data_dir_);
  loaded = AppConfig::Load(data_dir_);
  EXPECT_EQ(loaded->Snapshot()->ResendApiKey, "re-new");
  EXPECT_EQ(loaded->Snapshot()->ApiKey, "sk-kept");
}

TEST_F(AppConfigTest, FileReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool throws;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"blank BaseUrl repaired", R"({"BaseUrl": "   ", "Model": "", "ApiKey": "  "})", false,
       [](const Settings& s) {
         EXPECT_EQ(s.BaseUrl, Settings::kDefaultBaseUrl);
         EXPECT_EQ(s.Model, Settings::kDefaultModel);
         EXPECT_EQ(s.ApiKey, "");
       }},
      {"missing member keeps default", R"({"ReminderIntervalMinutes": 7})", false,
       [](const Settings& s) {
         EXPECT_EQ(s.SyncIntervalMinutes, 5);
         EXPECT_EQ(s.ReminderIntervalMinutes, 7);
       }},
      {"null text is empty, not repaired unless listed",
       R"({"MeetingLanguage": null, "EmbeddingModel": null})", false,
       [](const Settings& s) {
         EXPECT_EQ(s.MeetingLanguage, "");
         EXPECT_EQ(s.EmbeddingModel, Settings::kDefaultEmbeddingModel);
       }},
      {"unknown members and case-sensitive names ignored",
       R"({"syncintervalminutes": 1, "Other": [1]})", false,
       [](const Settings& s) { EXPECT_EQ(s.SyncIntervalMinutes, 5); }},
      {"JSON null gives defaults", "null", false,
       [](const Settings& s) { EXPECT_EQ(s.Model, Settings::kDefaultModel); }},
      {"not JSON", "{\"Model\": ", true, nullptr},
      {"comment", "{ // c\n \"Model\": \"x\" }", true, nullptr},
      {"trailing comma", R"({"Model": "x",})", true, nullptr},
      {"string for a number", R"({"SyncIntervalMinutes": "5"})", true, nullptr},
      {"fraction for a number", R"({"SyncIntervalMinutes": 5.5})", true, nullptr},
      {"number for a bool", R"({"SyncEnabled": 1})", true, nullptr},
      {"number for a text", R"({"Model": 3})", true, nullptr},
      {"array at the top", "[]", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(AppConfig::ConfigPath(data_dir_), c.text);
    if (c.throws) {
      EXPECT_ANY_THROW(AppConfig::Load(data_dir_));
    } else {
      c.check(AppConfig::Load(data_dir_)->Get());
    }
  }
}

TEST_F(AppConfigTest, StoredKadrixApiKeyIsErasedFromTheFileAtLoad) {
  WriteFile(AppConfig::ConfigPath(data_dir_), R"({"KadrixApiKey": " ", "Model": "keep-me"})");
  auto config = AppConfig::Load(data_dir_);
  EXPECT_EQ(config->Snapshot()->KadrixApiKey, "");
  auto j = Json::parse(ReadText(AppConfig::ConfigPath(data_dir_)));
  EXPECT_EQ(j["KadrixApiKey"], "");
  EXPECT_EQ(j["Model"], "keep-me");
}

TEST_F(AppConfigTest, DerivedValues) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    std::function<std::string(const Settings&)> get;
    std::string expected;
  } cases[] = {
      {"base with suffix in other case", [](Settings& s) { s.BaseUrl = "https://x.example/V1"; },
       [](const Settings& s) { return s.NormalizedBaseUrl(); }, "https://x.example/V1"},
      {"base with two trailing slashes", [](Settings& s) { s.BaseUrl = " https://x.example// "; },
       [](const Settings& s) { return s.NormalizedBaseUrl(); }, "https://x.example/v1"},
      {"empty base", [](Settings& s) { s.BaseUrl = ""; },
       [](const Settings& s) { return s.NormalizedBaseUrl(); }, "https://api.openai.com/v1"},
      {"embedding base falls back to base", [](Settings& s) { s.BaseUrl = "https://b.example"; },
       [](const Settings& s) { return s.NormalizedEmbeddingBaseUrl(); }, "https://b.example/v1"},
      {"embedding base of its own",
       [](Settings& s) {
         s.BaseUrl = "https://b.example";
         s.EmbeddingBaseUrl = "https://e.example/v1/";
       },
       [](const Settings& s) { return s.NormalizedEmbeddingBaseUrl(); }, "https://e.example/v1"},
      {"proxy base given", [](Settings& s) { s.AiProxyBaseUrl = "  https://p.example/ai// "; },
       [](const Settings& s) { return s.NormalizedAiProxyBaseUrl(); }, "https://p.example/ai"},
      {"proxy base from auth server",
       [](Settings& s) { s.AuthServerUrl = "https://acct.example///"; },
       [](const Settings& s) { return s.NormalizedAiProxyBaseUrl(); },
       "https://acct.example/api/ai/v1"},
      {"proxy base from empty auth server", [](Settings& s) { s.AuthServerUrl = ""; },
       [](const Settings& s) { return s.NormalizedAiProxyBaseUrl(); }, "/api/ai/v1"},
      {"asr proxy, secure prefix in capitals",
       [](Settings& s) { s.AiProxyBaseUrl = "HTTPS://p.example/ai"; },
       [](const Settings& s) { return s.AsrProxyWebSocketUrl(); }, "wss://p.example/ai/asr/ws"},
      {"asr proxy, plain prefix", [](Settings& s) { s.AiProxyBaseUrl = "http://127.0.0.1:9/ai"; },
       [](const Settings& s) { return s.AsrProxyWebSocketUrl(); }, "ws://127.0.0.1:9/ai/asr/ws"},
      {"asr proxy, no prefix", [](Settings& s) { s.AiProxyBaseUrl = "p.example"; },
       [](const Settings& s) { return s.AsrProxyWebSocketUrl(); }, "wss://p.example/asr/ws"},
      {"asr direct takes the embedding host",
       [](Settings& s) { s.EmbeddingBaseUrl = "https://user@Dash.Example:8443/compatible-mode"; },
       [](const Settings& s) { return s.AsrWebSocketUrl(); },
       "wss://dash.example/api-ws/v1/inference"},
      {"embedding key falls back", [](Settings& s) { s.ApiKey = "k1"; },
       [](const Settings& s) { return s.EffectiveEmbeddingApiKey(); }, "k1"},
      {"embedding key of its own",
       [](Settings& s) {
         s.ApiKey = "k1";
         s.EmbeddingApiKey = "k2";
       },
       [](const Settings& s) { return s.EffectiveEmbeddingApiKey(); }, "k2"},
      {"resend key trimmed", [](Settings& s) { s.ResendApiKey = "  re_1 "; },
       [](const Settings& s) { return s.EffectiveResendApiKey(); }, "re_1"},
  };
  ::unsetenv(Settings::kResendApiKeyVariable);
  for (const auto& c : cases) {
    Settings s;
    c.set(s);
    EXPECT_EQ(c.get(s), c.expected) << c.name;
  }
}

// The account server and the AI proxy get passwords and the session token: https, or plain
// http:// to this machine only unless the settings file allows more, judged on the URL as the
// HTTP client reads it, whatever its spelling.
TEST_F(AppConfigTest, SecretAddressesAreJudgedAsTheHttpClientReadsThem) {
  using V = Settings::SecretAddress;
  struct Case {
    const char* url;
    V verdict;
  } cases[] = {
      {"http://accounts.example:5180", V::kPlainHttpElsewhere},
      {"HTTP://192.168.1.5", V::kPlainHttpElsewhere},
      {"http:///evil.example/v1", V::kPlainHttpElsewhere},  // one or three slashes: a host all
      {"http:/evil.example/v1", V::kPlainHttpElsewhere},    // the same to the client
      {"HtTp:///EVIL.example:5180", V::kPlainHttpElsewhere},
      {"http:evil.example", V::kUnusable},
      {"http:\\\\evil.example", V::kUnusable},
      {"http:\\\\\\\\evil.example/v1", V::kUnusable},
      {"accounts.example", V::kPlainHttpElsewhere},  // the client guesses http://
      {"http://127.0.0.1.evil.example", V::kPlainHttpElsewhere},
      {"http://localhost.evil.example", V::kPlainHttpElsewhere},
      {"http://user@evil.example", V::kPlainHttpElsewhere},
      {"http://127.0.0.1@evil.example", V::kPlainHttpElsewhere},
      {"http://127.0.0.1:5180@evil.example/v1", V::kPlainHttpElsewhere},
      {"http://127.0.0.1%2f@evil.example", V::kPlainHttpElsewhere},
      {"http://evil.example#@127.0.0.1", V::kPlainHttpElsewhere},
      {"http://evil.example?@127.0.0.1/", V::kPlainHttpElsewhere},
      {"http://evil.example\\@127.0.0.1", V::kSafe},  // the client connects to 127.0.0.1
      {"http://[::2]:5180", V::kPlainHttpElsewhere},
      {"http://[::ffff:127.0.0.1]/", V::kPlainHttpElsewhere},
      {"http://0.0.0.0:5180", V::kPlainHttpElsewhere},
      {"ftp://127.0.0.1/", V::kUnusable},
      {"http://", V::kUnusable},
      {"http://127.0.0.1:99999", V::kUnusable},
      {"https://accounts.example", V::kSafe},
      {"HTTPS://user@accounts.example/api", V::kSafe},
      {"https:///accounts.example", V::kSafe},
      {"http://127.0.0.1:5180", V::kSafe},
      {"  http://127.8.9.10/  ", V::kSafe},
      {"http://127.1", V::kSafe},  // the client writes it out as 127.0.0.1
      {"http://LOCALHOST:5180/", V::kSafe},
      {"http://[::1]:5180", V::kSafe},
      {"http://[0:0:0:0:0:0:0:1]/v1", V::kSafe},
      {"", V::kSafe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Settings::JudgeSecretAddress(c.url), c.verdict) << c.url;
    EXPECT_EQ(Settings::SecretAddressProblem(c.url, false).has_value(), c.verdict != V::kSafe)
        << c.url;
    EXPECT_EQ(Settings::SecretAddressProblem(c.url, true).has_value(), c.verdict == V::kUnusable)
        << c.url;
  }

  Settings s;
  EXPECT_FALSE(s.PlainHttpProblem());  // the defaults
  s.AuthServerUrl = "http://accounts.example:5180";
  auto problem = s.PlainHttpProblem();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("AuthServerUrl"), std::string::npos) << *problem;
  EXPECT_NE(problem->find("AllowPlainHttp"), std::string::npos) << *problem;
  s.AuthServerUrl = "https://accounts.example";
  s.AiProxyBaseUrl = "http://proxy.example/v1";
  ASSERT_TRUE(s.PlainHttpProblem());
  EXPECT_NE(s.PlainHttpProblem()->find("AiProxyBaseUrl"), std::string::npos);
  s.AllowPlainHttp = true;
  EXPECT_FALSE(s.PlainHttpProblem());
  s.AuthServerUrl = "http:\\\\evil.example";  // not plain http: nothing allows it
  ASSERT_TRUE(s.PlainHttpProblem());
  EXPECT_NE(s.PlainHttpProblem()->find("AuthServerUrl"), std::string::npos);
}

TEST_F(AppConfigTest, AsrDirectUrlRaisesForARelativeBase) {
  Settings s;
  s.EmbeddingBaseUrl = "not a url";
  EXPECT_ANY_THROW(s.AsrWebSocketUrl());
}

TEST_F(AppConfigTest, AiEnabledAndResendKeyFromTheEnvironment) {
  Settings s;
  s.AiUseProxy = false;
  EXPECT_FALSE(s.AiEnabled());
  s.ApiKey = "   ";
  EXPECT_FALSE(s.AiEnabled());
  s.ApiKey = "k";
  EXPECT_TRUE(s.AiEnabled());

  ::unsetenv(Settings::kResendApiKeyVariable);
  s.ResendApiKey = "  ";
  EXPECT_EQ(s.EffectiveResendApiKey(), "");
  ::setenv(Settings::kResendApiKeyVariable, " re_env ", 1);
  EXPECT_EQ(s.EffectiveResendApiKey(), "re_env");
  ::unsetenv(Settings::kResendApiKeyVariable);
}

TEST_F(AppConfigTest, KeyValueLines) {
  struct Case {
    std::string line;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"OPENAI_MODEL='gpt-x'", [](const Settings& s) { EXPECT_EQ(s.Model, "gpt-x"); }},
      {"ENGRAM_MODEL = \"gpt-y\"", [](const Settings& s) { EXPECT_EQ(s.Model, "gpt-y"); }},
      {"# OPENAI_MODEL=commented",
       [](const Settings& s) { EXPECT_EQ(s.Model, Settings::kDefaultModel); }},
      {"OPENAI_MODEL", [](const Settings& s) { EXPECT_EQ(s.Model, Settings::kDefaultModel); }},
      {"=value", [](const Settings& s) { EXPECT_EQ(s.Model, Settings::kDefaultModel); }},
      {"openai_model=lower",
       [](const Settings& s) { EXPECT_EQ(s.Model, Settings::kDefaultModel); }},
      {"OPENAI_MODEL=  ", [](const Settings& s) { EXPECT_EQ(s.Model, Settings::kDefaultModel); }},
      {"OPENAI_BASE_URL=https://x.example/v1?a=b#frag",
       [](const Settings& s) { EXPECT_EQ(s.BaseUrl, "https://x.example/v1?a=b#frag"); }},
      {"ENGRAM_API_KEY=\"'sk-q'\"", [](const Settings& s) { EXPECT_EQ(s.ApiKey, "sk-q"); }},
      {"EMBEDDING_MODEL=emb", [](const Settings& s) { EXPECT_EQ(s.EmbeddingModel, "emb"); }},
      {"RESEND_API_KEY=re_k", [](const Settings& s) { EXPECT_EQ(s.ResendApiKey, "re_k"); }},
      {"RESEND_FROM=a@b.example\r",
       [](const Settings& s) { EXPECT_EQ(s.ResendFrom, "a@b.example"); }},
      {"OPENAI_MODEL=a\nOPENAI_MODEL=b", [](const Settings& s) { EXPECT_EQ(s.Model, "b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(fs::path(data_dir_) / AppConfig::kLegacyFileName, c.line + "\n");
    auto config = AppConfig::Load(data_dir_);
    c.check(config->Get());
    EXPECT_FALSE(fs::exists(AppConfig::ConfigPath(data_dir_)));  // an import is not saved
  }
}

TEST_F(AppConfigTest, KeyValueFileIsFoundUpToTwoFoldersAbove) {
  fs::path data(data_dir_);
  WriteFile(data.parent_path().parent_path().parent_path() / AppConfig::kLegacyFileName,
            "OPENAI_MODEL=three\n");
  EXPECT_EQ(AppConfig::Load(data_dir_)->Get().Model, Settings::kDefaultModel);
  WriteFile(data.parent_path().parent_path() / AppConfig::kLegacyFileName, "OPENAI_MODEL=two\n");
  EXPECT_EQ(AppConfig::Load(data_dir_)->Get().Model, "two");
  WriteFile(data.parent_path() / AppConfig::kLegacyFileName, "OPENAI_MODEL=one\n");
  EXPECT_EQ(AppConfig::Load(data_dir_ + "/")->Get().Model, "one");
}

TEST_F(AppConfigTest, KeyValueFileThatOthersCanChangeIsPassedOver) {
  fs::path file = fs::path(data_dir_) / AppConfig::kLegacyFileName;
  WriteFile(file, "OPENAI_MODEL=planted\n", 0620);
  EXPECT_EQ(AppConfig::Load(data_dir_)->Get().Model, Settings::kDefaultModel);
  ::chmod(file.c_str(), 0602);
  EXPECT_EQ(AppConfig::Load(data_dir_)->Get().Model, Settings::kDefaultModel);
  ::chmod(file.c_str(), 0644);  // readable by others is fine
  EXPECT_EQ(AppConfig::Load(data_dir_)->Get().Model, "planted");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(AppConfig::Load(data_dir_)->Get().Model, Settings::kDefaultModel);
  }
}

TEST_F(AppConfigTest, ExistingSettingsFileWinsOverKeyValueFile) {
  WriteFile(fs::path(data_dir_) / AppConfig::kLegacyFileName, "OPENAI_MODEL=imported\n");
  WriteFile(AppConfig::ConfigPath(data_dir_), R"({"Model": "stored"})");
  EXPECT_EQ(AppConfig::Load(data_dir_)->Get().Model, "stored");
}

TEST_F(AppConfigTest, ConcurrentSavesNeverLeaveAPartialFile) {
  AppConfig config;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        config.Update([&](Settings& s) {
          s.ApiKey = "sk-" + std::to_string(t) + "-" + std::to_string(i);
          s.MeetingFolder = std::string(static_cast<std::size_t>(100 * (i % 7)), 'x');
        });
        config.Save(data_dir_);
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto text = ReadFileBytes(AppConfig::ConfigPath(data_dir_));
      if (text && !TryParseJson(*text)) ++bad;
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_NO_THROW(AppConfig::Load(data_dir_));
}

// A process killed while it saves never leaves a settings file that fails to parse.
TEST_F(AppConfigTest, KilledWhileSavingLeavesAParsableFile) {
  AppConfig seed;
  seed.Save(data_dir_);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AppConfig config;
      for (int i = 0;; ++i) {
        config.Update([&](Settings& s) {
          s.ApiKey = "sk-" + std::to_string(i);
          s.MeetingFolder = std::string(static_cast<std::size_t>(50 + (i % 13) * 400), 'f');
        });
        try {
          config.Save(data_dir_);
        } catch (...) {
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 4 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto text = ReadFileBytes(AppConfig::ConfigPath(data_dir_));
    ASSERT_TRUE(text.has_value());
    EXPECT_NO_THROW(AppConfig::Load(data_dir_)) << "round " << round;
  }
}

}  // namespace
}  // namespace engram::testing
