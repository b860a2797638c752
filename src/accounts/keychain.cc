/*
 * Reads and writes named secrets through a replaceable SecretStore and turns its statuses and
 * exceptions into plain results. Once the store reports itself unavailable, a shared flag makes
 * Load and Save give up at once instead of asking again. InstallKeyHooks connects this to
 * CredentialStore, which then loads and saves the device key here.
 */
#include "accounts/keychain.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/secret_store.h"
#include "settings/credential_store.h"
#include "util/crypto.h"
#include "util/log.h"

namespace engram {
namespace {

struct State {
  std::mutex mutex;  // guards store only
  std::shared_ptr<SecretStore> store = SecretStore::Headless();
  std::atomic<bool> unavailable{false};
};

State& S() {
  // Never deleted, so threads still running at exit can go on using it.
  static State* s = new State();
  return *s;
}

// Hands out a shared owner, so the mutex is not held during a store call and SetStore can swap the
// store without destroying one in use.
std::shared_ptr<SecretStore> Store() {
  std::lock_guard lock(S().mutex);
  return S().store;
}

}  // namespace

void Keychain::SetStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(S().mutex);
  // A null store becomes the headless one, so Store() has an object to return.
  S().store = store ? std::move(store) : SecretStore::Headless();
}

std::optional<std::string> Keychain::Load(const std::string& name) {
  if (S().unavailable.load()) return std::nullopt;
  try {
    SecretLookup found = Store()->Find(kServiceName, name);
    if (found.status == SecretStatus::kUnavailable) {
      MarkUnavailable();
      return std::nullopt;
    }
    // An empty value counts as missing, so callers never receive an empty secret.
    if (found.status != SecretStatus::kSuccess || !found.data || found.data->empty())
      return std::nullopt;
    return found.data;
  } catch (const std::exception& e) {
    LogInfo(std::string("Keychain load failed: ") + e.what());
    return std::nullopt;
  }
}

bool Keychain::Save(const std::string& name, const std::string& data) {
  if (S().unavailable.load()) return false;
  try {
    auto store = Store();
    SecretLookup found = store->Find(kServiceName, name);
    if (found.status == SecretStatus::kSuccess) {
      SecretStatus updated = store->Update(kServiceName, name, data);
      if (updated == SecretStatus::kSuccess) return true;
      LogInfo(std::string("Keychain update failed: ") + SecretStatusName(updated));
    }
    // Reached when the item was not found and also when its update failed, so a failed update gets
    // a second chance.
    SecretStatus added = store->Add(kServiceName, name, data);
    switch (added) {
      case SecretStatus::kSuccess:
        return true;
      // The item exists after all, for example because another process added it since the lookup,
      // so one more update settles the result.
      case SecretStatus::kDuplicate:
        return store->Update(kServiceName, name, data) == SecretStatus::kSuccess;
      case SecretStatus::kUnavailable:
        MarkUnavailable();
        return false;
      default:
        LogInfo(std::string("Keychain add failed: ") + SecretStatusName(added));
        return false;
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("Keychain save failed: ") + e.what());
    return false;
  }
}

// Does not look at the unavailable flag, so removal is still attempted after Load and Save have
// given up.
void Keychain::Delete(const std::string& name) {
  try {
    Store()->Remove(kServiceName, name);
  } catch (const std::exception& e) {
    LogInfo(std::string("Keychain delete failed: ") + e.what());
  }
}

void Keychain::MarkUnavailable() {
  bool expected = false;
  // The exchange succeeds for one thread only, so the message is logged once even if several calls
  // fail together.
  if (S().unavailable.compare_exchange_strong(expected, true))
    LogInfo("Keychain unavailable; the device key is kept in the key file");
}

bool Keychain::IsUnavailable() { return S().unavailable.load(); }

// Makes a full round trip with random bytes under its own account name, leaving the device key
// alone. The log gets sizes and outcomes, not the data.
void Keychain::SelfTest() {
  try {
    std::string data = RandomBytes(32);
    bool saved = Save(kSelfTestAccount, data);
    auto loaded = Load(kSelfTestAccount);
    bool match = loaded && loaded->size() == 32 && *loaded == data;
    Delete(kSelfTestAccount);
    LogInfo("Keychain self-test: saved=" + std::string(saved ? "true" : "false") +
            " loaded=" + std::to_string(loaded ? loaded->size() : 0) +
            " match=" + std::string(match ? "true" : "false"));
  } catch (const std::exception& e) {
    LogInfo(std::string("Keychain self-test failed: ") + e.what());
  }
}

void Keychain::InstallKeyHooks() {
  CredentialStore::SetKeyProvider([] { return Load(kDeviceKeyAccount); });
  CredentialStore::SetKeyStore([](const std::string& key) { return Save(kDeviceKeyAccount, key); });
}

void Keychain::ResetForTesting() {
  {
    std::lock_guard lock(S().mutex);
    S().store = SecretStore::Headless();
  }
  // Clears the flag, which nothing else here does; otherwise one unavailable store would disable
  // Load and Save for later tests.
  S().unavailable.store(false);
}

}  // namespace engram
