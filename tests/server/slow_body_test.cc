// The account server's body memory against a few determined clients: addresses that each hold a
// large sync body and send it slowly, many holders of middling bodies that fill the memory for
// large bodies, and an honest device on a slow uplink that must still get its file through.

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_connection.h"
#include "server_fixture.h"
#include "support/wait_until.h"
#include "util/crypto.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawConnection;
using testing::ServerFixture;

constexpr std::size_t kMiB = 1024 * 1024;
// 64 kbit/s.
constexpr std::size_t kSlowUplinkBytesPerSecond = 8000;

std::uint32_t Loopback(int host) { return 0x7F000000u + static_cast<std::uint32_t>(host); }

std::string SyncHead(const std::string& token, std::size_t length, bool expect_continue) {
  return "POST /api/sync HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

// A sync request that pushes one record with an image of `image_bytes` bytes.
std::string SyncWithImage(std::size_t image_bytes) {
  Json item = Json::object();
  item["Id"] = "photo-record";
  item["Title"] = "A photo";
  item["Content"] = "";
  item["StoredName"] = "photo.jpg";
  item["MimeType"] = "image/jpeg";
  item["CreatedAt"] = "2026-12-17T10:00:00Z";
  item["UpdatedAt"] = "2026-12-17T10:00:00Z";
  item["Deleted"] = false;
  std::string image(image_bytes, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 % 251);
  Json file = {{"Id", "photo.jpg"},
               {"MimeType", "image/jpeg"},
               {"DataBase64", Base64Encode(image)},
               {"UpdatedAt", "2026-12-17T10:00:00Z"}};
  Json request = Json::object();
  for (const char* p :
       {"SinceSeqItems", "SinceSeqChat", "SinceSeqFiles", "SinceSeqProfile", "SinceSeqRelations"})
    request[p] = 0;
  request["Items"] = Json::array({item});
  request["Chat"] = Json::array();
  request["Files"] = Json::array({file});
  request["Profile"] = nullptr;
  request["Relations"] = Json::array();
  return DumpJson(request);
}

// Connections that each hold a sync body the server asked for, kept alive by a few KiB every
// tenth of a second (about 40 KiB/s each) until the pump stops.
class SlowBodies {
 public:
  ~SlowBodies() { Stop(); }

  void Add(std::unique_ptr<RawConnection> connection) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(connection));
    if (!pump_.joinable()) pump_ = std::thread([this] { Pump(); });
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (pump_.joinable()) pump_.join();
  }
  // How many the server has ended (answered or closed) so far.
  int EndedByServer() {
    std::lock_guard lock(mutex_);
    int ended = 0;
    for (auto& c : held_) ended += c->WaitForServer(0ms) ? 1 : 0;
    return ended;
  }

 private:
  void Pump() {
    const std::string chunk(4096, ' ');
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, 100ms, [this] { return stopping_; })) {
      for (auto& c : held_)
        if (!c->WaitForServer(0ms)) c->Write(chunk);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<RawConnection>> held_;
  std::thread pump_;
};

class SlowBodyTest : public ServerFixture {
 protected:
  // Accounts are registered as if from addresses of their own, through the trusted proxy (the
  // test's own address); the body holders connect from other loopback addresses, which count
  // as themselves.
  void StartServer() { Start({}, {"--trusted-proxy", "127.0.0.1"}); }

  std::string NewToken(const std::string& name) {
    std::string code = SendCodeFrom(name + "@example.com", "198.51.100." + std::to_string(++made_));
    Answer a = Send("POST", "/api/auth/register",
                    DumpJson(Json{{"email", name + "@example.com"},
                                  {"username", name},
                                  {"password", "password one"},
                                  {"code", code}}),
                    "", {{"X-Forwarded-For", "198.51.100." + std::to_string(made_)}});
    EXPECT_EQ(a.status, 200) << a.text;
    return GetString(a.body, "token").value_or("");
  }
  std::string SendCodeFrom(const std::string& email, const std::string& address) {
    Answer a = Send("POST", "/api/auth/send-code", DumpJson(Json{{"email", email}}), "",
                    {{"X-Forwarded-For", address}});
    EXPECT_EQ(a.status, 200) << a.text;
    return server_->WaitForCode(email);
  }

  // Opens a connection from the loopback host given that announces a sync body of `bytes`;
  // true when the server asked for the body (it then joins `holders`), false when it refused.
  bool Hold(SlowBodies& holders, int host, const std::string& token, std::size_t bytes) {
    auto c = std::make_unique<RawConnection>(url_, 30, Loopback(host));
    EXPECT_TRUE(c->Write(SyncHead(token, bytes, true)));
    std::string head = c->ReadHead();
    if (head.rfind("HTTP/1.1 100", 0) != 0) {
      EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
      return false;
    }
    c->Write(std::string(4096, '{'));
    holders.Add(std::move(c));
    return true;
  }

  // Another user's sign-in and a sync without files, each expected to answer 200; how long
  // the two took together.
  std::chrono::milliseconds SignInAndSmallSync(const std::string& account) {
    auto started = std::chrono::steady_clock::now();
    Answer login = Post("/api/auth/login", {{"account", account}, {"password", "password one"}});
    EXPECT_EQ(login.status, 200) << login.text;
    Answer sync = Send("POST", "/api/sync", "{}", GetString(login.body, "token").value_or(""));
    EXPECT_EQ(sync.status, 200) << sync.text;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }

  int made_ = 0;
};

TEST_F(SlowBodyTest, AFewAddressesHoldingSlowLargeBodiesLeaveRoomForEveryoneElse) {
  StartServer();  // the default budget, 256 MiB
  ASSERT_FALSE(NewToken("other").empty());
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(NewToken("holder" + std::to_string(i)));
  SlowBodies holders;
  int asked = 0, holding = 0;
  // Four, then eight addresses, each with an account of its own, each announcing the largest
  // sync body (64 MiB) and sending it slowly.
  for (int total : {4, 8}) {
    for (; holding < total; ++holding)
      asked += Hold(holders, 10 + holding, tokens[holding], 64 * kMiB) ? 1 : 0;
    EXPECT_GE(asked, 1);
    auto took = SignInAndSmallSync("other");
    std::printf(
        "[ figures ] %d addresses each announce a slow 64 MiB body (%d asked for): another "
        "user's sign-in and small sync took %lld ms\n",
        total, asked, static_cast<long long>(took.count()));
  }
}

TEST_F(SlowBodyTest, ABodyWithinItsFairShareTakesRoomFromTheSlowestHolderOverIts) {
  StartServer();
  std::string token = NewToken("device");
  SlowBodies holders;
  // Eighteen addresses announce 14 MiB each, together nearly the whole budget (256 MiB);
  // four of them share an account.
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(NewToken("many" + std::to_string(i)));
  int asked = 0;
  for (int i = 0; i < 18; ++i) asked += Hold(holders, 30 + i, tokens[i / 4], 14 * kMiB) ? 1 : 0;
  ASSERT_GE(asked, 1);
  // A device with a round of a few MiB (a photo) is served: the room comes from a holder that
  // takes more than its share.
  const std::string body = SyncWithImage(4 * kMiB);
  Answer round = Send("POST", "/api/sync", body, token);
  EXPECT_EQ(round.status, 200) << round.text;
  EXPECT_TRUE(testing::WaitUntil([&] { return holders.EndedByServer() >= 1; }))
      << "no holder made room";
  std::printf(
      "[ figures ] 18 addresses announce 14 MiB each (%d asked for); %d cut for a round of "
      "%zu bytes\n",
      asked, holders.EndedByServer(), body.size());
}

TEST_F(SlowBodyTest, ADeviceOnASlowUplinkGetsItsFileThroughWhileSlowBodiesHoldTheServer) {
  StartServer();
  std::string token = NewToken("slow");
  SlowBodies holders;
  for (int i = 0; i < 3; ++i)
    Hold(holders, 10 + i, NewToken("holder" + std::to_string(i)), 64 * kMiB);
  // A round with a photo, sent steadily at 64 kbit/s: it takes longer than a fast device's
  // whole round would be given, and keeps coming all the time.
  const std::string body = SyncWithImage(80'000);
  RawConnection device(url_, 60, Loopback(60));
  ASSERT_TRUE(device.Write(SyncHead(token, body.size(), false)));
  const std::size_t slice = kSlowUplinkBytesPerSecond / 8;
  const auto started = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (std::size_t k = 0; sent < body.size(); ++k) {
    // The next slice is due at its time on a steady 64 kbit/s schedule; the wait ends early
    // when the server answers or closes the connection.
    auto due = started + std::chrono::milliseconds(k * 125);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        due - std::chrono::steady_clock::now());
    if (wait.count() > 0 && device.WaitForServer(wait)) break;
    std::size_t n = std::min(slice, body.size() - sent);
    if (!device.Write(body.substr(sent, n))) break;
    sent += n;
  }
  std::string reply = device.ReadHead();
  auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(sent, body.size()) << "the server ended the body after " << sent << " bytes, "
                               << took.count() << " s";
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  std::printf("[ figures ] a %zu-byte round at 64 kbit/s beside 3 slow 64 MiB bodies: %lld s\n",
              body.size(), static_cast<long long>(took.count()));
  // The photo is on the server: another device of the account pulls it.
  Answer login = Post("/api/auth/login", {{"account", "slow"}, {"password", "password one"}});
  Answer pulled = Send("POST", "/api/sync", "{}", GetString(login.body, "token").value_or(""));
  ASSERT_EQ(pulled.status, 200) << pulled.text;
  ASSERT_EQ(pulled.body["Files"].size(), 1u) << pulled.text.substr(0, 300);
  EXPECT_EQ(
      Base64Decode(pulled.body["Files"][0]["DataBase64"].get<std::string>()).value_or("").size(),
      80000u);
}

}  // namespace
}  // namespace engram
