#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "accounts_fixture.h"
#include "util/crypto.h"
#include "util/json.h"

namespace engram::testing {
namespace {

class CredentialStoreTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    IosKeychain::InstallKeyHooks();
    CredentialStore::Initialize(data_dir_);
  }
  std::string LoginFile() { return CredentialStore::RememberedLoginPath(); }
  void RewriteCipher(const std::function<void(std::string&)>& change) {
    auto j = Json::parse(ReadText(LoginFile()));
    std::string sealed = *Base64Decode(j["Cipher"].get<std::string>());
    change(sealed);
    j["Cipher"] = Base64Encode(sealed);
    WriteFileAtomic(LoginFile(), DumpJson(j));
  }
};

// Ways a read of a file that is there fails for a while. Both work as root: root ignores file
// modes only through capabilities, which the child gives up.
enum class ReadFault { kTooManyOpenFiles, kNoPermission };

// Runs body in a child process under fault and returns its exit code: body's result, 100 when
// the fault did not make probe unreadable, 101 when the child died.
int RunUnderReadFault(ReadFault fault, const std::string& probe, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return 101;
  if (pid == 0) {
    if (fault == ReadFault::kNoPermission) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2]{};
      if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(100);
      caps[0].effective = caps[1].effective = 0;
      if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(100);
    } else {
      int lowest_free = ::dup(0);
      if (lowest_free < 0) ::_exit(100);
      ::close(lowest_free);
      rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
    }
    int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

TEST_F(CredentialStoreTest, SealAndOpen) {
  auto a = CredentialStore::Protect("hello");
  auto b = CredentialStore::Protect("hello");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 28u + 5u);
  EXPECT_NE(*a, *b);  // fresh nonces
  EXPECT_EQ(CredentialStore::Unprotect(*a), std::optional<std::string>("hello"));
  EXPECT_EQ(CredentialStore::Unprotect(*CredentialStore::Protect("")), std::optional<std::string>(""));
  auto text = CredentialStore::SealText("token");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("v1:"));
  EXPECT_EQ(CredentialStore::OpenSealedText(*text), std::optional<std::string>("token"));
}

TEST_F(CredentialStoreTest, TamperedSealsDoNotOpen) {
  std::string sealed = *CredentialStore::Protect("the plaintext");
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"27 bytes", sealed.substr(0, 27)},
      {"nonce changed", std::string(1, static_cast<char>(sealed[0] ^ 1)) + sealed.substr(1)},
      {"tag changed", sealed.substr(0, 12) + static_cast<char>(sealed[12] ^ 0x80) + sealed.substr(13)},
      {"ciphertext changed", sealed.substr(0, 30) + static_cast<char>(sealed[30] ^ 4) + sealed.substr(31)},
      {"ciphertext cut", sealed.substr(0, sealed.size() - 1)},
      {"ciphertext extended", sealed + "x"},
      {"sealed under another key", AesGcmSeal(std::string(32, 'k'), "the plaintext")},
  };
  for (const auto& c : cases) EXPECT_FALSE(CredentialStore::Unprotect(c.input).has_value()) << c.name;

  const char* texts[] = {"", "v1:", "v1:not base64!", "sk-clear-value", "V1:" /* prefix is exact */};
  for (const char* t : texts) EXPECT_FALSE(CredentialStore::OpenSealedText(t).has_value()) << t;
  EXPECT_FALSE(CredentialStore::OpenSealedText("v1:" + Base64Encode(sealed.substr(0, 20))).has_value());
}

TEST_F(CredentialStoreTest, KeyHolderMatrix) {
  const std::string keychain_key(32, 'K');
  const std::string file_key(32, 'F');
  struct Case {
    const char* name;
    bool keychain_on;
    bool keychain_holds_key;
    std::optional<std::string> file;  // nothing: no key file
    // What the key must be: "keychain", "file" or "new".
    std::string expect;
  } cases[] = {
      {"keychain key wins over file", true, true, file_key, "keychain"},
      {"keychain key, no file", true, true, std::nullopt, "keychain"},
      {"keychain key, 31-byte file", true, true, std::string(31, 'x'), "keychain"},
      {"empty keychain, file key", true, false, file_key, "file"},
      {"empty keychain, no file", true, false, std::nullopt, "new"},
      {"empty keychain, 31-byte file", true, false, std::string(31, 'x'), "new"},
      {"empty keychain, 33-byte file", true, false, std::string(33, 'x'), "new"},
      {"keychain off, file key", false, false, file_key, "file"},
      {"keychain off, no file", false, false, std::nullopt, "new"},
      {"keychain off, 31-byte file", false, false, std::string(31, 'x'), "new"},
      {"keychain off, 33-byte file", false, false, std::string(33, 'x'), "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosKeychain::ResetForTesting();
    store_ = std::make_shared<FakeSecretStore>();
    IosKeychain::SetStore(store_);
    store_->SetUnavailable(!c.keychain_on);
    if (c.keychain_holds_key) store_->Put(IosKeychain::kServiceName, IosKeychain::kDeviceKeyAccount, keychain_key);
    fs::remove(KeyFile());
    if (c.file) WriteFileAtomic(KeyFile(), *c.file);

    auto sealed = CredentialStore::Protect("probe");
    ASSERT_TRUE(sealed);
    if (c.expect == "keychain") {
      EXPECT_TRUE(AesGcmOpen(keychain_key, *sealed));
      EXPECT_EQ(ReadFileBytes(KeyFile()), c.file);  // not copied to the file
    } else if (c.expect == "file") {
      EXPECT_TRUE(AesGcmOpen(file_key, *sealed));
      if (c.keychain_on) {
        EXPECT_FALSE(KeychainKey().has_value());  // not handed to the keychain
      }
    } else {
      auto written = ReadFileBytes(KeyFile());
      ASSERT_TRUE(written);
      ASSERT_EQ(written->size(), 32u);
      EXPECT_TRUE(AesGcmOpen(*written, *sealed));
      struct stat st {};
      ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      if (c.keychain_on) {
        EXPECT_EQ(KeychainKey(), written);
      } else {
        EXPECT_FALSE(KeychainKey().has_value());
      }
    }
    // The same key serves the next call.
    EXPECT_EQ(CredentialStore::Unprotect(*sealed), std::optional<std::string>("probe"));
  }
}

TEST_F(CredentialStoreTest, LosingTheKeyFileMattersOnlyWithoutTheKeychain) {
  auto sealed = CredentialStore::Protect("secret");
  ASSERT_TRUE(KeychainKey().has_value());
  fs::remove(KeyFile());
  EXPECT_EQ(CredentialStore::Unprotect(*sealed), std::optional<std::string>("secret"));

  IosKeychain::ResetForTesting();  // headless: the keychain is off
  sealed = CredentialStore::Protect("secret");
  fs::remove(KeyFile());
  EXPECT_FALSE(CredentialStore::Unprotect(*sealed).has_value());
}

TEST_F(CredentialStoreTest, FirstUsesFromManyThreadsAgreeOnOneKey) {
  IosKeychain::ResetForTesting();
  std::vector<std::string> seals(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seals[static_cast<std::size_t>(i)] = CredentialStore::Protect("x").value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& s : seals) EXPECT_EQ(CredentialStore::Unprotect(s), std::optional<std::string>("x"));
}

TEST_F(CredentialStoreTest, RememberedLoginRoundTripAndReplace) {
  CredentialStore::Save("alice", "pa55word-secret");
  std::string text = ReadText(LoginFile());
  EXPECT_EQ(text.find("pa55word-secret"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"Account\":\"alice\",\"Cipher\":\""));
  struct stat st {};
  ASSERT_EQ(::stat(LoginFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CredentialStore::Load(), (std::make_pair(std::string("alice"), std::string("pa55word-secret"))));

  CredentialStore::Save("bob", "second");
  EXPECT_EQ(CredentialStore::Load(), (std::make_pair(std::string("bob"), std::string("second"))));
  CredentialStore::Save("carol", "");  // an empty password keeps the older login
  EXPECT_EQ(CredentialStore::Load()->first, "bob");
  CredentialStore::Clear();
  EXPECT_FALSE(fs::exists(LoginFile()));
  EXPECT_FALSE(CredentialStore::Load().has_value());
  EXPECT_EQ(LogText().find("second"), std::string::npos);
}

TEST_F(CredentialStoreTest, UnusableRememberedLoginIsDeletedOnLoad) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool deleted;
  } cases[] = {
      {"nonce changed", [&] { RewriteCipher([](std::string& s) { s[3] ^= 1; }); }, true},
      {"tag changed", [&] { RewriteCipher([](std::string& s) { s[20] ^= 1; }); }, true},
      {"ciphertext changed", [&] { RewriteCipher([](std::string& s) { s.back() ^= 1; }); }, true},
      {"fewer than 28 bytes", [&] { RewriteCipher([](std::string& s) { s.resize(27); }); }, true},
      {"not base64", [&] { WriteFileAtomic(LoginFile(), R"({"Account":"a","Cipher":"***"})"); }, true},
      {"not JSON", [&] { WriteFileAtomic(LoginFile(), "{"); }, true},
      {"blank cipher stays", [&] { WriteFileAtomic(LoginFile(), R"({"Account":"a","Cipher":"  "})"); }, false},
      {"JSON null stays", [&] { WriteFileAtomic(LoginFile(), "null"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialStore::Save("alice", "pw");
    c.damage();
    EXPECT_FALSE(CredentialStore::Load().has_value());
    EXPECT_EQ(fs::exists(LoginFile()), !c.deleted);
  }
}

// A key file or remembered login that is there but cannot be read for a while is left
// alone: no new key replaces the old one, no login is deleted, and all of it works again once
// the fault clears.
TEST_F(CredentialStoreTest, FailedReadsLeaveKeyAndLoginInPlace) {
  struct Case {
    const char* name;
    ReadFault fault;
    bool key_unreadable;  // else the remembered login is
  } cases[] = {
      {"too many open files", ReadFault::kTooManyOpenFiles, true},
      {"key file not permitted", ReadFault::kNoPermission, true},
      {"login file not permitted", ReadFault::kNoPermission, false},
  };
  IosKeychain::ResetForTesting();  // keychain off: the key file alone holds the key
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialStore::Save("alice", "pw");
    auto sealed = CredentialStore::Protect("older secret");
    ASSERT_TRUE(sealed);
    const std::string key_before = ReadText(KeyFile());
    const std::string login_before = ReadText(LoginFile());
    ASSERT_EQ(key_before.size(), 32u);
    const std::string unreadable = c.key_unreadable ? KeyFile() : LoginFile();
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

    int code = RunUnderReadFault(c.fault, unreadable, [&] {
      int failures = 0;
      if (CredentialStore::Load().has_value()) failures |= 1;
      if (c.key_unreadable && CredentialStore::Protect("new secret").has_value()) failures |= 2;
      if (c.key_unreadable && CredentialStore::Unprotect(*sealed).has_value()) failures |= 4;
      return failures;
    });
    ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
    EXPECT_EQ(code, 0) << "100: fault not in effect; 1: login loaded; 2: sealed under a throwaway key; "
                          "4: opened without the key";
    EXPECT_EQ(ReadText(KeyFile()), key_before);
    EXPECT_EQ(ReadText(LoginFile()), login_before);
    EXPECT_EQ(CredentialStore::Unprotect(*sealed), std::optional<std::string>("older secret"));
    EXPECT_EQ(CredentialStore::Load(), (std::make_pair(std::string("alice"), std::string("pw"))));
  }
}

// Something at the key path that is not a file is not a key to replace.
TEST_F(CredentialStoreTest, KeyPathThatIsNotAFileIsLeftAlone) {
  IosKeychain::ResetForTesting();
  fs::create_directory(KeyFile());
  EXPECT_FALSE(CredentialStore::Protect("x").has_value());
  EXPECT_TRUE(fs::is_directory(KeyFile()));
  fs::remove(KeyFile());
  ASSERT_EQ(::mkfifo(KeyFile().c_str(), 0600), 0);
  EXPECT_FALSE(CredentialStore::Protect("x").has_value());  // and does not wait for a writer
  EXPECT_TRUE(fs::is_fifo(KeyFile()));
}

TEST_F(CredentialStoreTest, RememberedLoginWithoutAccountMemberGivesEmptyAccount) {
  CredentialStore::Save("alice", "pw");
  auto j = Json::parse(ReadText(LoginFile()));
  j.erase("Account");
  WriteFileAtomic(LoginFile(), DumpJson(j));
  EXPECT_EQ(CredentialStore::Load(), (std::make_pair(std::string(), std::string("pw"))));
}

TEST_F(CredentialStoreTest, RememberedLoginFollowsTheKeyHolders) {
  CredentialStore::Save("alice", "pw");
  fs::remove(KeyFile());  // the keychain still holds the key
  EXPECT_TRUE(CredentialStore::Load().has_value());

  IosKeychain::ResetForTesting();  // keychain off: the key file alone holds the key
  CredentialStore::Save("alice", "pw");
  fs::remove(KeyFile());
  EXPECT_FALSE(CredentialStore::Load().has_value());
  EXPECT_FALSE(fs::exists(LoginFile()));
}

TEST_F(CredentialStoreTest, FailedSealClearsTheOlderLogin) {
  CredentialStore::Save("alice", "pw");
  CredentialStore::SetKeyFailureForTesting(true);
  CredentialStore::Save("alice", "new");
  EXPECT_FALSE(fs::exists(LoginFile()));
}

TEST_F(CredentialStoreTest, RememberedLoginDoesNothingBeforeInitialize) {
  CredentialStore::ResetForTesting();
  CredentialStore::Save("alice", "pw");
  EXPECT_FALSE(CredentialStore::Load().has_value());
  CredentialStore::Clear();
  for (const auto& e : fs::directory_iterator(data_dir_)) ADD_FAILURE() << e.path();
}

}  // namespace
}  // namespace engram::testing
