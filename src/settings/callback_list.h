#pragma once
// A list of callbacks that any thread may subscribe to, unsubscribe from and raise.
// Subscribing swaps in a new immutable list with compare-and-exchange, so raising never
// takes a lock and callbacks may subscribe or unsubscribe from inside a callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
    auto current = list_.load();
    for (;;) {
      auto next = std::make_shared<Entries>(*current);
      next->emplace_back(id, callback);
      std::shared_ptr<const Entries> published = std::move(next);
      if (list_.compare_exchange_weak(current, published)) return id;
    }
  }

  void Remove(SubscriptionId id) {
    auto current = list_.load();
    for (;;) {
      auto next = std::make_shared<Entries>();
      for (const auto& e : *current)
        if (e.first != id) next->push_back(e);
      if (next->size() == current->size()) return;
      std::shared_ptr<const Entries> published = std::move(next);
      if (list_.compare_exchange_weak(current, published)) return;
    }
  }

  // Calls the subscribers in subscription order; the first one that throws ends the call
  // and its error is swallowed.
  void RaiseSwallowing(Args... args) const {
    auto current = list_.load();
    try {
      for (const auto& e : *current) e.second(args...);
    } catch (...) {
    }
  }

  // Calls the subscribers in subscription order; an error of a subscriber reaches the raiser.
  void Raise(Args... args) const {
    auto current = list_.load();
    for (const auto& e : *current) e.second(args...);
  }

  std::size_t Count() const { return list_.load()->size(); }
  void Clear() { list_.store(std::make_shared<const Entries>()); }

 private:
  using Entries = std::vector<std::pair<SubscriptionId, Callback>>;
  std::atomic<std::shared_ptr<const Entries>> list_;
  std::atomic<SubscriptionId> next_id_{0};
};

}  // namespace engram
