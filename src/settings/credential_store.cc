#include "settings/credential_store.h"

#include <mutex>

#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace engram {
namespace {

struct State {
  std::mutex mutex;  // the one lock of the class; never re-entered (helpers below assume it held)
  CredentialStore::KeyProviderFn key_provider;
  CredentialStore::KeyStoreFn key_store;
  std::string key_file;
  std::string login_file;
  bool fail_key = false;
};

State& S() {
  static State* s = new State();
  return *s;
}

// Nothing when no key can be had now. A key file that is there but cannot be read (no
// permission, too many open files, not a regular file) gives nothing rather than a new key:
// a new key would replace the old one for good and every older seal would stop opening. Only
// a key file that was read and holds no key of the right size is replaced.
std::optional<std::string> GetOrCreateKeyLocked() {
  State& s = S();
  if (s.fail_key) return std::nullopt;
  if (s.key_provider) {
    try {
      auto key = s.key_provider();
      if (key && key->size() == CredentialStore::kKeySize) return key;
    } catch (...) {
    }
  }
  if (!s.key_file.empty()) {
    std::string bytes;
    switch (ReadFileIfPresent(s.key_file, bytes)) {
      case FileRead::kRead:
        if (bytes.size() == CredentialStore::kKeySize) return bytes;
        break;
      case FileRead::kAbsent:
        break;
      case FileRead::kUnreadable:
        return std::nullopt;
    }
  }
  std::string key;
  try {
    key = RandomBytes(CredentialStore::kKeySize);
  } catch (...) {
    return std::nullopt;
  }
  if (s.key_store) {
    try {
      s.key_store(key);
    } catch (...) {
    }
  }
  if (!s.key_file.empty()) TryWriteFileAtomic(s.key_file, key, 0600);
  return key;
}

std::optional<std::string> ProtectLocked(std::string_view plaintext) {
  try {
    auto key = GetOrCreateKeyLocked();
    if (!key) return std::nullopt;
    return AesGcmSeal(*key, plaintext);
  } catch (...) {
    return std::nullopt;
  }
}

enum class Unsealed { kOpened, kNoKey, kRefused };

// Tells a seal that does not open under the key (kRefused: altered, too short, another key)
// from one that could not be tried because no key could be had now (kNoKey).
Unsealed UnprotectLocked(std::string_view sealed, std::string& plaintext) {
  if (sealed.size() < CredentialStore::kSealOverhead) return Unsealed::kRefused;
  std::optional<std::string> key;
  try {
    key = GetOrCreateKeyLocked();
  } catch (...) {
  }
  if (!key) return Unsealed::kNoKey;
  try {
    auto opened = AesGcmOpen(*key, sealed);
    if (!opened) return Unsealed::kRefused;
    plaintext = std::move(*opened);
    return Unsealed::kOpened;
  } catch (...) {
    return Unsealed::kNoKey;
  }
}

void ClearLocked() {
  State& s = S();
  if (s.login_file.empty()) return;
  std::error_code ec;
  fs::remove(s.login_file, ec);
}

}  // namespace

void CredentialStore::SetKeyProvider(KeyProviderFn provider) {
  std::lock_guard lock(S().mutex);
  S().key_provider = std::move(provider);
}
void CredentialStore::SetKeyStore(KeyStoreFn store) {
  std::lock_guard lock(S().mutex);
  S().key_store = std::move(store);
}
CredentialStore::KeyProviderFn CredentialStore::KeyProvider() {
  std::lock_guard lock(S().mutex);
  return S().key_provider;
}
CredentialStore::KeyStoreFn CredentialStore::KeyStore() {
  std::lock_guard lock(S().mutex);
  return S().key_store;
}

void CredentialStore::Initialize(const std::string& data_dir) {
  std::lock_guard lock(S().mutex);
  S().key_file = (fs::path(data_dir) / kKeyFileName).string();
  S().login_file = (fs::path(data_dir) / kRememberedLoginFileName).string();
}
std::string CredentialStore::KeyFilePath() {
  std::lock_guard lock(S().mutex);
  return S().key_file;
}
std::string CredentialStore::RememberedLoginPath() {
  std::lock_guard lock(S().mutex);
  return S().login_file;
}

std::optional<std::string> CredentialStore::Protect(std::string_view plaintext) {
  std::lock_guard lock(S().mutex);
  return ProtectLocked(plaintext);
}

std::optional<std::string> CredentialStore::Unprotect(std::string_view sealed) {
  std::lock_guard lock(S().mutex);
  std::string plaintext;
  if (UnprotectLocked(sealed, plaintext) != Unsealed::kOpened) return std::nullopt;
  return plaintext;
}

std::optional<std::string> CredentialStore::SealText(std::string_view plaintext) {
  auto sealed = Protect(plaintext);
  if (!sealed) return std::nullopt;
  return std::string(kSealedTextPrefix) + Base64Encode(*sealed);
}

bool CredentialStore::IsSealedText(std::string_view text) { return text.starts_with(kSealedTextPrefix); }

std::optional<std::string> CredentialStore::OpenSealedText(std::string_view text) {
  if (!IsSealedText(text)) return std::nullopt;
  auto bytes = Base64Decode(text.substr(kSealedTextPrefix.size()));
  if (!bytes) return std::nullopt;
  return Unprotect(*bytes);
}

void CredentialStore::Save(std::string_view account, std::string_view password) {
  std::lock_guard lock(S().mutex);
  State& s = S();
  if (s.login_file.empty() || password.empty()) return;
  auto sealed = ProtectLocked(password);
  if (!sealed) {
    ClearLocked();
    return;
  }
  try {
    Json j = Json::object();
    j["Account"] = std::string(account);
    j["Cipher"] = Base64Encode(*sealed);
    TryWriteFileAtomic(s.login_file, DumpJson(j), 0600);
  } catch (...) {
  }
}

std::optional<std::pair<std::string, std::string>> CredentialStore::Load() {
  std::lock_guard lock(S().mutex);
  State& s = S();
  if (s.login_file.empty()) return std::nullopt;
  // Only content that was read and found unusable clears the file; a read that failed, a key
  // that could not be had or any other failure leaves it for the next Load.
  try {
    std::string text;
    if (ReadFileIfPresent(s.login_file, text) != FileRead::kRead) return std::nullopt;
    auto j = TryParseJson(text);
    if (!j) {
      ClearLocked();
      return std::nullopt;
    }
    if (j->is_null()) return std::nullopt;
    if (!j->is_object()) {
      ClearLocked();
      return std::nullopt;
    }
    const Json* cipher_member = Member(*j, "Cipher");
    const Json* account_member = Member(*j, "Account");
    if ((cipher_member && !cipher_member->is_null() && !cipher_member->is_string()) ||
        (account_member && !account_member->is_null() && !account_member->is_string())) {
      ClearLocked();
      return std::nullopt;
    }
    std::string cipher = cipher_member && cipher_member->is_string() ? cipher_member->get<std::string>() : "";
    std::string account =
        account_member && account_member->is_string() ? account_member->get<std::string>() : "";
    if (IsBlank(cipher)) return std::nullopt;
    auto bytes = Base64Decode(cipher);
    if (!bytes) {
      ClearLocked();
      return std::nullopt;
    }
    std::string plain;
    switch (UnprotectLocked(*bytes, plain)) {
      case Unsealed::kOpened:
        break;
      case Unsealed::kNoKey:
        return std::nullopt;
      case Unsealed::kRefused:
        ClearLocked();
        return std::nullopt;
    }
    if (plain.empty()) return std::nullopt;
    return std::make_pair(account, plain);
  } catch (...) {
    return std::nullopt;
  }
}

void CredentialStore::Clear() {
  std::lock_guard lock(S().mutex);
  ClearLocked();
}

void CredentialStore::ResetForTesting() {
  std::lock_guard lock(S().mutex);
  State& s = S();
  s.key_provider = nullptr;
  s.key_store = nullptr;
  s.key_file.clear();
  s.login_file.clear();
  s.fail_key = false;
}

void CredentialStore::SetKeyFailureForTesting(bool fail) {
  std::lock_guard lock(S().mutex);
  S().fail_key = fail;
}

}  // namespace engram
