// The account server's HTTP front under abuse, over raw sockets: bodies sent without a valid
// session, more bodies at once than memory allows, bodies framed so that they would pass for
// the next request, too many connections from one address, no file descriptors left, and
// memory that large bodies leave behind.

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "doubles/fake_ai_server.h"
#include "raw_connection.h"
#include "server_fixture.h"
#include "support/allocator.h"

namespace engram {
namespace {

using testing::Answer;
using testing::FakeAiServer;
using testing::RawConnection;
using testing::RawExchange;
using testing::ServerFixture;

class HttpAbuse : public ServerFixture {
 protected:
  std::string NewToken(const std::string& name) {
    return GetString(Register(name + "@example.com", name, "password one").body, "token")
        .value_or("");
  }
  // The server's resident memory, in KiB.
  long ResidentKib() {
    std::ifstream status("/proc/" + std::to_string(server_->Pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  // Another user's sign-in and sync, each expected to answer 200 (the user "other" registered
  // before), and how long the two took together.
  std::chrono::milliseconds SignInAndSyncAsAnotherUser() {
    auto started = std::chrono::steady_clock::now();
    Answer login = Post("/api/auth/login", {{"account", "other"}, {"password", "password one"}});
    EXPECT_EQ(login.status, 200) << login.text;
    Answer sync = Send("POST", "/api/sync", "{}", GetString(login.body, "token").value_or(""));
    EXPECT_EQ(sync.status, 200) << sync.text;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }
  static std::string SyncHead(const std::string& token, std::size_t length,
                              const std::string& extra = "") {
    return "POST /api/sync HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + extra + "\r\n";
  }
};

TEST_F(HttpAbuse, ABodyWithoutALiveSessionIsRefusedFromItsHeadAndNeverHeld) {
  Start();
  std::string token = NewToken("ann");
  std::string gone = NewToken("bo");
  ASSERT_EQ(Post("/api/auth/delete", {{"password", "password one"}}, gone).status, 200);
  constexpr std::size_t kAlmost64MiB = 64 * 1024 * 1024 - 1;
  const std::string chunk(4 * 1024 * 1024, 'x');
  long before = ResidentKib();
  // Twenty strangers each announce a sync body of 64 MiB and send 4 MiB of it.
  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (int i = 0; i < 20; ++i) {
    strangers.push_back(std::make_unique<RawConnection>(url_));
    ASSERT_TRUE(strangers.back()->Write(SyncHead(i == 0 ? gone : "forged-token", kAlmost64MiB)));
    std::string head = strangers.back()->ReadHead();
    ASSERT_EQ(head.rfind(i == 0 ? "HTTP/1.1 410" : "HTTP/1.1 401", 0), 0u)
        << "answered from the head: " << head;
    strangers.back()->Write(chunk);  // the server may close before it all went
  }
  long after = ResidentKib();
  EXPECT_LT(after - before, 32 * 1024)
      << "KiB held for bodies nobody may send: " << before << " -> " << after;
  // The owner's body is read and served as ever.
  RawConnection owner(url_);
  ASSERT_TRUE(owner.Write(SyncHead(token, 2) + "{}"));
  EXPECT_EQ(owner.ReadHead().rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpAbuse, BodiesHeldAtOnceShareOneBudget) {
  Start({{"ENGRAM_SERVER_BODY_MEMORY_MB", "64"}});
  std::string token = NewToken("ann");
  const std::size_t k40MiB = 40 * 1024 * 1024;
  const std::string expect = "Expect: 100-continue\r\n";
  // The server asks for the body only once it holds room for it.
  auto first = std::make_unique<RawConnection>(url_);
  ASSERT_TRUE(first->Write(SyncHead(token, k40MiB, expect)));
  ASSERT_EQ(first->ReadHead().rfind("HTTP/1.1 100", 0), 0u);
  RawConnection second(url_);
  ASSERT_TRUE(second.Write(SyncHead(token, k40MiB, expect)));
  std::string refused = second.ReadHead();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  // What still fits is served.
  EXPECT_EQ(Send("POST", "/api/server/link", "{}").status, 200);
  // Once the first lets go, its room is free again.
  first.reset();
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    RawConnection again(url_);
    again.Write(SyncHead(token, k40MiB, expect));
    served = again.ReadHead().rfind("HTTP/1.1 100", 0) == 0;
  }
  EXPECT_TRUE(served);
}

TEST_F(HttpAbuse, OneAccountHoldingItsWorstLeavesTheBodyMemoryToOthers) {
  Start();  // the default budget, 256 MiB
  std::string token = NewToken("ann");
  ASSERT_FALSE(NewToken("other").empty());
  const std::size_t k64MiB = 64 * 1024 * 1024;
  const std::string expect = "Expect: 100-continue\r\n";
  // One account announces the largest sync body on several connections and never sends it: the
  // server asks for one (its share), and refuses the rest unread.
  std::vector<std::unique_ptr<RawConnection>> held;
  int asked = 0;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<RawConnection>(url_, 30, 0x7F000002u));
    ASSERT_TRUE(held.back()->Write(SyncHead(token, k64MiB, expect)));
    std::string head = held.back()->ReadHead();
    if (head.rfind("HTTP/1.1 100", 0) == 0)
      ++asked;
    else
      EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
  }
  EXPECT_EQ(asked, 1) << "bodies of one account held at once";
  auto took = SignInAndSyncAsAnotherUser();
  std::printf(
      "[ figures ] another user's sign-in and sync while one account holds its worst: "
      "%lld ms\n",
      static_cast<long long>(took.count()));
}

TEST_F(HttpAbuse, ManyAddressesHoldingSlowSignInBodiesLeaveTheBodyMemoryToOthers) {
  // Scaled down: the smallest budget (64 MiB), and 24 addresses with as many connections as each
  // may open, announcing sign-in bodies that never come: most of 64 KiB (together more than the
  // budget), every fourth of 8 KiB.
  constexpr int kAddresses = 24;
  constexpr int kPerAddress = 63;
  Start({{"ENGRAM_SERVER_BODY_MEMORY_MB", "64"}});
  ASSERT_FALSE(NewToken("other").empty());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      held.push_back(std::make_unique<RawConnection>(url_, 30, 0x7F000102u + a));
      ASSERT_TRUE(held.back()->Write(
          "POST /api/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
          "Expect: 100-continue\r\nContent-Length: " +
          std::string(i % 4 == 3 ? "8192" : "65536") + "\r\n\r\n"));
    }
  }
  // The server asks for the bodies it holds room for: each address's small ones, within its
  // share for bodies that need no session; the large ones are refused at once.
  int asked = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::string head = held[i]->ReadHead();
    bool large = i % kPerAddress % 4 != 3;
    if (!large && head.rfind("HTTP/1.1 100", 0) == 0) {
      ++asked;
      held[i]->Write("{\"account\":");
    } else {
      EXPECT_EQ(head.rfind(large ? "HTTP/1.1 413" : "HTTP/1.1 503", 0), 0u) << i << " " << head;
    }
  }
  EXPECT_GT(asked, 0);
  // Another user is served while they wait.
  auto took = SignInAndSyncAsAnotherUser();
  std::printf(
      "[ figures ] another user's sign-in and sync while %d addresses hold %d slow "
      "bodies each: %lld ms\n",
      kAddresses, kPerAddress, static_cast<long long>(took.count()));
}

TEST_F(HttpAbuse, AnIdleOrDribblingBodyIsEnded) {
  Start();
  std::string token = NewToken("ann");
  // A sign-in body of 4 KiB and a sync body of 1 MiB, announced and then left idle.
  RawConnection sign_in(url_, 40);
  ASSERT_TRUE(
      sign_in.Write("POST /api/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                    "Content-Length: 4096\r\n\r\n{"));
  RawConnection sync(url_, 40);
  ASSERT_TRUE(sync.Write(SyncHead(token, 1024 * 1024) + "{"));
  EXPECT_TRUE(sign_in.ClosedByServer());
  EXPECT_TRUE(sync.ClosedByServer());
  // Two sync bodies of 8 MiB that keep sending 200 bytes every quarter of a second (800 bytes a
  // second, under the floor), one of them after sending half of it at once: a fast start buys
  // no time to dribble the rest. The server ends both within seconds, not minutes.
  std::vector<std::unique_ptr<RawConnection>> dribbling;
  for (std::size_t start : {std::size_t{0}, std::size_t{4} << 20}) {
    dribbling.push_back(std::make_unique<RawConnection>(url_, 40));
    ASSERT_TRUE(dribbling.back()->Write(SyncHead(token, 8 << 20) + std::string(start, ' ')));
  }
  auto started = std::chrono::steady_clock::now();
  for (auto& d : dribbling) {
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60) &&
           !d->WaitForServer(std::chrono::milliseconds(250))) {
      for (auto& other : dribbling)
        if (!other->WaitForServer(std::chrono::milliseconds(0)))
          other->Write(std::string(200, ' '));
    }
    EXPECT_TRUE(d->ClosedByServer());
  }
  // A body that keeps up is read as ever.
  EXPECT_EQ(Post("/api/auth/login", {{"account", "ann"}, {"password", "password one"}}).status,
            200);
}

TEST_F(HttpAbuse, APageCannotMakeItsVisitorsSendRequestsUnlessItsOriginIsAllowed) {
  Start({{"ENGRAM_SERVER_ALLOWED_ORIGINS", "https://accounts.example, https://app.example/"}});
  ASSERT_FALSE(NewToken("ann").empty());
  const std::string sign_in = R"({"account":"ann","password":"password one"})";
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  };
  const Case cases[] = {
      {"a form's text/plain from another site",
       "Origin: https://evil.example\r\nContent-Type: text/plain\r\n", "403"},
      {"text/plain without an origin", "Content-Type: text/plain;charset=UTF-8\r\n", "415"},
      {"a form's encoding", "Content-Type: application/x-www-form-urlencoded\r\n", "415"},
      {"no content type", "", "415"},
      {"JSON from another site",
       "Origin: https://evil.example\r\nContent-Type: application/json\r\n", "403"},
      {"JSON from a sandboxed frame", "Origin: null\r\nContent-Type: application/json\r\n", "403"},
      {"JSON from an allowed site",
       "Origin: HTTPS://app.example\r\nContent-Type: application/json\r\n", "200"},
      {"JSON from the app", "Content-Type: Application/JSON; charset=utf-8\r\n", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = RawExchange(
        url_, "POST /api/auth/login HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + c.headers +
                  "Content-Length: " + std::to_string(sign_in.size()) + "\r\n\r\n" + sign_in);
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << reply;
    EXPECT_NE(reply.find("\"success\""), std::string::npos) << reply;
  }
  // A page's request without a body is refused all the same.
  std::string info =
      RawExchange(url_,
                  "GET /api/server/info HTTP/1.1\r\nHost: a\r\nOrigin: https://evil.example\r\n"
                  "Connection: close\r\n\r\n");
  EXPECT_EQ(info.rfind("HTTP/1.1 403", 0), 0u) << info;
}

TEST_F(HttpAbuse, OnlyChunkedAloneFramesABodyAndFoldedLinesAreRefused) {
  Start();
  constexpr const char* kLinkHead =
      "POST /api/server/link HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n";
  // Each body, if it were left unread, would run as a request of its own.
  const std::string smuggled = "GET /api/nothing HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* what;
    std::string headers;
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"folded coding", "Transfer-Encoding:\r\n chunked\r\n"},
      {"folded other header", "X-Note: one\r\n\ttwo\r\nContent-Length: 2\r\n"},
      {"with a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply =
        RawExchange(url_, std::string(kLinkHead) + c.headers + "\r\n" + "{}" + smuggled);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"success\":false"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos)
        << "one reply, then the connection closed: " << reply;
  }
  // Chunked alone (in any case) frames the body, and what follows it is the next request.
  for (const char* coding : {"chunked", "Chunked"}) {
    std::string reply =
        RawExchange(url_, std::string(kLinkHead) + "Transfer-Encoding: " + coding +
                              "\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
                              "GET /api/nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("HTTP/1.1 404"), std::string::npos) << reply;
  }
}

TEST_F(HttpAbuse, ConnectionsPerAddressAreCappedExceptFromTheTrustedProxy) {
  struct Case {
    std::vector<std::string> args;
    bool capped;
  };
  for (const Case& c : {Case{{}, true}, Case{{"--trusted-proxy", "127.0.0.1"}, false}}) {
    SCOPED_TRACE(c.capped ? "capped" : "trusted proxy");
    Start({{"ENGRAM_SERVER_CONNECTIONS_PER_ADDRESS", "3"}}, c.args);
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<RawConnection>(url_));
      // Each is served, and stays open for more.
      ASSERT_TRUE(open.back()->Write("GET /api/server/info HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_EQ(open.back()->ReadHead().rfind("HTTP/1.1 200", 0), 0u);
    }
    RawConnection fourth(url_);
    fourth.Write("GET /api/server/info HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string head = fourth.ReadHead();
    EXPECT_EQ(head.rfind(c.capped ? "HTTP/1.1 429" : "HTTP/1.1 200", 0), 0u) << head;
    // A connection that goes makes room.
    open.clear();
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt)
      served = Send("GET", "/api/server/info").status == 200;
    EXPECT_TRUE(served);
    ASSERT_EQ(server_->Stop(SIGTERM), 0);
  }
}

TEST_F(HttpAbuse, WithoutFileDescriptorsTheServerFreesTheLongestIdleConnectionInsteadOfSpinning) {
  // In the sanitizer build, a dynamic-type check that misses its cache asks the kernel, through
  // a pipe, whether the object's memory can be read; without a spare file descriptor that fails
  // and the check reports a sound object as broken. Those checks are off for this server only;
  // the address checks and the other undefined-behaviour checks stay on.
  const auto suppressions = dir_.path() / "no-descriptor-type-checks.supp";
  std::ofstream(suppressions) << "vptr:*\n";
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  std::string ubsan_options = std::string(ubsan ? ubsan : "");
  if (!ubsan_options.empty()) ubsan_options += ':';
  ubsan_options += "suppressions=" + suppressions.string();
  // Idle connections are not cut by time here, so only the server's own choice can free one.
  Start({{"UBSAN_OPTIONS", ubsan_options}}, {"--head-timeout", "600"});
  // A connection served and closed before the limit comes down: its end runs the code that a
  // refused accept runs, so that most of it has been seen once with descriptors to spare.
  ASSERT_EQ(
      RawExchange(url_, "GET /api/server/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
          .rfind("HTTP/1.1 200", 0),
      0u);
  std::size_t in_use = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server_->Pid()) + "/fd"))
    ++in_use;
  rlimit limit{};
  ASSERT_EQ(::prlimit(server_->Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = in_use + 6;
  ASSERT_EQ(::prlimit(server_->Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  // More idle connections than descriptors are left: the rest wait in the listen queue.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<RawConnection>(url_));
  Answer answered = Send("GET", "/api/server/info");
  EXPECT_EQ(answered.status, 200);
  EXPECT_TRUE(idle.front()->ClosedByServer()) << "the longest idle connection made room";
  EXPECT_NE(server_->Stderr().find("out of file descriptors"), std::string::npos)
      << server_->Stderr();
}

TEST_F(HttpAbuse, MemoryThatLargeBodiesTookGoesBackAfterwards) {
#ifdef ENGRAM_ALLOCATOR_REPLACED
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
  FakeAiServer ai;
  Start({{"ENGRAM_SERVER_AI_BASE_URL", ai.BaseUrl()},
         {"ENGRAM_SERVER_AI_REQUESTS_PER_MINUTE", "1000"}});
  std::string token = NewToken("ann");
  const std::string prefix = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string body =
      prefix + std::string(16 * 1024 * 1024 - prefix.size() - 4, 'a') + R"("}]})";
  ai.SetDefaultChat(FakeAiServer::Chat("ok"));
  long before = ResidentKib();
  // As many at once as one account's share of the body memory holds (64 MiB).
  constexpr int kBursts = 6, kAtOnce = 4;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::future<int>> senders;
    for (int i = 0; i < kAtOnce; ++i) {
      senders.push_back(std::async(std::launch::async, [&] {
        HttpClient own(std::chrono::seconds(120));
        return own
            .Send({"POST",
                   url_ + "/api/ai/v1/chat/completions",
                   {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                   body})
            .status;
      }));
    }
    for (auto& s : senders) EXPECT_EQ(s.get(), 200);
    ai.ClearRequests();
  }
  // Given back soon after the last body went (waited for within a generous bound).
  long after = ResidentKib();
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       after - before > 64 * 1024 && std::chrono::steady_clock::now() < deadline;
       after = ResidentKib())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(after - before, 64 * 1024) << "KiB kept after " << kBursts * kAtOnce
                                       << " bodies of 16 MiB: " << before << " -> " << after;
}

}  // namespace
}  // namespace engram
