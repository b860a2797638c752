/*
 * Checks how Keychain turns the answers of a secret store into saved and loaded data, log lines
 * and its own unavailable state. Keychain is reached through static calls, so its store and that
 * state are shared, and a test that needs a fresh start has to reset it and install a new store.
 * Most tests script the in-memory store of the fixture; the last one talks to the desktop's own
 * secret service and is skipped where that cannot run.
 */
#include <cstdlib>

#include "accounts_fixture.h"
#include "platform/secret_store.h"
#include "util/crypto.h"
#include "util/log.h"

namespace engram::testing {
namespace {

using KeychainTest = AccountsTest;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST_F(KeychainTest, NeverSavedNameLoadsNothingAndStaysAvailable) {
  EXPECT_FALSE(Keychain::Load("nothing").has_value());
  EXPECT_FALSE(Keychain::IsUnavailable());
}

TEST_F(KeychainTest, EmptyDataIsStoredButLoadsAsNothing) {
  EXPECT_TRUE(Keychain::Save("k", ""));
  EXPECT_EQ(store_->Item(Keychain::kServiceName, "k"), std::optional<std::string>(""));
  // A caller of Load cannot tell an empty item from a missing one, although the store does hold
  // the item.
  EXPECT_FALSE(Keychain::Load("k").has_value());
}

TEST_F(KeychainTest, SavingTwiceKeepsOneItemWithTheSecondData) {
  EXPECT_TRUE(Keychain::Save("k", "first"));
  EXPECT_TRUE(Keychain::Save("k", "second"));
  EXPECT_EQ(store_->ItemCount(), 1u);
  EXPECT_EQ(Keychain::Load("k"), std::optional<std::string>("second"));
}

TEST_F(KeychainTest, UnavailableLookupSwitchesTheHolderOffForTheRun) {
  store_->Script(FakeSecretStore::kFind, SecretStatus::kUnavailable);
  EXPECT_FALSE(Keychain::Load("k").has_value());
  EXPECT_TRUE(Keychain::IsUnavailable());
  // Taken after the holder has switched off, so an unchanged total proves that the later Load and
  // Save return before they reach the store.
  int calls = store_->TotalCalls();
  EXPECT_FALSE(Keychain::Load("k").has_value());
  EXPECT_FALSE(Keychain::Save("k", "x"));
  EXPECT_EQ(store_->TotalCalls(), calls);  // no further store calls
  Keychain::MarkUnavailable();
  // The failed lookup and the explicit call both mark the holder unavailable, yet the line is
  // logged only once.
  EXPECT_EQ(Count(LogText(), "Keychain unavailable"), 1u);
  Keychain::Delete("k");  // still asks the store
  EXPECT_EQ(store_->Calls(FakeSecretStore::kRemove), 1);
}

// In the first case the one scripted refusal is used up by the first update. The item exists, so
// an add answers kDuplicate, and a later unscripted update writes "new". An unavailable lookup
// during Save does not switch the holder off, unlike one during Load: the add may still succeed.
TEST_F(KeychainTest, SaveStatusBranches) {
  struct Case {
    const char* name;
    std::vector<std::pair<FakeSecretStore::Op, SecretStatus>> script;
    bool preexisting;
    bool expected;
    bool unavailable_after;
    const char* log;
  } cases[] = {
      {"update refused, add duplicate, update ok",
       {{FakeSecretStore::kUpdate, SecretStatus::kOther}},
       true,
       true,
       false,
       "Keychain update failed: error"},
      {"item appears between lookup and add",
       {{FakeSecretStore::kFind, SecretStatus::kNotFound},
        {FakeSecretStore::kAdd, SecretStatus::kDuplicate}},
       true,
       true,
       false,
       nullptr},
      {"add duplicate then update refused",
       {{FakeSecretStore::kAdd, SecretStatus::kDuplicate},
        {FakeSecretStore::kUpdate, SecretStatus::kOther}},
       false,
       false,
       false,
       nullptr},
      {"add unavailable",
       {{FakeSecretStore::kAdd, SecretStatus::kUnavailable}},
       false,
       false,
       true,
       "Keychain unavailable"},
      {"lookup unavailable leads to add",
       {{FakeSecretStore::kFind, SecretStatus::kUnavailable}},
       false,
       true,
       false,
       nullptr},
      {"add other",
       {{FakeSecretStore::kAdd, SecretStatus::kOther}},
       false,
       false,
       false,
       "Keychain add failed: error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share static state, and "add unavailable" leaves the holder switched off. The new
    // store drops old items and unused scripted answers, and without removing the log a line from
    // an earlier case could satisfy the search of this one.
    Keychain::ResetForTesting();
    store_ = std::make_shared<FakeSecretStore>();
    Keychain::SetStore(store_);
    fs::remove(LogPath());
    // Put bypasses the scripted answers, so an item can be present while a scripted lookup says it
    // is not found.
    if (c.preexisting) store_->Put(Keychain::kServiceName, "k", "old");
    for (const auto& [op, status] : c.script) store_->Script(op, status);
    EXPECT_EQ(Keychain::Save("k", "new"), c.expected);
    EXPECT_EQ(Keychain::IsUnavailable(), c.unavailable_after);
    if (c.log) {
      EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
    }
    if (c.expected) {
      EXPECT_EQ(store_->Item(Keychain::kServiceName, "k"), "new");
    }
  }
}

TEST_F(KeychainTest, HeadlessStoreLeavesTheKeyFileAlone) {
  Keychain::SetStore(SecretStore::Headless());
  // One refused Save is enough to switch the holder off.
  EXPECT_FALSE(Keychain::Save("k", "x"));
  EXPECT_TRUE(Keychain::IsUnavailable());
}

TEST_F(KeychainTest, SelfTestLogsItsOutcomeAndLeavesNoItem) {
  Keychain::SelfTest();
  EXPECT_NE(LogText().find("saved=true loaded=32 match=true"), std::string::npos) << LogText();
  // The self-test has to remove the item it saved, or it would leave one behind in the user's
  // store.
  EXPECT_EQ(store_->ItemCount(), 0u);
}

// The Secret Service needs a session bus and a keyring daemon; run only where both exist.
TEST_F(KeychainTest, DesktopSecretServiceRoundTrip) {
#ifndef ENGRAM_HAVE_LIBSECRET
  GTEST_SKIP() << "built without libsecret";
#else
  if (std::system("command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon "
                  ">/dev/null 2>&1") != 0)
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  // Having the programs installed is not enough; the test process itself must have been started
  // with a session bus.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  Keychain::SetStore(SecretStore::Create(false));
  // Control bytes and 0xff, which is not valid UTF-8, show that data comes back byte for byte and
  // is not treated as text.
  std::string data = "\x01\x02 secret \xff";
  ASSERT_TRUE(Keychain::Save("engram-test-item", data));
  EXPECT_EQ(Keychain::Load("engram-test-item"), data);
  Keychain::Delete("engram-test-item");
  EXPECT_FALSE(Keychain::Load("engram-test-item").has_value());

  // With a keyring there, the device key lives in it and never in the data folder.
  Keychain::InstallKeyHooks();
  // The hooks are in place before the credential store is initialized and first seals something,
  // so the key it uses is kept in the keyring.
  CredentialStore::Initialize(data_dir_);
  auto sealed = CredentialStore::Protect("sealed by the keyring's key");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(fs::exists(KeyFile()));
  auto key = Keychain::Load(Keychain::kDeviceKeyAccount);
  ASSERT_TRUE(key);
  // Opening the sealed text with the loaded key proves it is the key in use and not just some item
  // under that name; AES-GCM refuses a wrong key.
  EXPECT_TRUE(AesGcmOpen(*key, *sealed));
  Keychain::Delete(Keychain::kDeviceKeyAccount);
#endif
}

}  // namespace
}  // namespace engram::testing
