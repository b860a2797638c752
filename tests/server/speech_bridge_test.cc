// The speech-to-text bridge of the real engram-server against the stand-in service: a bridge
// lives only as long as the session it was opened with.

#include "doubles/fake_stt_server.h"
#include "server_fixture.h"
#include "util/websocket_client.h"

namespace engram {
namespace {

using testing::FakeSttServer;
using testing::ServerFixture;

// The using-declarations make these fixture helpers public because the captureless lambdas in the
// case table call them through a SpeechBridge reference, which protected access would not allow
// from a test's derived class.
class SpeechBridge : public ServerFixture {
 public:
  using ServerFixture::Post;
  using ServerFixture::Send;
  using ServerFixture::SendCode;

 protected:
  // Dropping the first four letters of the server's URL, "http", keeps "://" and the rest, so
  // putting "ws" in front gives the WebSocket form of the same address.
  std::shared_ptr<WebSocketClient> Open(const std::string& token) {
    auto ws = WebSocketClient::Create();
    ws->Connect("ws" + url_.substr(4) + "/api/ai/v1/asr/ws", {{"Authorization", "Bearer " + token}},
                CancellationToken::None());
    return ws;
  }
  // A reply without a token gives an empty string, so a failed sign-up is not reported here.
  std::string Token(const testing::Answer& a) { return GetString(a.body, "token").value_or(""); }
  // Each test gets a fresh fixture, so the task and ended counts start anew per test but add up
  // across the cases within one.
  FakeSttServer stt_;
};

TEST_F(SpeechBridge, EndsWhenItsSessionEndsAndNoOtherDoes) {
  Start({{"ENGRAM_SERVER_ASR_URL", stt_.Url()}});
  struct Case {
    const char* what;
    // A plain function pointer can hold only lambdas without captures, so the fixture, email and
    // token arrive as arguments.
    void (*end)(SpeechBridge& t, const std::string& email, const std::string& token);
  };
  const Case cases[] = {
      {"sign-out",
       [](SpeechBridge& t, const std::string&, const std::string& token) {
         EXPECT_EQ(t.Send("POST", "/api/auth/logout", "", token).status, 200);
       }},
      {"password reset",
       [](SpeechBridge& t, const std::string& email, const std::string&) {
         std::string code = t.SendCode(email);
         EXPECT_EQ(t.Post("/api/auth/reset-password",
                          {{"email", email}, {"code", code}, {"password", "password two"}})
                       .status,
                   200);
       }},
      {"account deletion",
       [](SpeechBridge& t, const std::string&, const std::string& token) {
         EXPECT_EQ(t.Post("/api/auth/delete", {{"password", "password one"}}, token).status, 200);
       }},
  };
  std::size_t opened = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case registers its own pair of accounts, since a case may change the password or
    // delete the account.
    std::string name = "speaker" + std::to_string(++n);
    std::string email = name + "@example.com";
    std::string token = Token(Register(email, name, "password one"));
    // Another account's bridge, which none of this goes near.
    std::string bystander = Token(Register("other" + std::to_string(n) + "@example.com",
                                           "other" + std::to_string(n), "password one"));
    auto ws = Open(token);
    auto other = Open(bystander);
    opened += 2;
    // Both bridges must have reached the service before the session ends, or the case could pass
    // without a live bridge to cut.
    ASSERT_TRUE(stt_.WaitForTasks(opened));

    c.end(*this, email, token);
    // The app's side is told why with a close frame; the service's side is dropped.
    try {
      // A message arriving instead of the close makes Read return, which falls through to the
      // failure below.
      ws->Read(std::chrono::seconds(30), CancellationToken::None());
      ADD_FAILURE() << "the bridge stayed open";
    } catch (const WebSocketClosed& e) {
      EXPECT_EQ(e.Code(), 1008);
    }
    // The counts are running totals: in the second case opened is 4, so this waits for 3 ended,
    // and closing the bystander makes it 4.
    ASSERT_TRUE(stt_.WaitForEnded(opened - 1));
    EXPECT_TRUE(other->IsOpen());
    other->Close("done");
    ASSERT_TRUE(stt_.WaitForEnded(opened));
  }
}

TEST_F(SpeechBridge, SigningOutOneSessionLeavesTheAccountsOtherSessionsBridges) {
  Start({{"ENGRAM_SERVER_ASR_URL", stt_.Url()}});
  std::string laptop = Token(Register("ann@example.com", "ann", "password one"));
  // Signing in again gives the same account a second session with its own token.
  std::string phone = Token(Login("ann", "password one"));
  auto on_laptop = Open(laptop);
  auto on_phone = Open(phone);
  ASSERT_TRUE(stt_.WaitForTasks(2));
  EXPECT_EQ(Send("POST", "/api/auth/logout", "", laptop).status, 200);
  EXPECT_THROW(on_laptop->Read(std::chrono::seconds(30), CancellationToken::None()),
               WebSocketClosed);
  ASSERT_TRUE(stt_.WaitForEnded(1));
  // The phone's bridge still carries messages both ways.
  on_phone->Write(
      R"({"header":{"action":"run-task","task_id":"t1"},"payload":{"parameters":{"format":"pcm"}}})",
      false, CancellationToken::None());
  // The reply shows that the request reached the service and its answer came back after the
  // laptop's sign-out.
  WebSocketMessage started = on_phone->Read(std::chrono::seconds(30), CancellationToken::None());
  EXPECT_NE(started.data.find("task-started"), std::string::npos) << started.data;
  on_phone->Close("done");
}

}  // namespace
}  // namespace engram
