#pragma once
// A fresh data directory, a clean process state and a fake secret store per test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/keychain.h"
#include "doubles/http_double.h"
#include "fake_secret_store.h"
#include "settings/app.h"
#include "settings/credential_store.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

namespace engram::testing {

// A scripted reply of the e-mail service stand-in.
inline ScriptedReply Reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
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
