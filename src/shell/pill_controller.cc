/*
 * Keeps one status pill for the process and turns app events into short-lived texts on it. Install
 * builds the controller, stores it in a mutex-guarded slot, greets, then subscribes to item and
 * sync events. OnItem and OnSync carry each event to the main thread through the dispatcher, where
 * Show sets the texts and schedules the hide. Queued work and subscriptions hold only weak
 * pointers, so they do nothing once the controller is gone.
 */
#include "shell/pill_controller.h"

#include "settings/app_events.h"
#include "util/log.h"

namespace engram {
namespace {

std::mutex g_mutex;
// Allocated once and never deleted, so no static destructor tears the pill down at process exit.
std::shared_ptr<PillController>& Slot() {
  static auto* slot = new std::shared_ptr<PillController>();
  return *slot;
}

}  // namespace

void PillController::Install(const std::function<std::shared_ptr<OverlayPill>()>& make_pill,
                             PillOptions options,
                             std::shared_ptr<MainThreadDispatcher> dispatcher) {
  {
    // The lock is released before make_pill runs, because g_mutex is not recursive and Instance
    // takes it too; staying on the main thread keeps two installs from overlapping.
    std::lock_guard lock(g_mutex);
    if (Slot()) return;
  }
  try {
    std::shared_ptr<OverlayPill> pill = make_pill ? make_pill() : nullptr;
    if (!pill) throw std::runtime_error("this session has no place for the pill");
    auto controller =
        std::make_shared<PillController>(std::move(pill), options, std::move(dispatcher));
    {
      std::lock_guard lock(g_mutex);
      Slot() = controller;
    }
    controller->Show(kGreetingTitle, kGreetingMessage, options.greeting);
    LogInfo("Status pill installed");
    std::weak_ptr<PillController> weak = controller;
    controller->item_subscription_ =
        AppEvents::AddItemIngested([weak](const std::string& title, const std::string& id) {
          if (auto self = weak.lock()) self->OnItem(title, id);
        });
    controller->sync_subscription_ =
        AppEvents::AddSyncStateChanged([weak](SyncState state, const std::string& message) {
          if (auto self = weak.lock()) self->OnSync(state, message);
        });
  } catch (const std::exception& e) {
    LogInfo(std::string("Status pill not installed: ") + e.what());
  }
}

std::shared_ptr<PillController> PillController::Instance() {
  std::lock_guard lock(g_mutex);
  return Slot();
}

void PillController::ResetForTesting() {
  std::shared_ptr<PillController> controller;
  {
    std::lock_guard lock(g_mutex);
    // Moved into the local so that, if this was the last reference, the destructor unsubscribes
    // after the lock is released.
    controller = std::move(Slot());
    Slot().reset();
  }
}

PillController::PillController(std::shared_ptr<OverlayPill> pill, PillOptions options,
                               std::shared_ptr<MainThreadDispatcher> dispatcher)
    : pill_(std::move(pill)), options_(options), dispatcher_(std::move(dispatcher)) {}

PillController::~PillController() {
  if (item_subscription_) AppEvents::RemoveItemIngested(item_subscription_);
  if (sync_subscription_) AppEvents::RemoveSyncStateChanged(sync_subscription_);
}

void PillController::Show(const std::string& title, const std::string& message,
                          std::chrono::milliseconds duration) {
  if (!pill_) return;
  pill_->SetTexts(title, message);
  pill_->SetVisible(true);
  // With the default times, a greeting at 0 ms is generation 1 and a capture at 3000 ms is
  // generation 2: the greeting's timer at 5000 ms finds 2 and does nothing, and the capture hides
  // at 8000 ms.
  std::uint64_t generation = ++generation_;
  std::weak_ptr<PillController> weak = weak_from_this();
  dispatcher_->PostDelayed(duration, [weak, generation] {
    auto self = weak.lock();
    if (self && self->generation_ == generation) self->pill_->SetVisible(false);
  });
}

void PillController::OnItem(const std::string& title, const std::string&) {
  std::weak_ptr<PillController> weak = weak_from_this();
  dispatcher_->Post([weak, title] {
    if (auto self = weak.lock()) self->Show(kCaptureHeader, title, self->options_.capture);
  });
}

void PillController::OnSync(SyncState state, const std::string& message) {
  std::weak_ptr<PillController> weak = weak_from_this();
  dispatcher_->Post([weak, state, message] {
    auto self = weak.lock();
    if (!self) return;
    const bool busy = state == SyncState::kBusy;
    const char* header = busy                          ? kSyncBusyHeader
                         : state == SyncState::kFailed ? kSyncFailedHeader
                                                       : kSyncIdleHeader;
    // Busy stays up for 30 s by default unless a later text replaces it; a failure gets the same 3
    // s as idle.
    self->Show(header, message, busy ? self->options_.sync_busy : self->options_.sync_idle);
  });
}

}  // namespace engram
