#pragma once
// A list of callbacks that any thread may subscribe to, unsubscribe from and raise.
// The list is an immutable snapshot swapped under a mutex: raising takes the lock only to copy
// the snapshot and calls the subscribers outside it, so callbacks may subscribe or unsubscribe
// from inside a callback, and a raise that is running keeps the list it started with.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace engram {

using SubscriptionId = std::uint64_t;

template <typename... Args>
class CallbackList {
 public:
  using Callback = std::function<void(Args...)>;

  CallbackList() : list_(std::make_shared<const Entries>()) {}

  // Returns the id that Remove takes; ids are never 0.
  SubscriptionId Add(Callback callback) {
    SubscriptionId id = next_id_.fetch_add(1) + 1;
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Entries>(*list_);
    next->emplace_back(id, std::move(callback));
    list_ = std::move(next);
    return id;
  }

  void Remove(SubscriptionId id) {
    std::shared_ptr<const Entries> old;  // released after the lock, so no callback dies under it
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Entries>();
    for (const auto& e : *list_)
      if (e.first != id) next->push_back(e);
    if (next->size() == list_->size()) return;
    old = std::exchange(list_, std::move(next));
  }

  // Calls the subscribers in subscription order; the first one that throws ends the call
  // and its error is logged, not passed on.
  void RaiseSwallowing(Args... args) const {
    auto current = Snapshot();
    try {
      for (const auto& e : *current) e.second(args...);
    } catch (...) {
      LogWarning("an event subscriber failed: " + MessageOf(std::current_exception()));
    }
  }

  // Calls the subscribers in subscription order; an error of a subscriber reaches the raiser.
  void Raise(Args... args) const {
    auto current = Snapshot();
    for (const auto& e : *current) e.second(args...);
  }

  std::size_t Count() const { return Snapshot()->size(); }
  void Clear() {
    std::shared_ptr<const Entries> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(list_, std::make_shared<const Entries>());
  }

 private:
  using Entries = std::vector<std::pair<SubscriptionId, Callback>>;

  std::shared_ptr<const Entries> Snapshot() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const Entries> list_;  // guarded by mutex_; never null
  std::atomic<SubscriptionId> next_id_{0};
};

}  // namespace engram
