#include "web/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "web/socket_client.h"

namespace engram {
namespace {

using testing::Exchange;
using testing::SocketClient;

WebServer::Options FastOptions() {
  WebServer::Options o;
  o.read_timeout = std::chrono::milliseconds(300);
  o.write_timeout = std::chrono::milliseconds(300);
  return o;
}

std::string HeadOf(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }
std::string BodyOf(const std::string& wire) {
  auto pos = wire.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : wire.substr(pos + 4);
}

// Echoes what the handler saw as JSON.
HttpResponse Echo(const HttpRequest& r) {
  Json j = Json::object();
  j["method"] = r.Method;
  j["path"] = r.Path;
  j["host"] = r.Header("host").value_or("");
  j["body"] = r.Body;
  return HttpResponse::Json(j);
}

TEST(WebServer, AnswersOneRequestAndCloses) {
  WebServer server(0, Echo, FastOptions());
  ASSERT_GT(server.Port(), 0);
  EXPECT_EQ(server.Origin(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/");

  std::string wire = Exchange(
      server.Port(), "POST /a%2Fb?x=1 HTTP/1.1\r\nHost: here\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
  std::string head = HeadOf(wire);
  EXPECT_NE(head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  std::string body = BodyOf(wire);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(body, R"({"method":"POST","path":"/a/b","host":"here","body":"abc"})");
}

TEST(WebServer, HeadGetsHeadersWithoutBody) {
  WebServer server(
      0, [](const HttpRequest&) { return HttpResponse::Bytes("hello", "text/plain", 200); },
      FastOptions());
  std::string get = Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
  std::string head = Exchange(server.Port(), "HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(get, head + "hello");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
}

TEST(WebServer, LargeBodyArrivesWhole) {
  WebServer server(
      0,
      [](const HttpRequest& r) {
        return HttpResponse::Bytes(r.Body, "application/octet-stream", 200);
      },
      FastOptions());
  std::string payload(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 % 251);
  std::string wire = Exchange(
      server.Port(), "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(payload.size()) +
                         "\r\n\r\n" + payload);
  EXPECT_TRUE(BodyOf(wire) == payload);
}

// Bytes that are no request, or only part of one, get the API's JSON error and the close;
// the handler never sees them.
TEST(WebServer, MalformedRequestsAreAnsweredWithTheirStatusAndClosed) {
  std::atomic<int> calls{0};
  WebServer server(
      0,
      [&](const HttpRequest& r) {
        ++calls;
        return Echo(r);
      },
      FastOptions());
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;  // the client ends its side after sending
    const char* status_line;
    std::string_view message;
  } cases[] = {
      {"one-part request line", "GET\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
       kBadRequestLineMessage},
      {"empty request line", "\r\n\r\n", false, "HTTP/1.1 400 Bad Request", kBadRequestLineMessage},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), false,
       "HTTP/1.1 431 Request Header Fields Too Large", kHeadTooLargeMessage},
      {"declared length over the limit", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
       false, "HTTP/1.1 413 Content Too Large", kBodyTooLargeMessage},
      {"chunk size not hexadecimal", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       false, "HTTP/1.1 400 Bad Request", kBadChunkMessage},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request", kDuplicateHostMessage},
      {"head cut short", "GET / HTTP/1.1\r\nHost: h\r\n", true, "HTTP/1.1 400 Bad Request",
       kTruncatedRequestMessage},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true,
       "HTTP/1.1 400 Bad Request", kTruncatedRequestMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketClient client(server.Port());
    client.Send(c.bytes);
    if (c.half_close) client.ShutdownWrite();
    std::string wire = client.ReadAll();  // ends only when the server closes
    EXPECT_EQ(wire.rfind(std::string(c.status_line) + "\r\n", 0), 0u) << wire;
    EXPECT_NE(HeadOf(wire).find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(Json::parse(BodyOf(wire)), Json({{"error", std::string(c.message)}}));
  }
  {
    // A connection closed before sending anything gets nothing back.
    SocketClient client(server.Port());
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), "");
  }
  EXPECT_EQ(calls.load(), 0);
}

// Bytes the server never reads must not turn its close into a reset that destroys the answer.
TEST(WebServer, ClientSendingMoreThanItsRequestStillGetsTheWholeAnswer) {
  std::string big(256 * 1024, 'y');
  WebServer server(
      0, [&](const HttpRequest&) { return HttpResponse::Bytes(big, "text/plain", 200); },
      FastOptions());
  for (std::size_t extra : {std::size_t{10}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(extra);
    SocketClient client(server.Port());
    client.Send("GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx" + std::string(extra, 'z'));
    std::string wire = client.ReadAll();
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(BodyOf(wire), big);
  }
}

// The head check sees each request as soon as its head is read: a refusal is answered there
// and then, while the body the client announced has not been sent (and is never waited for).
TEST(WebServer, HeadCheckAnswersBeforeTheBody) {
  std::atomic<int> handled{0};
  std::atomic<int> checked{0};
  WebServer::Options options;  // the real waits: an answer that waited for the body would not come
  options.head_check = [&](const HttpRequest& head) -> std::optional<HttpResponse> {
    ++checked;
    if (head.Path == "/refused") return HttpResponse::Error(401, "refused at the head");
    if (head.Path == "/broken") throw std::runtime_error("check failed");
    return std::nullopt;
  };
  WebServer server(
      0,
      [&](const HttpRequest& r) {
        ++handled;
        return Echo(r);
      },
      options);
  struct Case {
    const char* path;
    const char* status_line;
  } cases[] = {
      {"/refused", "HTTP/1.1 401 "},
      {"/broken", "HTTP/1.1 500 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SocketClient client(server.Port());
    client.Send(std::string("POST ") + c.path +
                " HTTP/1.1\r\nContent-Length: 16777216\r\n\r\nfirst bytes");
    std::string wire = client.ReadAll(std::chrono::seconds(20));
    EXPECT_EQ(wire.rfind(c.status_line, 0), 0u) << wire;
  }
  // A request the check lets through is read whole and handled.
  std::string passed =
      Exchange(server.Port(), "POST /fine HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(BodyOf(passed), R"({"method":"POST","path":"/fine","host":"","body":"abc"})");
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(checked.load(), 3);
}

TEST(WebServer, HandlerFailureAnswers500AndServerGoesOn) {
  WebServer server(
      0,
      [](const HttpRequest& r) -> HttpResponse {
        if (r.Path == "/boom") throw std::runtime_error("route failed");
        return HttpResponse::NoContent();
      },
      FastOptions());
  std::string wire = Exchange(server.Port(), "GET /boom HTTP/1.1\r\n\r\n");
  EXPECT_EQ(wire.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  EXPECT_EQ(BodyOf(wire), R"({"error":"Internal server error."})");
  EXPECT_EQ(
      Exchange(server.Port(), "GET /ok HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 204 No Content\r\n", 0),
      0u);
}

TEST(WebServer, StalledRequestsTimeOutWith408) {
  WebServer server(0, Echo, FastOptions());
  for (const char* stalled :
       {"GET / HTTP/1.1\r\nHost: x\r\n",                                   // in the head
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"}) {  // in the body
    SCOPED_TRACE(stalled);
    SocketClient client(server.Port());
    client.Send(stalled);
    std::string wire = client.ReadAll(std::chrono::seconds(5));
    EXPECT_EQ(wire.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << wire;
    EXPECT_EQ(BodyOf(wire), R"({"error":"The request did not arrive in time."})");
  }
}

// A client that keeps sending its head a byte at a time, each byte well within the wait for
// the next one, is still cut off once the head has taken longer than head_timeout.
TEST(WebServer, HeadThatNeverEndsIsCutOffHoweverSteadyTheTrickle) {
  WebServer::Options options = FastOptions();
  options.read_timeout = std::chrono::milliseconds(2000);
  options.head_timeout = std::chrono::milliseconds(400);
  WebServer server(0, Echo, options);
  SocketClient client(server.Port());
  std::string wire;
  for (int i = 0; i < 100 && wire.empty(); ++i) {
    try {
      client.Send("x");
    } catch (const std::runtime_error&) {
      // the server may already have closed its side
    }
    wire = client.ReadAll(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(wire.rfind("HTTP/1.1 408 ", 0), 0u) << wire;
}

// Raises the soft limit on open files to at least wanted when the hard limit allows it.
bool EnsureOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// More clients than the pool has threads, each sending its head a byte at a time with the
// real time-outs: they cost the server sockets, not threads, and others are still answered.
TEST(WebServer, TricklingClientsDoNotStopOthersBeingAnswered) {
  constexpr int kTricklers = 600;
  if (!EnsureOpenFileLimit(2 * kTricklers + 512))
    GTEST_SKIP() << "not enough file descriptors allowed";
  std::atomic<int> calls{0};
  WebServer server(0, [&](const HttpRequest& r) {
    ++calls;
    return HttpResponse::Json(Json(r.Path));
  });
  const std::string head = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<std::unique_ptr<SocketClient>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<SocketClient>(server.Port()));
    tricklers.back()->Send(head.substr(0, 1));
  }
  for (std::size_t sent = 1; sent < 8; ++sent) {
    for (auto& t : tricklers) t->Send(head.substr(sent, 1));
    SocketClient client(server.Port());
    client.Send("GET /health HTTP/1.1\r\n\r\n");
    std::string wire = client.ReadAll(std::chrono::seconds(1));
    ASSERT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "round " << sent << ": " << wire;
    EXPECT_EQ(BodyOf(wire), R"("/health")");
  }
  EXPECT_EQ(calls.load(), 7);
  // Once they finish their heads they are answered too.
  for (auto& t : tricklers) t->Send(head.substr(8) + "\r\n");
  for (auto& t : tricklers) EXPECT_EQ(BodyOf(t->ReadAll()), R"("/slow")");
}

TEST(WebServer, ConnectionsAreServedConcurrently) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  WebServer server(
      0,
      [&](const HttpRequest&) {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        // Both requests must be inside the handler at once for either to finish.
        bool both = cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
        return HttpResponse::Json(Json(both));
      },
      FastOptions());
  std::string a, b;
  std::thread ta([&] { a = Exchange(server.Port(), "GET /1 HTTP/1.1\r\n\r\n"); });
  std::thread tb([&] { b = Exchange(server.Port(), "GET /2 HTTP/1.1\r\n\r\n"); });
  ta.join();
  tb.join();
  EXPECT_EQ(BodyOf(a), "true");
  EXPECT_EQ(BodyOf(b), "true");
}

// A client that leaves before its answer is written must not take the process down
// (SIGPIPE) or stop the server.
TEST(WebServer, ClientLeavingEarlyIsHarmless) {
  testing::TempDir dir;
  auto log = dir.path() / "engram.log";
  SetLogPath(log.string());
  std::atomic<bool> release{false};
  std::atomic<int> answered{0};
  WebServer server(
      0,
      [&](const HttpRequest& r) {
        if (r.Path == "/slow") {
          release.wait(false);
          ++answered;
          return HttpResponse::Bytes(std::string(4 * 1024 * 1024, 'x'), "text/plain", 200);
        }
        return HttpResponse::NoContent();
      },
      FastOptions());
  {
    SocketClient client(server.Port());
    client.Send("GET /slow HTTP/1.1\r\n\r\n");
  }
  release = true;
  release.notify_all();
  // The failed write is logged once the server gave up on that connection.
  bool logged = false;
  for (int i = 0; i < 2500 && !logged; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logged = ReadFileBytes(log).value_or("").find("serving a request failed") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 204 ", 0), 0u);
  SetLogPath("");
}

TEST(WebServer, FallsBackToAFreePortWhenTheWantedOneIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);

  WebServer server(taken, Echo, FastOptions());
  EXPECT_NE(server.Port(), taken);
  EXPECT_EQ(server.Origin(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_EQ(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
  ::close(fd);
}

TEST(WebServer, DisposeStopsListening) {
  auto server = std::make_unique<WebServer>(0, Echo, FastOptions());
  int port = server->Port();
  server->Dispose();
  EXPECT_THROW(SocketClient{port}, std::runtime_error);
  server.reset();  // a second Dispose is harmless
}

}  // namespace
}  // namespace engram
