/*
 * Forwards the static event calls to two callback lists shared by the whole process, one per
 * event.
 */
#include "settings/app_events.h"

namespace engram {
namespace {

struct Lists {
  CallbackList<const std::string&, const std::string&> item_ingested;
  CallbackList<SyncState, const std::string&> sync_state;
};

Lists& L() {
  static Lists* lists = new Lists();  // outlives every pool thread at exit
  return *lists;
}

}  // namespace

// Each list numbers its own subscriptions from 1, so both can hand out the same id: pass one only
// to the Remove of its own event.
SubscriptionId AppEvents::AddItemIngested(ItemIngestedFn callback) {
  return L().item_ingested.Add(std::move(callback));
}
void AppEvents::RemoveItemIngested(SubscriptionId id) { L().item_ingested.Remove(id); }
SubscriptionId AppEvents::AddSyncStateChanged(SyncStateFn callback) {
  return L().sync_state.Add(std::move(callback));
}
void AppEvents::RemoveSyncStateChanged(SubscriptionId id) { L().sync_state.Remove(id); }

void AppEvents::RaiseItemIngested(const std::string& title, const std::string& id) {
  L().item_ingested.RaiseSwallowing(title, id);
}
void AppEvents::RaiseSyncState(SyncState state, const std::string& message) {
  L().sync_state.RaiseSwallowing(state, message);
}

// Clearing keeps the id counters, so an old id cannot remove a later subscriber.
void AppEvents::ResetForTesting() {
  L().item_ingested.Clear();
  L().sync_state.Clear();
}

}  // namespace engram
