#pragma once
// The overlay status pill: a greeting when it is installed, the title of each captured record
// and sync progress, each for a few seconds. At most one pill exists per process; it listens to
// AppEvents and shows on the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/main_thread.h"
#include "platform/overlay_pill.h"
#include "settings/app_events.h"
#include "settings/callback_list.h"

namespace engram {

struct PillOptions {
  std::chrono::milliseconds greeting{5000};
  std::chrono::milliseconds capture{5000};
  std::chrono::milliseconds sync_busy{30000};
  std::chrono::milliseconds sync_idle{3000};
};

class PillController : public std::enable_shared_from_this<PillController> {
 public:
  static constexpr const char* kBadge = "Engram";
  static constexpr const char* kGreetingTitle = "Engram is running";
  static constexpr const char* kGreetingMessage = "Captures and sync show up here.";
  static constexpr const char* kCaptureHeader = "Captured";
  static constexpr const char* kSyncBusyHeader = "Syncing…";
  static constexpr const char* kSyncIdleHeader = "Synced";
  static constexpr const char* kSyncFailedHeader = "Sync failed";

  // Main thread. Makes the pill with make_pill, greets and subscribes to the events; does
  // nothing once a pill exists. A failure, or a null pill, is logged and leaves none, so that a
  // later Install tries again.
  static void Install(
      const std::function<std::shared_ptr<OverlayPill>()>& make_pill, PillOptions options = {},
      std::shared_ptr<MainThreadDispatcher> dispatcher = MainThreadDispatcher::Current());
  static std::shared_ptr<PillController> Instance();
  // Unsubscribes and drops the pill; for tests.
  static void ResetForTesting();

  PillController(std::shared_ptr<OverlayPill> pill, PillOptions options,
                 std::shared_ptr<MainThreadDispatcher> dispatcher);
  ~PillController();

  // Main thread: shows the texts and hides the pill after duration; a later Show restarts it.
  void Show(const std::string& title, const std::string& message,
            std::chrono::milliseconds duration);
  // Any thread: queue a Show onto the main thread.
  void OnItem(const std::string& title, const std::string& id);
  void OnSync(SyncState state, const std::string& message);

 private:
  std::shared_ptr<OverlayPill> pill_;
  PillOptions options_;
  std::shared_ptr<MainThreadDispatcher> dispatcher_;
  std::uint64_t generation_ = 0;  // main thread; a hide timer acts only on its own show
  SubscriptionId item_subscription_ = 0;
  SubscriptionId sync_subscription_ = 0;
};

}  // namespace engram
