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
    Keychain::InstallKeyHooks();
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
  EXPECT_EQ(CredentialStore::Unprotect(*CredentialStore::Protect("")),
            std::optional<std::string>(""));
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
      {"tag changed",
       sealed.substr(0, 12) + static_cast<char>(sealed[12] ^ 0x80) + sealed.substr(13)},
      {"ciphertext changed",
       sealed.substr(0, 30) + static_cast<char>(sealed[30] ^ 4) + sealed.substr(31)},
      {"ciphertext cut", sealed.substr(0, sealed.size() - 1)},
      {"ciphertext extended", sealed + "x"},
      {"sealed under another key", AesGcmSeal(std::string(32, 'k'), "the plaintext")},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(CredentialStore::Unprotect(c.input).has_value()) << c.name;

  const char* texts[] = {"", "v1:", "v1:not base64!", "sk-clear-value",
                         "V1:" /* prefix is exact */};
  for (const char* t : texts) EXPECT_FALSE(CredentialStore::OpenSealedText(t).has_value()) << t;
  EXPECT_FALSE(
      CredentialStore::OpenSealedText("v1:" + Base64Encode(sealed.substr(0, 20))).has_value());
}

// Where the key comes from and where it is kept. The key file is only for a system without a
// keychain: beside the sealed files it would open them for anyone who has the folder.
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
    // Whether a key file is left, and the keychain's key afterwards ("" for none).
    bool file_after;
    std::string keychain_after;
  } cases[] = {
      {"keychain key, another key in the file", true, true, file_key, "keychain", true, "keychain"},
      {"keychain key, the same key in the file", true, true, keychain_key, "keychain", false,
       "keychain"},
      {"keychain key, no file", true, true, std::nullopt, "keychain", false, "keychain"},
      {"keychain key, 31-byte file", true, true, std::string(31, 'x'), "keychain", true,
       "keychain"},
      {"empty keychain, file key moves into it", true, false, file_key, "file", false, "file"},
      {"empty keychain, no file", true, false, std::nullopt, "new", false, "new"},
      {"empty keychain, 31-byte file", true, false, std::string(31, 'x'), "new", true, "new"},
      {"empty keychain, 33-byte file", true, false, std::string(33, 'x'), "new", true, "new"},
      {"keychain off, file key", false, false, file_key, "file", true, ""},
      {"keychain off, no file", false, false, std::nullopt, "new", true, ""},
      {"keychain off, 31-byte file", false, false, std::string(31, 'x'), "new", true, ""},
      {"keychain off, 33-byte file", false, false, std::string(33, 'x'), "new", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialStore::ResetForTesting();  // a fresh process
    Keychain::ResetForTesting();
    Keychain::InstallKeyHooks();
    CredentialStore::Initialize(data_dir_);
    store_ = std::make_shared<FakeSecretStore>();
    Keychain::SetStore(store_);
    store_->SetUnavailable(!c.keychain_on);
    if (c.keychain_holds_key)
      store_->Put(Keychain::kServiceName, Keychain::kDeviceKeyAccount, keychain_key);
    fs::remove(KeyFile());
    if (c.file) WriteFileAtomic(KeyFile(), *c.file);

    auto sealed = CredentialStore::Protect("probe");
    ASSERT_TRUE(sealed);
    std::string key;
    if (c.expect == "keychain") {
      key = keychain_key;
    } else if (c.expect == "file") {
      key = file_key;
    } else {
      key = c.keychain_on ? KeychainKey().value_or("") : ReadFileBytes(KeyFile()).value_or("");
      ASSERT_EQ(key.size(), 32u);
      EXPECT_NE(key, file_key);
    }
    EXPECT_TRUE(AesGcmOpen(key, *sealed));
    EXPECT_EQ(fs::exists(KeyFile()), c.file_after);
    if (c.file_after && c.expect == "new" && !c.keychain_on) {
      EXPECT_EQ(ReadFileBytes(KeyFile()), key);
      struct stat st {};
      ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (c.file_after) {
      EXPECT_EQ(ReadFileBytes(KeyFile()), c.file);  // left as it was
    }
    const std::string keychain_after = c.keychain_after == "keychain" ? keychain_key
                                       : c.keychain_after == "file"   ? file_key
                                       : c.keychain_after == "new"    ? key
                                                                      : "";
    EXPECT_EQ(KeychainKey().value_or(""), keychain_after);
    // The same key serves the next call.
    EXPECT_EQ(CredentialStore::Unprotect(*sealed), std::optional<std::string>("probe"));
  }
}

// A keychain that takes the key but does not give it back keeps the key file in place.
TEST_F(CredentialStoreTest, KeyFileStaysWhenTheKeychainDoesNotGiveTheKeyBack) {
  const std::string file_key(32, 'F');
  WriteFileAtomic(KeyFile(), file_key);
  store_->Script(FakeSecretStore::kFind, SecretStatus::kNotFound);  // the provider's look-up
  store_->Script(FakeSecretStore::kFind, SecretStatus::kNotFound);  // the save's own look-up
  store_->Script(FakeSecretStore::kFind, SecretStatus::kOther);     // the read-back
  auto sealed = CredentialStore::Protect("probe");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(AesGcmOpen(file_key, *sealed));
  EXPECT_EQ(ReadFileBytes(KeyFile()), file_key);
}

TEST_F(CredentialStoreTest, LosingTheKeyFileMattersOnlyWithoutTheKeychain) {
  auto sealed = CredentialStore::Protect("secret");
  ASSERT_TRUE(KeychainKey().has_value());
  fs::remove(KeyFile());
  EXPECT_EQ(CredentialStore::Unprotect(*sealed), std::optional<std::string>("secret"));

  Keychain::ResetForTesting();  // headless: the keychain is off
  sealed = CredentialStore::Protect("secret");
  fs::remove(KeyFile());
  EXPECT_FALSE(CredentialStore::Unprotect(*sealed).has_value());
}

TEST_F(CredentialStoreTest, FirstUsesFromManyThreadsAgreeOnOneKey) {
  Keychain::ResetForTesting();
  std::vector<std::string> seals(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seals[static_cast<std::size_t>(i)] = CredentialStore::Protect("x").value_or("");
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seals)
    EXPECT_EQ(CredentialStore::Unprotect(s), std::optional<std::string>("x"));
}

TEST_F(CredentialStoreTest, RememberedLoginIsTheAccountAlone) {
  CredentialStore::Save("alice");
  EXPECT_EQ(ReadText(LoginFile()), R"({"Account":"alice"})");
  struct stat st {};
  ASSERT_EQ(::stat(LoginFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CredentialStore::Load(), std::optional<std::string>("alice"));

  CredentialStore::Save("bob");
  EXPECT_EQ(CredentialStore::Load(), std::optional<std::string>("bob"));
  CredentialStore::Save("  ");  // a blank account keeps the older login
  EXPECT_EQ(CredentialStore::Load(), std::optional<std::string>("bob"));
  CredentialStore::Clear();
  EXPECT_FALSE(fs::exists(LoginFile()));
  EXPECT_FALSE(CredentialStore::Load().has_value());
}

TEST_F(CredentialStoreTest, UnusableRememberedLoginIsDeletedOnLoad) {
  struct Case {
    const char* text;
    bool deleted;
  } cases[] = {
      {"{", true},
      {"[1]", true},
      {"null", true},
      {R"({"Cipher":"abc"})", true},
      {R"({"Account":7})", true},
      {R"({"Account":"  "})", true},
      {R"({"Account":"alice","Other":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFileAtomic(LoginFile(), c.text);
    EXPECT_EQ(CredentialStore::Load().has_value(), !c.deleted);
    EXPECT_EQ(fs::exists(LoginFile()), !c.deleted);
  }
}

// Earlier versions kept the password sealed beside the account; nothing used it. Start-up
// rewrites such a file with the account alone.
TEST_F(CredentialStoreTest, PasswordsThatEarlierVersionsStoredAreRemoved) {
  const std::string sealed = Base64Encode(*CredentialStore::Protect("pa55word-secret"));
  struct Case {
    std::string before;
    std::optional<std::string> after;  // nothing: the file is gone
  } cases[] = {
      {R"({"Account":"alice","Cipher":")" + sealed + "\"}", R"({"Account":"alice"})"},
      {R"({"Account":"","Cipher":")" + sealed + "\"}", std::nullopt},
      {R"({"Cipher":")" + sealed + "\"}", std::nullopt},
      {R"({"Account":"alice"})", R"({"Account":"alice"})"},
      {"not JSON", "not JSON"},  // not one of ours: Load deals with it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    WriteFileAtomic(LoginFile(), c.before);
    CredentialStore::RemoveStoredPassword();
    EXPECT_EQ(ReadFileBytes(LoginFile()), c.after);
  }
  fs::remove(LoginFile());
  CredentialStore::RemoveStoredPassword();
  EXPECT_FALSE(fs::exists(LoginFile()));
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
  Keychain::ResetForTesting();  // keychain off: the key file alone holds the key
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialStore::Save("alice");
    auto sealed = CredentialStore::Protect("older secret");
    ASSERT_TRUE(sealed);
    const std::string key_before = ReadText(KeyFile());
    const std::string login_before = ReadText(LoginFile());
    ASSERT_EQ(key_before.size(), 32u);
    const std::string unreadable = c.key_unreadable ? KeyFile() : LoginFile();
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

    int code = RunUnderReadFault(c.fault, unreadable, [&] {
      int failures = 0;
      if (!c.key_unreadable && CredentialStore::Load().has_value()) failures |= 1;
      if (c.key_unreadable && CredentialStore::Protect("new secret").has_value()) failures |= 2;
      if (c.key_unreadable && CredentialStore::Unprotect(*sealed).has_value()) failures |= 4;
      return failures;
    });
    ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
    EXPECT_EQ(code, 0)
        << "100: fault not in effect; 1: login loaded; 2: sealed under a throwaway key; "
           "4: opened without the key";
    EXPECT_EQ(ReadText(KeyFile()), key_before);
    EXPECT_EQ(ReadText(LoginFile()), login_before);
    EXPECT_EQ(CredentialStore::Unprotect(*sealed), std::optional<std::string>("older secret"));
    EXPECT_EQ(CredentialStore::Load(), std::optional<std::string>("alice"));
  }
}

// Something at the key path that is not a file is not a key to replace.
TEST_F(CredentialStoreTest, KeyPathThatIsNotAFileIsLeftAlone) {
  Keychain::ResetForTesting();
  fs::create_directory(KeyFile());
  EXPECT_FALSE(CredentialStore::Protect("x").has_value());
  EXPECT_TRUE(fs::is_directory(KeyFile()));
  fs::remove(KeyFile());
  ASSERT_EQ(::mkfifo(KeyFile().c_str(), 0600), 0);
  EXPECT_FALSE(CredentialStore::Protect("x").has_value());  // and does not wait for a writer
  EXPECT_TRUE(fs::is_fifo(KeyFile()));
}

// The remembered account is no secret: it needs no key, and a key that cannot be had leaves it.
TEST_F(CredentialStoreTest, RememberedLoginNeedsNoKey) {
  Keychain::ResetForTesting();  // keychain off
  CredentialStore::SetKeyFailureForTesting(true);
  CredentialStore::Save("alice");
  EXPECT_EQ(CredentialStore::Load(), std::optional<std::string>("alice"));
  EXPECT_FALSE(fs::exists(KeyFile()));
}

TEST_F(CredentialStoreTest, RememberedLoginDoesNothingBeforeInitialize) {
  CredentialStore::ResetForTesting();
  CredentialStore::Save("alice");
  CredentialStore::RemoveStoredPassword();
  EXPECT_FALSE(CredentialStore::Load().has_value());
  CredentialStore::Clear();
  for (const auto& e : fs::directory_iterator(data_dir_)) ADD_FAILURE() << e.path();
}

}  // namespace
}  // namespace engram::testing
