#pragma once
// Devices of one account in one test process. The database, the session and the registry are
// process-wide, so one device is active at a time: Activate() opens the device's own data
// folder (database, uploads, session) and signs it in with the device's own session; the other
// device is put to sleep first (background work drained). A device whose options carry a clock
// takes all its times from it (records, stamps, sync). The account server is the real
// engram-server on a data folder of the test's.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "accounts/fake_secret_store.h"
#include "accounts/keychain.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/credential_store.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_store.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "sync/sync_service.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"

namespace engram::testing {

using namespace std::chrono_literals;

// One account's session on the server, as a sign-in reply gives it.
struct ServerSession {
  std::string token;
  std::string user_id;
  std::string username;
  std::string email;
};

class SyncTest;

// A wall clock that runs a distance from the system's; set it to move it, as a person or a
// time service sets a clock.
class OffsetClock final : public Clock {
 public:
  explicit OffsetClock(Ticks offset) : offset_(offset.count()) {}
  Instant Now() const override { return NowUtc() + Ticks{offset_.load()}; }
  void SetOffset(Ticks offset) { offset_.store(offset.count()); }

 private:
  std::atomic<std::int64_t> offset_;
};

// A monotonic clock for a device whose wall clock a test moves: the process's steady clock.
class SteadyClock final : public Clock {
 public:
  Instant Now() const override {
    return Instant{
        std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch())};
  }
};

// Requested runs never start by themselves: the test runs sync when it means to.
inline SyncServiceOptions ExplicitRunsOnly() {
  SyncServiceOptions o;
  o.schedule = [](std::chrono::milliseconds, std::function<void()>) { return TimerHandle(); };
  return o;
}

class Device {
 public:
  Device(std::string data_dir, ServerSession session, SyncServiceOptions options = {})
      : data_dir_(std::move(data_dir)), session_(std::move(session)), options_(std::move(options)) {
    EnsurePrivateDirectory(data_dir_);
  }
  ~Device() { Sleep(); }

  // Makes this device the process's: its database, its session, a new memory and sync service.
  void Activate(const std::shared_ptr<AppConfig>& config) {
    if (Active() == this) return;
    if (Active()) Active()->Sleep();
    Db::ResetForTesting();
    Db::Initialize(data_dir_);
    Db::SetClockForTesting(options_.clock, elapsed_);
    AuthService::ResetForTesting();
    CredentialStore::ResetForTesting();
    Keychain::InstallKeyHooks();
    AuthService::Initialize(data_dir_);
    App::SetDataDir(data_dir_);
    App::SetConfig(config);
    if (!session_.token.empty())
      AuthService::AcceptCloudSession(session_.token, session_.user_id, session_.username,
                                      session_.email, std::nullopt);
    MemoryServiceOptions o;
    o.current_user = [] { return AuthService::CurrentUserId(); };
    // No AI is configured: its failures need no waiting between tries.
    o.retry_pause = 0ms;
    o.vector_retry_delay = 1h;
    o.clock = options_.clock;
    memory_ = std::make_shared<MemoryService>(data_dir_, config, o);
    memory_->Repo().SetScopeUserId(AuthService::CurrentUserId());
    sync_ = std::make_shared<SyncService>(memory_, options_);
    Active() = this;
  }
  void Sleep() {
    if (Active() != this) return;
    sync_->CancelAll();
    sync_.reset();
    memory_->StopBackground();
    EXPECT_TRUE(memory_->WaitForBackgroundWork(20s));
    memory_.reset();
    Active() = nullptr;
  }

  // The monotonic clock that stands beside the options' wall clock from the next Activate on
  // (by default the wall clock stands in for it).
  void SetMonotonicClock(std::shared_ptr<Clock> clock) { elapsed_ = std::move(clock); }

  MemoryService& Memory() { return *memory_; }
  std::shared_ptr<MemoryService> SharedMemory() { return memory_; }
  // An edit of the record's title from the page.
  void EditTitle(const std::string& id, const std::string& title) {
    Item original = *memory_->Repo().Get(id);
    Item edited = original;
    edited.Title = title;
    memory_->Update(edited, original);
  }
  SyncService& Sync() { return *sync_; }
  std::shared_ptr<SyncService> SharedSync() { return sync_; }
  const std::string& UserId() const { return session_.user_id; }
  const std::string& DataDir() const { return data_dir_; }
  void Settle() { ASSERT_TRUE(memory_->WaitForBackgroundWork(20s)); }

  RelationRepository Relations() const {
    RelationRepository r;
    r.SetScopeUserId(session_.user_id);
    return r;
  }
  SyncStore Store() const {
    SyncStore s;
    s.SetScopeUserId(session_.user_id);
    return s;
  }

  // Everything a user could see of this device's state, as comparable text: records with
  // every synced field, relations, chat, stored files byte for byte.
  std::map<std::string, std::string> State() {
    Settle();
    std::map<std::string, std::string> out;
    for (const Item& i : memory_->Repo().All()) {
      Json j = Json::object();
      j["title"] = i.Title;
      j["content"] = i.Content;
      j["summary"] = i.Summary;
      j["tags"] = i.Tags;
      j["people"] = i.People;
      j["event"] = i.EventDate ? Json(*i.EventDate) : Json();
      j["todo"] = i.Todo ? Json(*i.Todo) : Json();
      j["file"] = i.FileName ? Json(*i.FileName) : Json();
      j["stored"] = i.StoredName ? Json(*i.StoredName) : Json();
      j["mime"] = i.MimeType ? Json(*i.MimeType) : Json();
      j["status"] = i.Status;
      j["origin"] = i.Origin ? Json(*i.Origin) : Json();
      j["source"] = i.SourceId ? Json(*i.SourceId) : Json();
      j["created"] = FormatWireInstant(i.CreatedAt);
      j["updated"] = FormatWireInstant(i.UpdatedAt);
      out["item " + i.Id] = DumpJson(j);
    }
    for (const RecordRelation& r : Relations().ListChangedSince(ZeroInstant(), 1'000'000)) {
      WireRelation w = SyncService::ToWireRelation(r);
      out["relation " + r.RelationId] = SerializeWireRequest(WireRequest{.Relations = {w}});
    }
    for (const ChatRow& c : Store().ChatSince(ZeroInstant(), 1'000'000))
      out["chat " + c.Id] = c.Role + "|" + c.Content + "|" + FormatWireInstant(c.CreatedAtUtc);
    for (const auto& e : fs::directory_iterator(memory_->UploadsDir()))
      if (e.is_regular_file())
        out["upload " + e.path().filename().string()] =
            Sha256Hex(ReadFileBytes(e.path()).value_or("?"));
    return out;
  }

  static Device*& Active() {
    static Device* active = nullptr;
    return active;
  }

 private:
  std::string data_dir_;
  ServerSession session_;
  SyncServiceOptions options_;
  std::shared_ptr<Clock> elapsed_;
  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<SyncService> sync_;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::ResetForTesting();
    CredentialStore::ResetForTesting();
    Keychain::ResetForTesting();
    Keychain::SetStore(std::make_shared<FakeSecretStore>());
    Keychain::InstallKeyHooks();
    SetLogPath((root_.path() / "test.log").string());
    App::SetConfig(config_);
  }
  void TearDown() override {
    devices_.clear();
    AuthService::WaitForBackgroundWork();
    AuthService::ResetForTesting();
    Db::ResetForTesting();
    CredentialStore::ResetForTesting();
    Keychain::ResetForTesting();
    App::ResetForTesting();
    if (server_) server_->Stop(SIGTERM);
  }

  // Starts the real account server (with `env` as its settings) and points the settings at it.
  void StartServer(EngramServerProcess::Env env = {}) {
    server_ =
        std::make_unique<EngramServerProcess>((root_.path() / "server").string(), std::move(env));
    std::string url = server_->WaitForUrl();
    ASSERT_FALSE(url.empty()) << server_->Stderr();
    UseServer(url);
  }
  void UseServer(const std::string& url) {
    config_->Update([&](Settings& s) { s.AuthServerUrl = url; });
  }

  // The server's stored entry of a key in a stream (0 items, 1 chat, 2 files, 3 profile,
  // 4 relations) for the account, read from its database; nothing when it holds none.
  std::optional<Json> ServerEntry(const std::string& account_id, int stream,
                                  const std::string& key) {
    Connection c((root_.path() / "server" / "server.db").string(), true);
    auto st = c.Prepare(
        "SELECT body FROM sync_entries WHERE account_id = ?1 AND stream = ?2 AND key = ?3");
    st.Bind(1, account_id).Bind(2, stream).Bind(3, key);
    if (!st.Step()) return std::nullopt;
    return TryParseJson(st.Text(0));
  }

  HttpClientResponse Post(const std::string& path, const Json& body,
                          const std::string& token = "") {
    HttpClientRequest r;
    r.method = "POST";
    r.url = server_->Url() + path;
    r.body = DumpJson(body);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return client_.Send(r);
  }
  static ServerSession SessionOf(const Json& j) {
    return ServerSession{GetString(j, "token").value_or(""), GetString(j, "id").value_or(""),
                         GetString(j, "username").value_or(""), GetString(j, "email").value_or("")};
  }
  static ServerSession SessionFrom(const HttpClientResponse& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return SessionOf(TryParseJson(reply.body).value_or(Json::object()));
  }
  // Registers an account on the server; the session of its first device.
  ServerSession Register(const std::string& name) {
    return SessionOf(server_->Register(name, name + "@example.com"));
  }
  // A further session of the account: another device.
  ServerSession Login(const std::string& name) {
    return SessionFrom(
        Post("/api/auth/login", Json{{"account", name}, {"password", "password 1"}}));
  }

  Device& AddDevice(const std::string& name, ServerSession session,
                    SyncServiceOptions options = {}) {
    devices_.push_back(std::make_unique<Device>((root_.path() / name).string(), std::move(session),
                                                std::move(options)));
    return *devices_.back();
  }
  Device& Use(Device& device) {
    device.Activate(config_);
    return device;
  }

  TempDir root_;
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
  std::unique_ptr<EngramServerProcess> server_;
  HttpClient client_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace engram::testing
