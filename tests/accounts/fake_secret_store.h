/*
 * Keeps secrets in a map and lets a test decide how coming store calls answer. The four overrides
 * first go through Take, which counts the call and hands back a forced status if there is one;
 * only without one do they look at the items. Put, Item and ItemCount reach the map directly, so a
 * test can prepare and inspect it without changing the counts or using up scripted answers. One
 * mutex guards all of this state.
 */
#pragma once
// An in-memory secret store whose answers can be scripted per operation, so that every
// status the keychain holder branches on can be played.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.h"

namespace engram::testing {

class FakeSecretStore final : public SecretStore {
 public:
  enum Op { kFind, kUpdate, kAdd, kRemove };

  // The next call of op answers status without touching the items.
  void Script(Op op, SecretStatus status) {
    std::lock_guard lock(mutex_);
    // Answers queue up per operation and are used in the order they were scripted, one per call.
    scripted_[op].push_back(status);
  }
  // Every call answers kUnavailable from now on.
  void SetUnavailable(bool on) {
    std::lock_guard lock(mutex_);
    unavailable_ = on;
  }
  int Calls(Op op) const {
    std::lock_guard lock(mutex_);
    // find is used because operator[] would insert an entry, which a const method cannot do; an
    // operation never called counts as 0.
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  // Must not hold mutex_ itself: each Calls locks it, and a std::mutex cannot be locked twice by
  // one thread.
  int TotalCalls() const { return Calls(kFind) + Calls(kUpdate) + Calls(kAdd) + Calls(kRemove); }
  std::optional<std::string> Item(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t ItemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  void Put(const std::string& service, const std::string& account, const std::string& data) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = data;
  }

  SecretLookup Find(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    // A forced status comes with empty data, even when the item exists.
    if (auto s = Take(kFind)) return {*s, {}};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {SecretStatus::kNotFound, {}};
    return {SecretStatus::kSuccess, it->second};
  }
  SecretStatus Update(const std::string& service, const std::string& account,
                      const std::string& data) override {
    std::lock_guard lock(mutex_);
    if (auto s = Take(kUpdate)) return *s;
    auto it = items_.find({service, account});
    // Update never creates an item and Add never overwrites one, so a caller has to handle
    // kNotFound and kDuplicate.
    if (it == items_.end()) return SecretStatus::kNotFound;
    it->second = data;
    return SecretStatus::kSuccess;
  }
  SecretStatus Add(const std::string& service, const std::string& account,
                   const std::string& data) override {
    std::lock_guard lock(mutex_);
    if (auto s = Take(kAdd)) return *s;
    if (items_.count({service, account})) return SecretStatus::kDuplicate;
    items_[{service, account}] = data;
    return SecretStatus::kSuccess;
  }
  SecretStatus Remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (auto s = Take(kRemove)) return *s;
    return items_.erase({service, account}) ? SecretStatus::kSuccess : SecretStatus::kNotFound;
  }

 private:
  // The caller must already hold mutex_. Unavailability wins over scripted answers and leaves them
  // queued, so they apply again once it is switched off. An empty result tells the caller to carry
  // on with the real items.
  std::optional<SecretStatus> Take(Op op) {
    ++calls_[op];
    if (unavailable_) return SecretStatus::kUnavailable;
    auto& q = scripted_[op];
    if (q.empty()) return std::nullopt;
    SecretStatus s = q.front();
    q.pop_front();
    return s;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<Op, std::deque<SecretStatus>> scripted_;
  std::map<Op, int> calls_;
  bool unavailable_ = false;
};

}  // namespace engram::testing
