#include "util/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "doubles/http_double.h"
#include "support/wait_until.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::HttpDouble;
using testing::Reply;
using testing::ScriptedReply;

HttpClientRequest Req(std::string url, HttpHeaders headers = {}, std::string method = "GET",
                      std::string body = "", std::chrono::milliseconds timeout = 0ms) {
  HttpClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

TEST(HttpClient, StatusesComeBackAsResponses) {
  HttpDouble server;
  HttpClient client(2s, 2s);
  for (int status : {200, 201, 204, 400, 401, 404, 429, 500, 503}) {
    ScriptedReply r = Reply(status, status == 204 ? "" : "body-" + std::to_string(status));
    r.headers.push_back({"X-Trace", "t" + std::to_string(status)});
    server.Enqueue(r);
    auto res = client.Send(Req(server.BaseUrl() + "/s"));
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, status == 204 ? "" : "body-" + std::to_string(status));
    EXPECT_EQ(res.Header("x-trace"), "t" + std::to_string(status));
    EXPECT_EQ(res.IsSuccess(), status < 300);
  }
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  HttpDouble server;
  server.Enqueue(Reply(200, "ok"));
  HttpClient client(2s, 2s);
  std::string body(5000, 'x');  // large enough that a client might ask for 100-continue
  auto res = client.Send(Req(server.BaseUrl() + "/v1/things?x=1",
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                             "POST", body));
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(server.RequestCount(), 1u);
  auto req = server.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/things?x=1");
  EXPECT_EQ(req.Path(), "/v1/things");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.Header("authorization"), "Bearer k");
  EXPECT_EQ(req.Header("expect"), "");
  EXPECT_EQ(req.body, body);

  server.Enqueue(Reply(200, ""));
  client.Send(Req(server.BaseUrl() + "/x", {}, "DELETE"));
  EXPECT_EQ(server.Requests()[1].method, "DELETE");
}

TEST(HttpClient, TimeOutIsAnHttpErrorMarkedTimedOut) {
  HttpDouble server;
  ScriptedReply slow = Reply(200, "late");
  slow.delay = 5s;
  server.Enqueue(slow);
  HttpClient client(5s, 2s);
  try {
    client.Send(Req(server.BaseUrl() + "/slow", {}, "GET", "", 100ms));
    FAIL() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.TimedOut());
  }
}

// With a head time-out, only the wait for the answer's head is bounded in time: a body that
// keeps arriving is read to its end long after, while a late head or a stalled body fails.
TEST(HttpClient, AHeadTimeOutBoundsTheWaitForTheHeadAndTheLowSpeedLimitAStalledBody) {
  const std::string body(4000, 'b');
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool times_out;
  } cases[] = {
      // Forty pieces 50 ms apart: about two seconds, ten times the head time-out.
      {"a slow body that keeps moving",
       ScriptedReply{.body = body, .body_piece_bytes = 100, .body_pace = 50ms}, false},
      {"a head later than the time-out", ScriptedReply{.body = body, .delay = 2s}, true},
      {"a body that stops half-way", ScriptedReply{.body = body, .stall_body = true}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpDouble server;
    server.Enqueue(c.reply);
    HttpClient client(100ms, 2s);
    HttpClientRequest request =
        Req(server.BaseUrl() + "/answer", {}, "POST", std::string(1000, 'r'));
    request.head_timeout = 200ms;
    request.low_speed_bytes = 1000;
    request.low_speed_time = 1s;
    try {
      HttpClientResponse answer = client.Send(request);
      EXPECT_FALSE(c.times_out);
      EXPECT_EQ(answer.body, body);
    } catch (const HttpError& e) {
      EXPECT_TRUE(c.times_out) << e.what();
      EXPECT_TRUE(e.TimedOut()) << e.what();
    }
  }
}

TEST(HttpClient, CancellationStopsAWaitingRequestPromptly) {
  HttpDouble server;
  ScriptedReply slow = Reply(200, "late");
  slow.delay = 5s;
  server.Enqueue(slow);
  HttpClient client(10s, 2s);
  CancellationSource source;
  // Cancelled once the request is at the server and waits for its answer; without
  // cancellation the reply would arrive (late) and come back as a 200.
  std::thread canceller([&] {
    testing::WaitUntil([&] { return server.RequestCount() == 1; });
    source.Cancel();
  });
  EXPECT_THROW(client.Send(Req(server.BaseUrl() + "/slow"), source.Token()), OperationCancelled);
  canceller.join();

  CancellationSource already;
  already.Cancel();
  EXPECT_THROW(client.Send(Req(server.BaseUrl() + "/x"), already.Token()), OperationCancelled);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpClient, BrokenRepliesAreTransportErrors) {
  HttpDouble server;
  HttpClient client(2s, 2s);
  ScriptedReply dropped;
  dropped.close_without_reply = true;
  server.Enqueue(dropped);
  EXPECT_THROW(client.Send(Req(server.BaseUrl() + "/drop")), HttpError);

  ScriptedReply truncated = Reply(200, std::string(1000, 'a'));
  truncated.truncate_body = true;
  server.Enqueue(truncated);
  EXPECT_THROW(client.Send(Req(server.BaseUrl() + "/half")), HttpError);

  int closed_port;
  {
    HttpDouble gone;
    closed_port = gone.Port();
  }
  try {
    client.Send(Req("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    FAIL() << "connected to a closed port";
  } catch (const HttpError& e) {
    EXPECT_FALSE(e.TimedOut());
  }
}

// A redirect is never followed: it would send the body (a password) or the headers (a token)
// again to wherever the reply points. The 3xx comes back to the caller.
TEST(HttpClient, RedirectIsNeverFollowed) {
  HttpDouble server;
  std::atomic<int> status{302};
  server.SetHandler([&](const testing::RecordedRequest& req) {
    if (req.Path() == "/start") {
      ScriptedReply r = Reply(status.load(), "");
      r.headers.push_back({"Location", "/target"});
      return r;
    }
    return Reply(200, "arrived");
  });
  HttpClient client(2s, 2s);
  for (int code : {301, 302, 303, 307, 308}) {
    for (bool with_auth : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (with_auth ? " with Authorization" : ""));
      status = code;
      HttpClientRequest request = Req(server.BaseUrl() + "/start");
      request.method = "POST";
      request.body = R"({"password":"secret"})";
      if (with_auth) request.headers.push_back({"Authorization", "Bearer secret"});
      auto reply = client.Send(request);
      EXPECT_EQ(reply.status, code);
      EXPECT_EQ(reply.Header("Location"), "/target");
    }
  }
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Path(), "/start");
}

TEST(HttpClient, ConcurrentCallsShareOneClient) {
  HttpDouble server;
  server.SetHandler([](const testing::RecordedRequest& req) { return Reply(200, req.target); });
  HttpClient client(5s, 2s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string path = "/t" + std::to_string(i) + "_" + std::to_string(j);
        if (client.Send(Req(server.BaseUrl() + path)).body == path) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

// Requests to one host ride one kept-alive connection, and nothing of one request (header,
// body, method) leaks into the next on the reused handle; a broken connection is replaced.
TEST(HttpClient, ReusesOneConnectionPerHostWithoutCarryingRequestState) {
  HttpDouble server;
  server.SetHandler(
      [](const testing::RecordedRequest& req) { return Reply(200, req.method + " " + req.body); });
  HttpClient client(5s, 2s);
  HttpClientRequest post = Req(server.BaseUrl() + "/a");
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"Authorization", "Bearer secret"}};
  EXPECT_EQ(client.Send(post).body, "POST payload");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.Send(Req(server.BaseUrl() + "/b")).body, "GET ");
  EXPECT_EQ(server.ConnectionCount(), 1u);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].Header("authorization"), "");

  server.Enqueue([] {
    testing::ScriptedReply r;
    r.close_without_reply = true;
    return r;
  }());
  // A kept connection that the server dropped unanswered is replaced by a new one.
  EXPECT_EQ(client.Send(Req(server.BaseUrl() + "/c")).status, 200);
  EXPECT_EQ(client.Send(Req(server.BaseUrl() + "/d")).status, 200);
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

}  // namespace
}  // namespace engram
