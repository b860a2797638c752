#pragma once
// The system's store of small secrets (bytes kept under a service and an account name).
// The desktop build uses the Secret Service (libsecret); the headless one has no store and
// reports every call as unavailable, so callers fall back to what they keep themselves.

#include <memory>
#include <optional>
#include <string>

namespace engram {

enum class SecretStatus {
  kSuccess,
  kNotFound,
  kDuplicate,    // an add found an item already there
  kUnavailable,  // no store, or this program may not use it: stop asking for this run
  kOther,
};

// The status's name for a log line.
const char* SecretStatusName(SecretStatus status);

struct SecretLookup {
  SecretStatus status = SecretStatus::kNotFound;
  std::optional<std::string> data;  // set on success when the item holds data
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretLookup Find(const std::string& service, const std::string& account) = 0;
  // Replaces the data of an existing item; kNotFound when there is none.
  virtual SecretStatus Update(const std::string& service, const std::string& account,
                              const std::string& data) = 0;
  // Adds an item readable on this device only; kDuplicate when one exists.
  virtual SecretStatus Add(const std::string& service, const std::string& account,
                           const std::string& data) = 0;
  virtual SecretStatus Remove(const std::string& service, const std::string& account) = 0;

  // A store that answers every call with kUnavailable.
  static std::shared_ptr<SecretStore> Headless();
  // The desktop store when this build has one and headless is false; else Headless().
  static std::shared_ptr<SecretStore> Create(bool headless);
};

}  // namespace engram
