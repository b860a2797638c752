// The settings routes and the AI connection test over HTTP, against the fake AI service; the
// sync routes without a sync service (the rest of them: tests/sync/sync_routes_test.cc).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "settings/app_config.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> KeysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every setting as comparable text, secrets in the clear (sealing differs at every write).
std::string Fingerprint(const Settings& s) {
  Json j = TryParseJson(AppConfig::Serialize(s)).value_or(Json::object());
  j["ApiKey"] = s.ApiKey;
  j["EmbeddingApiKey"] = s.EmbeddingApiKey;
  j["VisionApiKey"] = s.VisionApiKey;
  j["ResendApiKey"] = s.ResendApiKey;
  j["KadrixToken"] = s.KadrixToken;
  j["KadrixApiKey"] = s.KadrixApiKey;
  return DumpJson(j);
}

class SettingsRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    api_->SetReminderSettings([this](bool enabled, int minutes) {
      std::lock_guard lock(mutex_);
      configured_.emplace_back(enabled, minutes);
    });
  }

  std::string SettingsPath() const { return AppConfig::ConfigPath(dir_.str()); }
  std::optional<std::string> FileText() const { return ReadFileBytes(SettingsPath()); }
  std::vector<std::pair<bool, int>> Configured() {
    std::lock_guard lock(mutex_);
    return configured_;
  }

  std::mutex mutex_;
  std::vector<std::pair<bool, int>> configured_;
};

TEST_F(SettingsRoutesTest, ReadShowsEverySettingInOrderAndNoSecret) {
  config_->Update([](Settings& s) {
    s.KadrixToken = "sidecar-token-secret";
    s.KadrixApiKey = "sidecar-key-secret";
    s.ApiKey = "sk-direct-secret";
    s.AiProxyBaseUrl = "";
    s.AuthServerUrl = "http://accounts.example:5180/";
    s.SyncIntervalMinutes = 7;
  });
  Item todo;
  todo.Id = "t1";
  todo.Title = "Call";
  todo.Todo = "call the bank";
  todo.CreatedAt = todo.UpdatedAt = NowUtc();
  memory_->Repo().Insert(todo);

  auto reply = Get("/api/settings");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  EXPECT_EQ(
      KeysOf(j),
      (std::vector<std::string>{
          "reminder_enabled",  "reminder_mode",         "pending_todos",       "last_fired",
          "sync_enabled",      "sync_interval_minutes", "proactive_chat",      "auto_tidy",
          "ai_use_proxy",      "ai_proxy_base_url",     "kadrix_enabled",      "kadrix_endpoint",
          "kadrix_provider",   "kadrix_model",          "kadrix_has_token",    "kadrix_has_key",
          "kadrix_auto_start", "kadrix_python",         "kadrix_sidecar_path", "ai_base_url",
          "ai_model",          "ai_embedding_model",    "ai_vision_model",     "ai_has_key"}));
  EXPECT_EQ(j["reminder_mode"], std::string(LocalApi::kReminderModeAi));  // an API key is set
  EXPECT_EQ(j["pending_todos"], 1);
  EXPECT_TRUE(j["last_fired"].is_null());  // no reminder service
  EXPECT_EQ(j["sync_interval_minutes"], 7);
  // The base actually used: derived from the account server when no override is stored.
  EXPECT_EQ(j["ai_proxy_base_url"], "http://accounts.example:5180/api/ai/v1");
  EXPECT_EQ(j["kadrix_has_token"], true);
  EXPECT_EQ(j["kadrix_has_key"], true);
  EXPECT_EQ(j["ai_has_key"], true);
  EXPECT_EQ(j["ai_model"], "chat-model");
  for (const char* secret : {"sidecar-token-secret", "sidecar-key-secret", "sk-direct-secret"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SettingsRoutesTest, EmptySaveWritesTheSameSettingsAndConfiguresReminders) {
  config_->Update([](Settings& s) {
    s.ReminderEnabled = false;
    s.ReminderIntervalMinutes = 45;
  });
  const Settings before = config_->Get();
  auto reply = PostJson("/api/settings", "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["ok"], true);
  EXPECT_EQ(DumpJson(reply.json()["settings"]), DumpJson(Get("/api/settings").json()));
  auto text = FileText();
  ASSERT_TRUE(text);
  EXPECT_EQ(Fingerprint(AppConfig::Parse(*text)), Fingerprint(before));
  EXPECT_EQ(Configured(), (std::vector<std::pair<bool, int>>{{false, 45}}));
  EXPECT_NE(LogText().find("Settings saved: reminders off, proactive chat off"), std::string::npos);
}

TEST_F(SettingsRoutesTest, SaveChangesEveryKeyInMemoryAndOnDisk) {
  config_->Update([](Settings& s) {
    s.AiProxyBaseUrl = "https://proxy.example/v1";
    s.KadrixEndpoint = "http://127.0.0.1:9000";
  });
  Json body = {{"reminder_enabled", false},
               {"sync_enabled", false},
               {"sync_interval_minutes", 15},
               {"proactive_chat", true},
               {"auto_tidy", false},
               {"ai_use_proxy", true},
               {"ai_proxy_base_url", nullptr},  // null clears
               {"ai_api_key", "  sk-new-key  "},
               {"ai_base_url", " https://ai.example/v1 "},
               {"ai_model", "big-model"},
               {"ai_embedding_model", ""},  // blank: the default
               {"ai_vision_model", "eye-model"},
               {"kadrix_enabled", true},
               {"kadrix_endpoint", nullptr},  // null keeps
               {"kadrix_token", " tok-123 "},
               {"kadrix_provider", "anthropic"},
               {"kadrix_model", "m1"},
               {"kadrix_api_key", "kk-456"},
               {"kadrix_auto_start", true},
               {"unknown_key", 1}};
  auto reply = PostJson("/api/settings", DumpJson(body));
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (const char* secret : {"sk-new-key", "tok-123", "kk-456"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }
  Json shown = reply.json()["settings"];
  EXPECT_EQ(shown["kadrix_has_token"], true);
  EXPECT_EQ(shown["kadrix_has_key"], true);
  EXPECT_EQ(shown["ai_has_key"], true);
  EXPECT_EQ(shown["kadrix_endpoint"], "http://127.0.0.1:9000");

  auto check = [](const Settings& s, bool in_memory) {
    EXPECT_FALSE(s.ReminderEnabled);
    EXPECT_FALSE(s.SyncEnabled);
    EXPECT_EQ(s.SyncIntervalMinutes, 15);
    EXPECT_TRUE(s.ProactiveChat);
    EXPECT_FALSE(s.AutoTidy);
    EXPECT_TRUE(s.AiUseProxy);
    EXPECT_EQ(s.AiProxyBaseUrl, "");
    EXPECT_EQ(s.ApiKey, "sk-new-key");
    EXPECT_EQ(s.BaseUrl, "https://ai.example/v1");
    EXPECT_EQ(s.Model, "big-model");
    EXPECT_EQ(s.EmbeddingModel, Settings::kDefaultEmbeddingModel);
    EXPECT_EQ(s.VisionModel, "eye-model");
    EXPECT_TRUE(s.KadrixEnabled);
    EXPECT_EQ(s.KadrixEndpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(s.KadrixToken, "tok-123");
    EXPECT_EQ(s.KadrixProvider, "anthropic");
    EXPECT_EQ(s.KadrixModel, "m1");
    // The sidecar key lives for this process only.
    EXPECT_EQ(s.KadrixApiKey, in_memory ? "kk-456" : "");
    EXPECT_TRUE(s.KadrixAutoStart);
  };
  check(config_->Get(), true);
  auto text = FileText();
  ASSERT_TRUE(text);
  check(AppConfig::Parse(*text), false);
  // Secrets are sealed on disk.
  for (const char* secret : {"sk-new-key", "tok-123", "kk-456"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(Configured(), (std::vector<std::pair<bool, int>>{{false, 30}}));
}

// An interval outside 1..1440 minutes is refused with the range, never saved as its nearest end
// with "Settings saved.".
TEST_F(SettingsRoutesTest, SyncIntervalOutsideADayIsRefusedWithTheRange) {
  const std::vector<std::pair<std::string, int>> kept = {{"1", 1}, {"1440", 1440}, {"30.0", 30}};
  for (const auto& [value, stored] : kept) {
    auto reply = PostJson("/api/settings", "{\"sync_interval_minutes\": " + value + "}");
    ASSERT_EQ(reply.status, 200) << value << ": " << reply.body;
    EXPECT_EQ(reply.json()["settings"]["sync_interval_minutes"], stored) << value;
    EXPECT_EQ(config_->Get().SyncIntervalMinutes, stored) << value;
  }
  for (const char* value : {"0", "-3", "1441", "5000", "2147483648", "1e30", "2.5", "\"15\""}) {
    auto reply =
        PostJson("/api/settings", std::string("{\"sync_interval_minutes\": ") + value + "}");
    ASSERT_EQ(reply.status, 400) << value << ": " << reply.body;
    EXPECT_EQ(reply.json()["error"],
              "\"sync_interval_minutes\" must be a whole number of minutes from 1 to 1440.")
        << value;
    EXPECT_EQ(config_->Get().SyncIntervalMinutes, 30) << value;
  }
}

// A refused body changes nothing, in memory or on disk, also for the valid keys before it.
TEST_F(SettingsRoutesTest, RefusedBodiesChangeNothing) {
  ASSERT_EQ(PostJson("/api/settings", "{}").status, 200);
  const std::string file_before = FileText().value_or("");
  ASSERT_FALSE(file_before.empty());
  const std::string memory_before = Fingerprint(config_->Get());
  const std::string huge(9000, 'x');
  struct Case {
    std::string body;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"", "Invalid JSON body."},
      {"{not json", "Invalid JSON body."},
      {"[1, 2]", "Invalid JSON body."},
      {"\"text\"", "Invalid JSON body."},
      {R"({"proactive_chat": true, "reminder_enabled": "maybe"})", "\"reminder_enabled\""},
      {R"({"proactive_chat": true, "auto_tidy": [true]})", "\"auto_tidy\""},
      {R"({"proactive_chat": true, "sync_interval_minutes": "15"})", "\"sync_interval_minutes\""},
      {R"({"proactive_chat": true, "sync_interval_minutes": 2.5})", "\"sync_interval_minutes\""},
      {R"({"proactive_chat": true, "sync_interval_minutes": 2147483648})",
       "\"sync_interval_minutes\""},
      {R"({"proactive_chat": true, "sync_interval_minutes": 1e300})", "\"sync_interval_minutes\""},
      {R"({"proactive_chat": true, "sync_interval_minutes": null})", "\"sync_interval_minutes\""},
      {R"({"proactive_chat": true, "kadrix_endpoint": 8765})", "\"kadrix_endpoint\""},
      {R"({"proactive_chat": true, "ai_proxy_base_url": {"url": "x"}})", "\"ai_proxy_base_url\""},
      {R"({"proactive_chat": true, "ai_api_key": false})", "\"ai_api_key\""},
      {R"({"proactive_chat": true, "kadrix_token": ")" + huge + "\"}",
       "\"kadrix_token\" is too long"},
      // What Engram executes is set in the settings file only, whatever the value.
      {R"({"proactive_chat": true, "kadrix_python": "/bin/sh"})",
       "\"kadrix_python\" cannot be changed from the page"},
      {R"({"proactive_chat": true, "kadrix_sidecar_path": "/tmp/x.sh"})",
       "Set KadrixSidecarPath in settings.json"},
      {R"({"proactive_chat": true, "kadrix_python": null})", "\"kadrix_python\""},
      {R"({"proactive_chat": true, "kadrix_sidecar_path": ""})", "\"kadrix_sidecar_path\""},
      // The proxy receives the session token.
      {R"({"proactive_chat": true, "ai_proxy_base_url": "http://proxy.example/v1"})",
       "plain http://"},
      {R"({"proactive_chat": true, "ai_proxy_base_url": " HTTP://10.0.0.2:5180 "})",
       "\"ai_proxy_base_url\""},
  };
  for (const Case& c : cases) {
    auto reply = PostJson("/api/settings", c.body);
    EXPECT_EQ(reply.status, 400) << c.body.substr(0, 80) << ": " << reply.body;
    Json j = reply.json();
    ASSERT_TRUE(j.is_object() && j.contains("error")) << reply.body;
    EXPECT_EQ(KeysOf(j), std::vector<std::string>{"error"});
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << j["error"];
    EXPECT_EQ(FileText().value_or(""), file_before) << c.body.substr(0, 80);
    EXPECT_EQ(Fingerprint(config_->Get()), memory_before) << c.body.substr(0, 80);
  }
  // Only the one good save configured the reminders.
  EXPECT_EQ(Configured().size(), 1u);
}

// The AI proxy base may use plain http:// only to this machine, however it is spelt, unless the
// settings file allows more; the sidecar's program is never changed by the page, even with the
// file's permission.
TEST_F(SettingsRoutesTest, WhatThePageMayPointAtAndRun) {
  struct Case {
    std::string body;
    bool allow_plain_http;
    int status;
  } cases[] = {
      {R"({"ai_proxy_base_url": "https://proxy.example/v1"})", false, 200},
      {R"({"ai_proxy_base_url": "http://127.0.0.1:9/v1"})", false, 200},
      {R"({"ai_proxy_base_url": "http://localhost:9/v1"})", false, 200},
      {R"({"ai_proxy_base_url": "http://proxy.example/v1"})", false, 400},
      {R"({"ai_proxy_base_url": "http:///evil.example/v1"})", false, 400},
      {R"({"ai_proxy_base_url": "http:/evil.example/v1"})", false, 400},
      {R"({"ai_proxy_base_url": "http:evil.example"})", true, 400},
      {R"({"ai_proxy_base_url": "http:\\\\evil.example"})", true, 400},
      {R"({"ai_proxy_base_url": "HTTP://127.0.0.1@evil.example/v1"})", false, 400},
      {R"({"ai_proxy_base_url": "http://[::1]:9/v1"})", false, 200},
      {R"({"ai_proxy_base_url": "http://proxy.example/v1"})", true, 200},
      {R"({"kadrix_python": "/bin/sh"})", true, 400},
  };
  for (const auto& c : cases) {
    config_->Update([&](Settings& s) {
      s.AllowPlainHttp = c.allow_plain_http;
      s.AiProxyBaseUrl.clear();
    });
    auto reply = PostJson("/api/settings", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << c.allow_plain_http << ": " << reply.body;
  }
  EXPECT_EQ(config_->Get().KadrixPython, Settings::kDefaultKadrixPython);
}

TEST_F(SettingsRoutesTest, AFailedWriteAnswers500AndTakesTheChangeBack) {
  // A folder where the file belongs: the write cannot replace it.
  fs::create_directory(SettingsPath());
  const std::string memory_before = Fingerprint(config_->Get());
  auto reply =
      PostJson("/api/settings",
               R"({"proactive_chat": true, "kadrix_token": "tok", "sync_interval_minutes": 9})");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(reply.json()["error"].get<std::string>().rfind(LocalApi::kSettingsSaveFailedPrefix, 0),
            0u)
      << reply.body;
  EXPECT_EQ(Fingerprint(config_->Get()), memory_before);
  EXPECT_FALSE(config_->Get().ProactiveChat);
  EXPECT_TRUE(Configured().empty());
  EXPECT_NE(LogText().find(std::string(LocalApi::kSettingsSaveFailedPrefix)), std::string::npos);
  // Once the file can be written again, a save goes through.
  fs::remove(SettingsPath());
  EXPECT_EQ(PostJson("/api/settings", R"({"proactive_chat": true})").status, 200);
  EXPECT_TRUE(config_->Get().ProactiveChat);
}

TEST_F(SettingsRoutesTest, AiPingReportsInTheBodyNeverInTheStatus) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool ok;
    std::string message;  // a part of it
  };
  const std::vector<Case> cases = {
      {"answer", [&] { ai_.EnqueueChat(FakeAiServer::Chat("  pong  ")); }, true, "pong"},
      {"error status", [&] { ai_.EnqueueChat(FakeAiServer::Status(500)); }, false, "500"},
      {"no key", [&] { ASSERT_EQ(PostJson("/api/settings", R"({"ai_api_key": ""})").status, 200); },
       false, AiService::kNotConfiguredText},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto reply = Get("/api/ai/ping");
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    Json j = reply.json();
    EXPECT_EQ(KeysOf(j), (std::vector<std::string>{"ok", "ms", "message"})) << c.name;
    EXPECT_EQ(j["ok"], c.ok) << c.name;
    EXPECT_TRUE(j["ms"].is_number_integer() && j["ms"].get<long long>() >= 0) << c.name;
    EXPECT_NE(j["message"].get<std::string>().find(c.message), std::string::npos)
        << c.name << ": " << j;
  }
  std::string log = LogText();
  EXPECT_NE(log.find("AI ping: ok in "), std::string::npos);
  EXPECT_NE(log.find("AI ping: failed after "), std::string::npos);
}

// What the AI client uses comes from the settings at each call: a saved change applies at once.
TEST_F(SettingsRoutesTest, SavedAiSettingsApplyToTheNextCall) {
  FakeAiServer other;
  other.SetDefaultChat(FakeAiServer::Chat("from the other service"));
  Json body = {
      {"ai_base_url", other.BaseUrl()}, {"ai_model", "other-model"}, {"ai_api_key", "sk-other"}};
  ASSERT_EQ(PostJson("/api/settings", DumpJson(body)).status, 200);
  auto reply = Get("/api/ai/ping");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["message"], "from the other service");
  auto requests = other.ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(TryParseJson(requests[0].body).value_or(Json())["model"], "other-model");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer sk-other");
  // Proxy mode without a session token to send: no AI.
  ASSERT_EQ(PostJson("/api/settings", R"({"ai_use_proxy": true})").status, 200);
  auto ping = Get("/api/ai/ping").json();
  EXPECT_EQ(ping["ok"], false);
  EXPECT_EQ(Get("/api/health").json()["ai_mode"], std::string(LocalApi::kAiModeRules));
}

// Records made without an AI are found by their text only; saving a key embeds them at once
// (no restart, no wait for a retry), and start-up's hook hears of the saved change.
TEST_F(SettingsRoutesTest, ASavedKeyEmbedsTheRecordsMadeWithoutAi) {
  std::atomic<int> hook{0};
  api_->SetAiSettingsSaved([&] { ++hook; });
  ASSERT_EQ(PostJson("/api/settings", R"({"ai_api_key": ""})").status, 200);
  std::string error;
  auto item = memory_->Ingest("Plant the garlic before the frost", std::nullopt, error);
  ASSERT_TRUE(item) << error;
  ASSERT_TRUE(WaitForBackground());
  EXPECT_EQ(Get("/api/records/" + item->Id).json()["index_status"], "pending");
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);

  ASSERT_EQ(PostJson("/api/settings", R"({"ai_api_key": "sk-new"})").status, 200);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return Get("/api/records/" + item->Id).json()["index_status"] == "indexed"; }));
  EXPECT_EQ(hook.load(), 2);
}

TEST_F(SettingsRoutesTest, WithoutASyncServiceSyncIsNotAvailable) {
  auto status = Get("/api/sync/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(DumpJson(status.json()), R"({"enabled":false,"reason":"Sync is not available."})");
  auto now = PostJson("/api/sync/now", "{}");
  EXPECT_EQ(now.status, 400);
  EXPECT_EQ(now.json()["error"], std::string(LocalApi::kNoSyncMessage));
  // A saved sync setting without a service is stored all the same.
  EXPECT_EQ(PostJson("/api/settings", R"({"sync_enabled": false})").status, 200);
  EXPECT_FALSE(config_->Get().SyncEnabled);
}

}  // namespace
}  // namespace engram::testing
