#pragma once
// The API fixture with the review's clock pinned: the LocalApi is rebuilt over a manual clock
// (and, for housekeeping, a scheduler that runs its waits only when the test says so), and
// records are stored with chosen creation times.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_service.h"
#include "settings/app_config.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "web/api_fixture.h"
#include "web/local_api.h"
#include "web/static_files.h"
#include "web/web_server.h"

namespace engram::testing {

// Housekeeping waits held until the test runs them; nothing waits in real time.
struct ManualScheduler {
  struct Wait {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  LocalApi::HousekeepingScheduler Function() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lock(mutex);
      waits.push_back({delay, std::move(fn)});
      return TimerHandle();
    };
  }
  std::vector<std::chrono::milliseconds> Delays() {
    std::lock_guard lock(mutex);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& w : waits) out.push_back(w.delay);
    return out;
  }
  // Runs the oldest wait not yet run, on the calling thread; false when none is left.
  bool RunNext() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex);
      if (next >= waits.size()) return false;
      fn = waits[next++].fn;
    }
    fn();
    return true;
  }
  std::mutex mutex;
  std::deque<Wait> waits;
  std::size_t next = 0;
};

class ReviewTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    Rebuild();
  }

  // A new LocalApi behind a new server, over the manual clock and scheduler.
  void Rebuild(std::chrono::milliseconds ai_timeout = std::chrono::seconds(30)) {
    server_->Dispose();
    server_.reset();
    LocalApi::Options options;
    options.config = config_;
    options.static_files =
        StaticFiles(std::vector<PackedWebFile>{{"index.html", "<!doctype html>"}});
    options.clock = clock_;
    options.housekeeping_scheduler = scheduler_.Function();
    options.tidy_ai_timeout = ai_timeout;
    options.proactive_ai_timeout = ai_timeout;
    api_ = std::make_unique<LocalApi>(memory_, search_, memory_->RepoPtr(), std::move(options));
    server_ = std::make_unique<WebServer>(
        0, [api = api_.get()](const HttpRequest& r) { return api->HandleAsync(r); });
    api_->SetOrigin(server_->Origin());
  }

  // A ready record created `age` before the clock's now.
  Item Add(const std::string& id, const std::string& title, const std::string& content, Ticks age,
           std::optional<std::string> todo = std::nullopt,
           std::optional<std::string> origin = std::nullopt) {
    Item item;
    item.Id = id;
    item.Title = title;
    item.Content = content;
    item.Todo = std::move(todo);
    item.Origin = std::move(origin);
    item.CreatedAt = item.UpdatedAt = FloorToMicros(clock_->Now() - age);
    memory_->Repo().Insert(item);
    return item;
  }

  SyncStore Chat() {
    SyncStore s;
    s.SetScopeUserId(std::string(kApiUser));
    return s;
  }

  void SetAi(bool on) {
    config_->Update([&](Settings& s) { s.ApiKey = on ? "sk-test" : ""; });
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(FloorToMicros(NowUtc()));
  ManualScheduler scheduler_;
};

}  // namespace engram::testing
