/*
 * Names the statuses for log lines and chooses the store the program works with: the libsecret one
 * when it is compiled in and headless is false, else one that keeps nothing and answers each call
 * with kUnavailable.
 */
#include "platform/secret_store.h"

namespace engram {

const char* SecretStatusName(SecretStatus status) {
  switch (status) {
    case SecretStatus::kSuccess:
      return "success";
    case SecretStatus::kNotFound:
      return "item not found";
    case SecretStatus::kDuplicate:
      return "duplicate item";
    case SecretStatus::kUnavailable:
      return "store unavailable";
    case SecretStatus::kOther:
      return "error";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new status lacks its case.
  return "error";
}

namespace {

class HeadlessSecretStore final : public SecretStore {
 public:
  SecretLookup Find(const std::string&, const std::string&) override {
    return {SecretStatus::kUnavailable, {}};
  }
  SecretStatus Update(const std::string&, const std::string&, const std::string&) override {
    return SecretStatus::kUnavailable;
  }
  SecretStatus Add(const std::string&, const std::string&, const std::string&) override {
    return SecretStatus::kUnavailable;
  }
  SecretStatus Remove(const std::string&, const std::string&) override {
    return SecretStatus::kUnavailable;
  }
};

}  // namespace

std::shared_ptr<SecretStore> SecretStore::Headless() {
  return std::make_shared<HeadlessSecretStore>();
}

#ifdef ENGRAM_HAVE_LIBSECRET
std::shared_ptr<SecretStore> MakeLibsecretStore();  // secret_store_libsecret.cc
#endif

std::shared_ptr<SecretStore> SecretStore::Create(bool headless) {
#ifdef ENGRAM_HAVE_LIBSECRET
  // The service is not contacted here; a missing one shows in the status of the later calls.
  if (!headless) return MakeLibsecretStore();
#else
  (void)headless;
#endif
  return Headless();
}

}  // namespace engram
