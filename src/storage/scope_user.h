#pragma once
// The user a repository is scoped to. Set by the session code on one thread while request,
// sync and background threads read it: each operation takes one snapshot and binds that.

#include <mutex>
#include <optional>
#include <string>

namespace engram {

class ScopeUser {
 public:
  ScopeUser() = default;
  ScopeUser(const ScopeUser& other) : id_(other.Get()) {}
  ScopeUser& operator=(const ScopeUser& other) {
    if (this != &other) Set(other.Get());
    return *this;
  }

  std::optional<std::string> Get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }
  void Set(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }
  // The id bound in statements: empty text while nobody is set.
  std::string Uid() const {
    std::lock_guard lock(mutex_);
    return id_.value_or(std::string());
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

}  // namespace engram
