#pragma once
// A memory service over real SQLite files in a temporary data directory, the fake AI server
// on 127.0.0.1, a manual clock and a pinned time zone, with the sync, reminder and search
// cache seams registered as one recorder. For the tests of merges, edits, deletions, remote
// changes, the account wipe and the backfill.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "doubles/fake_ai_server.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "support/temp_dir.h"
#include "support/time_zones.h"
#include "util/files.h"
#include "util/instant.h"
#include "util/log.h"
#include "vectors/vector_store.h"

namespace engram::testing {

using namespace std::chrono_literals;

// Records every call that reaches the seams a lower layer uses.
struct SeamRecorder : SyncRequester, ReminderTicker, SearchCacheInvalidator {
  void RequestSync(int delay_ms) override { Push("sync " + std::to_string(delay_ms)); }
  void TickSoon(int delay_ms) override { Push("tick " + std::to_string(delay_ms)); }
  void InvalidateCache() override { Push("cache"); }
  void Push(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::size_t Count(const std::string& s) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), s));
  }
  void Clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// A fresh process state for a memory service in dir: the database there, the log in it, every
// seam a lower layer uses reaching recorder, and no proxy token.
inline void ResetForMemoryService(const TempDir& dir,
                                  const std::shared_ptr<SeamRecorder>& recorder) {
  App::ResetForTesting();
  Db::ResetForTesting();
  Db::Initialize(dir.str());
  SetLogPath((dir.path() / "engram.log").string());
  App::SetSync(nullptr, recorder);
  App::SetReminder(nullptr, recorder);
  App::SetSearch(nullptr, recorder);
  AiService::SetProxyTokenProvider(nullptr);
}

// The signed-in user as the account layer would report it; changeable by a test.
class CurrentUser {
 public:
  void Set(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }
  std::optional<std::string> Get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

inline Instant At(int y, int mo, int d, int h = 0, int mi = 0) { return UtcAt(y, mo, d, h, mi); }

class RecordFixture : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "me";

  void SetUp() override {
    SetLocalTimeZone("Europe/Berlin");
    ResetForMemoryService(dir_, recorder_);
    user_->Set(kUser);
    UseAi(true);
  }
  void TearDown() override {
    if (service_) {
      service_->StopBackground();
      EXPECT_TRUE(service_->WaitForBackgroundWork(20s));
    }
    service_.reset();
    App::ResetForTesting();
    Db::ResetForTesting();
  }

  void UseAi(bool on) {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = on ? "sk-test" : "";
      s.BaseUrl = ai_.Origin();
      s.Model = "chat-model";
      s.VisionModel = "";
      s.VisionApiKey = "";
      s.EmbeddingModel = "embed-model";
    });
  }

  MemoryServiceOptions Options() {
    MemoryServiceOptions o;
    o.clock = clock_;
    o.current_user = [u = user_] { return u->Get(); };
    o.wipe_sweep_wait = 5s;
    return o;
  }

  // Gives each step of the background work (the AI's passes, embedding, retries) `budget`.
  void GiveEachStep(std::chrono::milliseconds budget) {
    options_.text_ai_budget = budget;
    options_.first_vectorize_budget = budget;
    options_.retry_budget = budget;
    options_.retry_pause = std::chrono::milliseconds(10);
    options_.second_retry_budget = budget;
    options_.upgrade_ai_budget = budget;
    options_.upgrade_vectorize_budget = budget;
  }

  MemoryService& Service() {
    if (!service_) {
      service_ = std::make_shared<MemoryService>(dir_.str(), config_, options_);
      service_->Repo().SetScopeUserId(user_->Get());
    }
    return *service_;
  }
  // Signs in (or out) for the service: the account id, the repository's scope and the
  // workspace all follow.
  void SignIn(std::optional<std::string> id) {
    user_->Set(id);
    Service().Repo().SetScopeUserId(id);
  }
  void Settle() { ASSERT_TRUE(Service().WaitForBackgroundWork(20s)); }

  // Stores a ready record for the current scope.
  Item Store(const std::string& id, const std::string& title, const std::string& content,
             Instant created = At(2025, 3, 1, 8)) {
    Item item;
    item.Id = id;
    item.Title = title;
    item.Content = content;
    item.Summary = content;
    item.CreatedAt = item.UpdatedAt = created;
    Service().Repo().Insert(item);
    return item;
  }
  // Writes bytes to the uploads folder under this name.
  std::filesystem::path Upload(const std::string& name, const std::string& bytes = "image bytes") {
    auto path = std::filesystem::path(Service().UploadsDir()) / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Embeds text for a record straight into a workspace.
  void Embed(const std::string& workspace, const std::string& id, const std::string& text) {
    Service().Vectors().UpsertAsync(Service().Ai(), workspace, id, text, CancellationToken::None(),
                                    Service().Ai().EmbeddingModelName(), 1);
  }
  std::vector<std::string> VectorIds(const std::string& workspace) {
    std::vector<std::string> ids;
    auto store = Service().Vectors().LoadAsync(workspace);
    for (const auto& [id, chunks] : store->Items) ids.push_back(id);
    return ids;
  }
  int Tombstones(const std::string& user) {
    SyncStore store;
    store.SetScopeUserId(user);
    return store.CountTombstones();
  }
  std::string Log() { return ReadFileBytes(dir_.path() / "engram.log").value_or(""); }
  std::size_t CountIn(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

  TempDir dir_;
  FakeAiServer ai_{"/v1", 16};
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
  std::shared_ptr<SeamRecorder> recorder_ = std::make_shared<SeamRecorder>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(At(2025, 6, 2, 10));
  std::shared_ptr<CurrentUser> user_ = std::make_shared<CurrentUser>();
  MemoryServiceOptions options_ = Options();
  std::shared_ptr<MemoryService> service_;
};

}  // namespace engram::testing
