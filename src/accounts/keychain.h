#pragma once
// Small secrets kept as bytes under a name in the system's secret store. Its one use is the
// device key that seals every secret file (CredentialStore). The first refusal of the store
// ("unavailable") switches the holder off for the rest of the run; the key file then holds
// the key. No operation throws.

#include <memory>
#include <optional>
#include <string>

namespace engram {

class SecretStore;

class Keychain {
 public:
  // Every item carries this service name; the device key's account name is fixed too.
  static constexpr const char* kServiceName = "app.engram";
  static constexpr const char* kDeviceKeyAccount = "device-key";
  static constexpr const char* kSelfTestAccount = "self-test";

  // The store behind the holder; headless until start-up sets the desktop one.
  static void SetStore(std::shared_ptr<SecretStore> store);

  // The bytes under the name; nothing when missing, empty, or on any error.
  static std::optional<std::string> Load(const std::string& name);
  // Whether the store now holds the data under the name (update, else add).
  static bool Save(const std::string& name, const std::string& data);
  // Removes the item; asks the store even after the holder switched itself off.
  static void Delete(const std::string& name);
  static void MarkUnavailable();
  static bool IsUnavailable();
  // Saves, loads and deletes a random test item and logs the outcome.
  static void SelfTest();

  // Points CredentialStore's key hooks at the device-key item. Start-up calls this before
  // the settings are loaded.
  static void InstallKeyHooks();

  // Back to a headless store and an available holder; for tests.
  static void ResetForTesting();
};

}  // namespace engram
