#pragma once
// The one device key that seals every secret kept in a file of the data directory (the
// settings' keys, the session token), and the remembered-login file (an account name).
//
// The key lives in the keychain, reached through two hooks that start-up installs before
// the settings are loaded, or, where no keychain takes it, in an owner-only key file: a key
// file beside the sealed files would open them for anyone who has the folder (a backup, a
// synced folder). Sealed bytes are nonce(12) | tag(16) | ciphertext (AES-256-GCM, no
// associated data). One process-wide lock serialises every operation, so two first uses
// cannot make two different keys. No operation throws or logs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace engram {

class CredentialStore {
 public:
  using KeyProviderFn = std::function<std::optional<std::string>()>;
  // True when the keychain now holds the key.
  using KeyStoreFn = std::function<bool(const std::string& key)>;

  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kSealOverhead = 28;  // nonce + tag
  static constexpr const char* kKeyFileName = "device.key";
  static constexpr const char* kRememberedLoginFileName = "remembered_login.json";
  // Marks a sealed value in a text file, so it can never be mistaken for a clear one.
  static constexpr std::string_view kSealedTextPrefix = "v1:";

  static void SetKeyProvider(KeyProviderFn provider);
  static void SetKeyStore(KeyStoreFn store);

  // Sets the key file and remembered-login file paths in the data directory. Touches no file.
  static void Initialize(const std::string& data_dir);
  static std::string RememberedLoginPath();

  // Seals with the device key; nothing on any failure. The key is the keychain's; else the key
  // file's, which moves into the keychain when the keychain takes it (the file is then
  // removed); else a new one, kept by the keychain or, when the keychain refuses it, in the key
  // file. A key file that holds the keychain's own key is removed. A key file that exists but
  // cannot be read now is never replaced: the call fails instead.
  static std::optional<std::string> Protect(std::string_view plaintext);
  // Opens a sealed byte string; nothing when it is shorter than 28 bytes, altered, was
  // sealed under another key, or no key can be had now.
  static std::optional<std::string> Unprotect(std::string_view sealed);

  // Text form for files: kSealedTextPrefix + Base64 of the sealed bytes.
  static std::optional<std::string> SealText(std::string_view plaintext);
  static bool IsSealedText(std::string_view text);
  // Nothing when the text is not sealed text or does not open.
  static std::optional<std::string> OpenSealedText(std::string_view text);

  // The remembered login is the account name alone, {"Account": name}: the sign-in page offers
  // it again. No password is kept (nothing would use it).
  // Does nothing before Initialize or for a blank account.
  static void Save(std::string_view account);
  // The account, or nothing. A file that was read and found unusable (unparsable, no account
  // text) is deleted; one that could not be read is left in place.
  static std::optional<std::string> Load();
  static void Clear();
  // Rewrites a remembered-login file that an earlier version wrote with the password sealed in
  // it, so that it keeps the account name only. Start-up calls it once.
  static void RemoveStoredPassword();

  // Forgets hooks and paths; for tests.
  static void ResetForTesting();
  // Makes every key request fail, as a broken random source would; for tests.
  static void SetKeyFailureForTesting(bool fail);
};

}  // namespace engram
