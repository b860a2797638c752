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
  // Once per key file: a copy of the keychain's key removed, or the file's key moved into the
  // keychain.
  bool key_file_checked = false;
  bool fail_key = false;
};

State& S() {
  static State* s = new State();
  return *s;
}

bool KeyFileHolds(const std::string& key) {
  std::string bytes;
  return ReadFileIfPresent(S().key_file, bytes) == FileRead::kRead && bytes == key;
}

void RemoveKeyFile() {
  std::error_code ec;
  fs::remove(S().key_file, ec);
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
      if (key && key->size() == CredentialStore::kKeySize) {
        // An earlier version wrote the key file beside the keychain's copy.
        if (!s.key_file_checked && !s.key_file.empty()) {
          s.key_file_checked = true;
          if (KeyFileHolds(*key)) RemoveKeyFile();
        }
        return key;
      }
    } catch (...) {
      // A keychain that fails counts as one without the key: the key file, or a new key,
      // stands in below, and the keychain is asked again next time.
    }
  }
  auto keep = [&s](const std::string& key) {
    try {
      return s.key_store && s.key_store(key);
    } catch (...) {
      return false;
    }
  };
  if (!s.key_file.empty()) {
    std::string bytes;
    switch (ReadFileIfPresent(s.key_file, bytes)) {
      case FileRead::kRead:
        if (bytes.size() != CredentialStore::kKeySize) break;
        // The keychain now takes the key: the file goes once the keychain gives it back.
        if (!s.key_file_checked) {
          s.key_file_checked = true;
          if (keep(bytes) && s.key_provider) {
            std::optional<std::string> held;
            try {
              held = s.key_provider();
            } catch (...) {
              // Not read back: the key file stays, so the key is not lost, until the keychain
              // answers.
            }
            if (held == bytes) RemoveKeyFile();
          }
        }
        return bytes;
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
  if (!keep(key) && !s.key_file.empty()) TryWriteFileAtomic(s.key_file, key, 0600);
  return key;
}

void ClearLocked() {
  State& s = S();
  if (s.login_file.empty()) return;
  std::error_code ec;
  fs::remove(s.login_file, ec);
}

void WriteLoginLocked(std::string_view account) {
  try {
    Json j = Json::object();
    j["Account"] = std::string(account);
    TryWriteFileAtomic(S().login_file, DumpJson(j), 0600);
  } catch (...) {
    // Out of memory for a few bytes of JSON: the account is simply not remembered, which only
    // means it is typed again at the next sign-in.
  }
}

enum class LoginFile { kAbsent, kUnreadable, kUnusable, kAccount };

// What the remembered-login file holds; account is set for kAccount. had_password tells a file
// of an earlier version, which kept the password sealed beside the account.
LoginFile ReadLoginLocked(std::string& account, bool& had_password) {
  std::string text;
  switch (ReadFileIfPresent(S().login_file, text)) {
    case FileRead::kAbsent:
      return LoginFile::kAbsent;
    case FileRead::kUnreadable:
      return LoginFile::kUnreadable;
    case FileRead::kRead:
      break;
  }
  auto j = TryParseJson(text);
  if (!j || !j->is_object()) return LoginFile::kUnusable;
  had_password = j->contains("Cipher");
  const Json* member = Member(*j, "Account");
  if (!member || !member->is_string() || IsBlank(member->get<std::string>()))
    return LoginFile::kUnusable;
  account = member->get<std::string>();
  return LoginFile::kAccount;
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

void CredentialStore::Initialize(const std::string& data_dir) {
  std::lock_guard lock(S().mutex);
  std::string key_file = (fs::path(data_dir) / kKeyFileName).string();
  if (key_file != S().key_file) S().key_file_checked = false;
  S().key_file = std::move(key_file);
  S().login_file = (fs::path(data_dir) / kRememberedLoginFileName).string();
}
std::string CredentialStore::RememberedLoginPath() {
  std::lock_guard lock(S().mutex);
  return S().login_file;
}

std::optional<std::string> CredentialStore::Protect(std::string_view plaintext) {
  std::lock_guard lock(S().mutex);
  try {
    auto key = GetOrCreateKeyLocked();
    if (!key) return std::nullopt;
    return AesGcmSeal(*key, plaintext);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> CredentialStore::Unprotect(std::string_view sealed) {
  if (sealed.size() < kSealOverhead) return std::nullopt;
  std::lock_guard lock(S().mutex);
  try {
    auto key = GetOrCreateKeyLocked();
    if (!key) return std::nullopt;
    return AesGcmOpen(*key, sealed);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> CredentialStore::SealText(std::string_view plaintext) {
  auto sealed = Protect(plaintext);
  if (!sealed) return std::nullopt;
  return std::string(kSealedTextPrefix) + Base64Encode(*sealed);
}

bool CredentialStore::IsSealedText(std::string_view text) {
  return text.starts_with(kSealedTextPrefix);
}

std::optional<std::string> CredentialStore::OpenSealedText(std::string_view text) {
  if (!IsSealedText(text)) return std::nullopt;
  auto bytes = Base64Decode(text.substr(kSealedTextPrefix.size()));
  if (!bytes) return std::nullopt;
  return Unprotect(*bytes);
}

void CredentialStore::Save(std::string_view account) {
  std::lock_guard lock(S().mutex);
  if (S().login_file.empty() || IsBlank(account)) return;
  WriteLoginLocked(account);
}

std::optional<std::string> CredentialStore::Load() {
  std::lock_guard lock(S().mutex);
  if (S().login_file.empty()) return std::nullopt;
  try {
    std::string account;
    bool had_password = false;
    switch (ReadLoginLocked(account, had_password)) {
      case LoginFile::kAccount:
        return account;
      case LoginFile::kUnusable:
        ClearLocked();
        return std::nullopt;
      case LoginFile::kAbsent:
      case LoginFile::kUnreadable:
        return std::nullopt;
    }
  } catch (...) {
    // A remembered login that cannot be read is no remembered login; the file is left as it is.
  }
  return std::nullopt;
}

void CredentialStore::RemoveStoredPassword() {
  std::lock_guard lock(S().mutex);
  if (S().login_file.empty()) return;
  try {
    std::string account;
    bool had_password = false;
    switch (ReadLoginLocked(account, had_password)) {
      case LoginFile::kAccount:
        if (had_password) WriteLoginLocked(account);
        break;
      case LoginFile::kUnusable:
        if (had_password) ClearLocked();
        break;
      case LoginFile::kAbsent:
      case LoginFile::kUnreadable:
        break;
    }
  } catch (...) {
    // The file could not be read or rewritten: it keeps what it held until the login is
    // remembered again, which writes it anew without a password.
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
  s.key_file_checked = false;
  s.fail_key = false;
}

void CredentialStore::SetKeyFailureForTesting(bool fail) {
  std::lock_guard lock(S().mutex);
  S().fail_key = fail;
}

}  // namespace engram
