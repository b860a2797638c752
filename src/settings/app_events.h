#pragma once
// The application-wide notifications: a record was captured through the local API, and
// the sync state changed. Safe to subscribe, unsubscribe and raise from any thread;
// callbacks run on the raising thread (hand user-interface work to the main thread).

#include <string>

#include "settings/callback_list.h"

namespace engram {

// What a sync-state notification tells: a run is going on, one ended, or one failed (the
// message then is the failure).
enum class SyncState { kBusy, kDone, kFailed };

class AppEvents {
 public:
  using ItemIngestedFn = std::function<void(const std::string& title, const std::string& id)>;
  using SyncStateFn = std::function<void(SyncState state, const std::string& message)>;

  static SubscriptionId AddItemIngested(ItemIngestedFn callback);
  static void RemoveItemIngested(SubscriptionId id);
  static SubscriptionId AddSyncStateChanged(SyncStateFn callback);
  static void RemoveSyncStateChanged(SubscriptionId id);

  // Invoke the subscribers in subscription order. A subscriber that throws ends the
  // invocation; the error never reaches the raiser.
  static void RaiseItemIngested(const std::string& title, const std::string& id);
  static void RaiseSyncState(SyncState state, const std::string& message);

  // Drops every subscriber; for tests.
  static void ResetForTesting();
};

}  // namespace engram
