// The fault proxy double in front of the scripted HTTP double: what the client sees and what
// the server received for each action.

#include "doubles/fault_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "doubles/http_double.h"

namespace engram::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A plain blocking HTTP/1.1 client connection, so that the test alone decides when a
// connection is reused (an HTTP library may retry a request on its own).
class Client {
 public:
  // Connects once; each Post then goes over this same connection, so one Client stands for one
  // kept-alive connection. A failed connect throws.
  explicit Client(int port) : socket_(io_) {
    socket_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }

  struct Result {
    bool complete = false;  // a whole answer arrived
    bool got_some = false;  // some bytes of an answer arrived
    int status = 0;
    std::string body;
  };

  // Sends one request and blocks until its answer is whole or the connection fails. A failed read
  // is an expected outcome here and comes back in the Result, while a failed write throws.
  Result Post(const std::string& target, const std::string& body) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    Result r;
    r.got_some = parser.got_some();
    // On a broken answer only got_some is meaningful; status stays 0 and the body empty, even if
    // part of it arrived.
    if (ec) return r;
    r.complete = true;
    r.status = parser.get().result_int();
    r.body = parser.get().body();
    return r;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  // Kept between calls, because a read may take in bytes beyond the current answer that belong to
  // the next one.
  beast::flat_buffer buffer_;
};

ScriptedReply Reply(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

struct ActionCase {
  FaultAction action;
  bool complete;        // the client gets a whole answer
  bool got_some;        // the client gets some bytes
  std::string body;     // of the whole answer
  std::size_t arrived;  // requests the server received
};

TEST(FaultProxy, EachActionForwardsFirstThenSpoilsTheAnswer) {
  const std::string big(10000, 'x');
  const ActionCase cases[] = {
      {FaultAction::kPass, true, true, "first", 1},
      {FaultAction::kDrop, false, false, "", 1},
      {FaultAction::kRepeat, true, true, "second", 2},
      {FaultAction::kDelay, true, true, "first", 1},
      {FaultAction::kCut, false, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FaultActionName(c.action));
    // A new server and proxy for each case, so that counts, queued replies and the exchange log
    // start empty.
    HttpDouble server;
    server.Enqueue(Reply("first"));
    // Only kRepeat reaches this reply: it forwards the request twice and hands the client the
    // second answer. The other actions use up just "first".
    server.Enqueue(Reply("second"));
    FaultProxy proxy(server.BaseUrl(), 20ms);
    proxy.Enqueue(c.action);
    Client client(proxy.Port());
    auto r = client.Post("/sync?x=1", big);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.got_some, c.got_some);
    if (c.complete) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
    }
    // The server gets the request even when the client gets nothing: for kDrop one request
    // arrived, though no byte came back.
    ASSERT_EQ(server.RequestCount(), c.arrived);
    for (const auto& req : server.Requests()) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.target, "/sync?x=1");
      EXPECT_EQ(req.body, big);
    }
    auto log = proxy.Exchanges();
    // A repeat is still one exchange in the log, with forwarded at 2.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].action, c.action);
    EXPECT_EQ(log[0].target, "/sync?x=1");
    EXPECT_EQ(log[0].forwarded, static_cast<int>(c.arrived));
    // This is the server's status, recorded even where the answer was dropped or cut before the
    // client had it.
    EXPECT_EQ(log[0].upstream_status, 200);
  }
}

TEST(FaultProxy, CutOfAnEmptyBodyStillLeavesTheAnswerUnfinished) {
  HttpDouble server;
  // With no body there are no body bytes to hold back, yet the client must still see an answer
  // that began and did not finish.
  server.Enqueue(Reply(""));
  FaultProxy proxy(server.BaseUrl());
  proxy.Enqueue(FaultAction::kCut);
  Client client(proxy.Port());
  auto r = client.Post("/x", "{}");
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.got_some);
}

TEST(FaultProxy, KeptAliveConnectionCarriesSeveralExchangesOverOneUpstreamConnection) {
  HttpDouble server;
  // Five replies for four posts, since the repeated one takes two.
  for (int i = 0; i < 5; ++i) server.Enqueue(Reply("r" + std::to_string(i)));
  FaultProxy proxy(server.BaseUrl(), 5ms);
  proxy.SetKeepBodies(true);
  for (auto a : {FaultAction::kPass, FaultAction::kRepeat, FaultAction::kDelay, FaultAction::kPass})
    proxy.Enqueue(a);
  Client client(proxy.Port());
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = client.Post("/s", std::to_string(i));
    ASSERT_TRUE(r.complete) << i;
    bodies.push_back(r.body);
  }
  // Post 1 is forwarded twice and uses up r1 and r2; the client sees only r2, so posts 2 and 3 get
  // r3 and r4.
  EXPECT_EQ(bodies, (std::vector<std::string>{"r0", "r2", "r3", "r4"}));
  std::vector<std::string> arrived;
  for (const auto& req : server.Requests()) arrived.push_back(req.body);
  EXPECT_EQ(arrived, (std::vector<std::string>{"0", "1", "1", "2", "3"}));
  EXPECT_EQ(server.ConnectionCount(), 1u);
  auto log = proxy.Exchanges();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].request_body, "1");
  EXPECT_EQ(log[1].response_body, "r2");
  EXPECT_EQ(log[1].response_bytes, 2u);
}

TEST(FaultProxy, ServerThatIsGoneClosesTheClientConnection) {
  int gone_port;
  {
    HttpDouble gone;
    // The port is read while the double lives; when the scope ends the double is destroyed and
    // nothing answers there.
    gone_port = gone.Port();
  }
  FaultProxy proxy("127.0.0.1", gone_port);
  Client client(proxy.Port());
  auto r = client.Post("/x", "{}");
  EXPECT_FALSE(r.got_some);
  auto log = proxy.Exchanges();
  ASSERT_EQ(log.size(), 1u);
  // The failed exchange is logged all the same, with zeros for a request that was never forwarded
  // and a status that never came.
  EXPECT_EQ(log[0].forwarded, 0);
  EXPECT_EQ(log[0].upstream_status, 0);
}

// The plan is reproducible from its seed, mixes every action in, and spares paths outside
// the faulted prefix.
TEST(FaultProxy, SeededPlanRepeatsItselfAndSparesOtherPaths) {
  // Plays the same 60 posts against a fresh server and proxy, and returns the actions drawn for
  // the faulted path, in order.
  auto run = [](std::uint64_t seed) {
    HttpDouble server;
    // A handler instead of queued replies, because repeats make the number of requests depend on
    // the seed.
    server.SetHandler([](const RecordedRequest&) { return Reply("ok"); });
    FaultProxy proxy(server.BaseUrl(), 1ms);
    proxy.SetFaultedPathPrefix("/sync");
    proxy.SetRandomPlan(seed, FaultMix{.pass = 1, .drop = 1, .repeat = 1, .delay = 1, .cut = 1});
    for (int i = 0; i < 60; ++i) {
      // A new connection each round, as a dropped or cut answer may leave the old one unusable.
      Client client(proxy.Port());
      auto r = client.Post(i % 3 == 0 ? "/account/login" : "/sync", "{}");
      // Every third post goes to the login path, outside the prefix, and must come through whole:
      // 20 of the 60, which leaves 40 actions to compare.
      if (i % 3 == 0) {
        EXPECT_TRUE(r.complete);
      }
    }
    std::vector<FaultAction> actions;
    for (const auto& e : proxy.Exchanges()) {
      if (e.target == "/account/login") {
        EXPECT_EQ(e.action, FaultAction::kPass);
      } else {
        actions.push_back(e.action);
      }
    }
    return actions;
  };
  auto a = run(42);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a, run(42));
  for (auto action : {FaultAction::kPass, FaultAction::kDrop, FaultAction::kRepeat,
                      FaultAction::kDelay, FaultAction::kCut}) {
    // The seed is fixed, so this does not vary from run to run; equal weights over 40 draws give
    // each action room to appear.
    EXPECT_NE(std::count(a.begin(), a.end(), action), 0) << FaultActionName(action);
  }
  EXPECT_NE(a, run(43));
}

}  // namespace
}  // namespace engram::testing
