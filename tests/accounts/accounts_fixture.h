#pragma once
// A fresh data directory, a clean process state and a fake secret store per test.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "accounts/auth_service.h"
#include "accounts/keychain.h"
#include "doubles/http_double.h"
#include "fake_secret_store.h"
#include "settings/app.h"
#include "settings/credential_store.h"
#include "storage/db.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

namespace engram::testing {

// The six-digit verification code in a mail's HTML: six digits with no digit on either side;
// empty when there is none.
inline std::string SixDigitCode(const std::string& html) {
  for (std::size_t i = 0; i + 6 <= html.size(); ++i) {
    bool six = true;
    for (std::size_t k = 0; k < 6; ++k)
      six = six && std::isdigit(static_cast<unsigned char>(html[i + k]));
    bool bounded = (i == 0 || !std::isdigit(static_cast<unsigned char>(html[i - 1]))) &&
                   (i + 6 == html.size() || !std::isdigit(static_cast<unsigned char>(html[i + 6])));
    if (six && bounded) return html.substr(i, 6);
  }
  return "";
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::ResetForTesting();
    CredentialStore::ResetForTesting();
    Keychain::ResetForTesting();
    store_ = std::make_shared<FakeSecretStore>();
    Keychain::SetStore(store_);
    data_dir_ = (root_.path() / "data").string();
    EnsurePrivateDirectory(data_dir_);
    App::SetDataDir(data_dir_);
    SetLogPath((root_.path() / "test.log").string());
  }
  void TearDown() override {
    CredentialStore::ResetForTesting();
    Keychain::ResetForTesting();
    App::ResetForTesting();
  }
  // The account layer afresh over the data folder's database, with the keychain's key hooks.
  void StartAuthOnDatabase() {
    AuthService::ResetForTesting();
    Db::ResetForTesting();
    Db::Initialize(data_dir_);
    Keychain::InstallKeyHooks();
  }
  std::string ReadText(const std::string& path) { return ReadFileBytes(path).value_or(""); }
  std::string LogText() { return ReadText(LogPath()); }
  std::string KeyFile() { return (fs::path(data_dir_) / CredentialStore::kKeyFileName).string(); }
  std::optional<std::string> KeychainKey() {
    return store_->Item(Keychain::kServiceName, Keychain::kDeviceKeyAccount);
  }

  TempDir root_;
  std::string data_dir_;
  std::shared_ptr<FakeSecretStore> store_;
};

}  // namespace engram::testing
