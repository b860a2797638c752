/*
 * Drives the WebSocket client against a scripted fake server and, for the deadlines, a bare TCP
 * listener. A session goes through Connect, Write, Read and Close, and failures arrive as
 * exceptions: HttpError for transport, trust, URL and time-out, WebSocketHandshakeRejected for an
 * HTTP answer to the upgrade, OperationCancelled for a cancelled token.
 */
#include "util/websocket_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "doubles/fake_stt_server.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<WebSocketClient> Client(const std::string& ca = "",
                                        std::chrono::milliseconds connect = 10s) {
  WebSocketClient::Options o;
  o.extra_ca_file = ca;
  o.connect_timeout = connect;
  // Kept short so that closing against a silent peer does not hold up the tests.
  o.close_timeout = 300ms;
  return WebSocketClient::Create(o);
}

const char* kRunTask =
    R"({"header":{"action":"run-task","task_id":"t"},"payload":{"parameters":{"format":"pcm"}}})";

TEST(WebSocketClient, SpeaksTlsWithAPeerItTrustsByName) {
  FakeSttServer tls(true);
  auto c = Client(tls.CaFile());
  c->Connect(tls.Url(), {{"Authorization", "Bearer x"}}, CancellationToken::None());
  EXPECT_TRUE(c->IsOpen());
  c->Write(kRunTask, false, CancellationToken::None());
  auto m = c->Read(5s, CancellationToken::None());
  EXPECT_NE(m.data.find("task-started"), std::string::npos);
  c->Close("bye");
  EXPECT_FALSE(c->IsOpen());
  // The server records the end of a session on its own side, so wait for it before reading Tasks.
  // The ASSERT also keeps the indexing below off an empty list.
  ASSERT_TRUE(tls.WaitForEnded(1));
  EXPECT_TRUE(tls.Tasks()[0].closed_by_client);
  EXPECT_EQ(tls.Tasks()[0].Header("authorization"), "Bearer x");
}

TEST(WebSocketClient, RefusesAPeerItDoesNotTrust) {
  FakeSttServer tls(true);
  auto c = Client();  // the system store alone does not know the test certificate
  EXPECT_THROW(c->Connect(tls.Url(), {}, CancellationToken::None()), HttpError);
  EXPECT_FALSE(c->IsOpen());
  for (const auto& t : tls.Tasks()) EXPECT_TRUE(t.target.empty());  // no request got through
}

TEST(WebSocketClient, RefusesACertificateForAnotherName) {
  FakeSttServer tls(true, "other.example");
  // Handing over the CA file leaves the name as the only ground for refusal; without it the test
  // would pass for the same reason as the one before.
  auto c = Client(tls.CaFile());  // trusted, but not for localhost
  EXPECT_THROW(c->Connect(tls.Url(), {}, CancellationToken::None()), HttpError);
}

TEST(WebSocketClient, ReportsARefusedUpgradeWithItsStatusAndBody) {
  FakeSttServer stt;
  SttScript refuse;
  refuse.refuse_status = 503;
  refuse.refuse_body = R"({"error":"not configured"})";
  stt.Enqueue(refuse);
  auto c = Client();
  try {
    c->Connect(stt.Url(), {}, CancellationToken::None());
    ADD_FAILURE() << "connected";
  } catch (const WebSocketHandshakeRejected& e) {
    EXPECT_EQ(e.Status(), 503);
    EXPECT_EQ(e.Body(), refuse.refuse_body);
  }
}

TEST(WebSocketClient, EveryStepHasADeadlineAndCancellationEndsIt) {
  // A listener that accepts and never answers the upgrade.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  try {
    // Nothing has called accept yet, but the system completes the TCP connection from the listen
    // queue, so the 200 ms run out while waiting for the upgrade.
    Client("", 200ms)->Connect(url, {}, CancellationToken::None());
    ADD_FAILURE() << "connected";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.TimedOut()) << e.what();
  }
  CancellationSource cancel;
  // The default ten-second connect limit keeps the deadline out of the way, so that the token ends
  // the wait.
  auto c = Client();
  std::thread canceller([&] {
    boost::asio::ip::tcp::socket s(io);
    acceptor.accept(s);  // the client is connected and waits for the upgrade
    cancel.Cancel();
  });
  EXPECT_THROW(c->Connect(url, {}, cancel.Token()), OperationCancelled);
  // EXPECT_THROW records a failure and carries on, so the join is reached either way; destroying a
  // joinable thread would terminate the process.
  canceller.join();

  // A read deadline, and a close that the peer never answers stays bounded.
  FakeSttServer stt;
  SttScript never;
  never.never_start = true;
  stt.Enqueue(never);
  auto r = Client();
  // The upgrade itself succeeds here; only the answer to the task is withheld, so the time-out
  // belongs to Read.
  r->Connect(stt.Url(), {}, CancellationToken::None());
  r->Write(kRunTask, false, CancellationToken::None());
  try {
    r->Read(200ms, CancellationToken::None());
    ADD_FAILURE() << "read something";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.TimedOut());
  }
  r->Close("bye");
  EXPECT_FALSE(r->IsOpen());
}

TEST(WebSocketClient, RejectsWhatIsNotAWebSocketUrl) {
  // In order: a wrong scheme, no host, user information, a port that is no number, and no scheme
  // at all.
  for (const char* url :
       {"http://127.0.0.1/", "ws://", "ws://user@host/", "ws://host:port/", "127.0.0.1:80"})
    EXPECT_THROW(Client()->Connect(url, {}, CancellationToken::None()), HttpError) << url;
}

}  // namespace
}  // namespace engram::testing
