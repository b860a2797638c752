/*
 * Runs a server process per test and gives the test several ways to look at it: JSON requests over
 * HTTP, raw bytes on a socket, and direct queries on its database file. Start must come first,
 * since it sets the URL that requests are built from. Registration then goes through a mailed code
 * picked up from the process, and TearDown stops the server and checks how it ended.
 */
#pragma once
// The real engram-server as a child process for the server tests: start it on a data folder of
// the test's, send requests (JSON, or raw bytes on a socket of their own), read what it stored.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace engram::testing {

// One reply in both forms: text is the body as received, and body is its parsed JSON, or null when
// it doesn't parse.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
  std::string content_type;
};

class ServerFixture : public ::testing::Test {
 protected:
  void Start(EngramServerProcess::Env env = {}, std::vector<std::string> args = {}) {
    server_ = std::make_unique<EngramServerProcess>(DataDir(), std::move(env), std::move(args));
    url_ = server_->WaitForUrl();
    // A fatal assertion only returns from Start, so a test body that calls it still goes on to its
    // next line.
    ASSERT_FALSE(url_.empty()) << server_->Stderr();
  }
  std::string DataDir() const { return (dir_.path() / "data").string(); }

  // Every server stops cleanly on SIGTERM, and a sanitizer build of it reports nothing.
  void TearDown() override {
    // A test that never called Start has no process to stop.
    if (!server_) return;
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
    // Read only after Stop, because some reports, such as those of leaks, are written as the
    // process exits.
    std::string err = server_->Stderr();
    for (const char* report :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
  }

  // An empty body or token leaves out its header altogether, so a request without a token carries
  // no Authorization rather than an empty one. Extra headers are appended after these.
  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "", HttpHeaders extra = {}) {
    HttpClientRequest r;
    r.method = method;
    r.url = url_ + path;
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    for (auto& h : extra) r.headers.push_back(h);
    HttpClientResponse response = client_.Send(r);
    Answer a;
    a.status = response.status;
    a.text = response.body;
    a.content_type = response.Header("Content-Type");
    a.body = TryParseJson(response.body).value_or(Json());
    return a;
  }
  Answer Post(const std::string& path, const Json& body, const std::string& token = "") {
    return Send("POST", path, DumpJson(body), token);
  }

  std::string SendCode(const std::string& email) {
    Answer a = Post("/api/auth/send-code", {{"email", email}});
    EXPECT_EQ(a.status, 200) << a.text;
    return server_->WaitForCode(ToLowerInvariant(Trim(email)));
  }

  // Registers and returns the reply of the registration.
  Answer Register(const std::string& email, const std::string& username,
                  const std::string& password) {
    // The code has to be requested first, since the registration must carry it.
    std::string code = SendCode(email);
    return Post("/api/auth/register",
                {{"email", email}, {"username", username}, {"password", password}, {"code", code}});
  }

  Answer Login(const std::string& account, const std::string& password) {
    return Post("/api/auth/login", {{"account", account}, {"password", password}});
  }

  // Everything stored, as text, read from the server's own file beside the running server.
  std::string StoredState() {
    Connection c((dir_.path() / "data" / "server.db").string(), true);
    std::string out;
    // Fixed columns and a fixed row order make two snapshots comparable as strings: unchanged rows
    // give identical text. Each value ends in "|", each row in a newline and each table in "--",
    // so an empty table still leaves its mark.
    for (const char* sql :
         {"SELECT id, username, email, password_hash, password_salt FROM users ORDER BY id",
          "SELECT token_hash, user_id, expires_at FROM sessions ORDER BY token_hash",
          "SELECT email, code_hash, expires_at, tries FROM codes ORDER BY email"}) {
      auto st = c.Prepare(sql);
      while (st.Step()) {
        for (int i = 0; i < st.ColumnCount(); ++i) out += st.Text(i) + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out;
  }
  std::int64_t Count(const char* table) {
    Connection c((dir_.path() / "data" / "server.db").string(), true);
    // SQL can't bind a table name as a parameter, so it is joined into the text; pass only literal
    // names.
    return c.QueryInt64(std::string("SELECT COUNT(*) FROM ") + table);
  }

  // The fatal checks guard what follows them: the body must be an object before its fields are
  // read, and error must be present before it is dereferenced.
  static void ExpectJsonError(const Answer& a, int status) {
    EXPECT_EQ(a.status, status) << a.text;
    ASSERT_TRUE(a.body.is_object()) << a.text;
    EXPECT_EQ(GetBool(a.body, "success"), false) << a.text;
    auto error = GetString(a.body, "error");
    ASSERT_TRUE(error.has_value()) << a.text;
    EXPECT_FALSE(error->empty());
    EXPECT_NE(a.content_type.find("application/json"), std::string::npos);
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the server
  // process object that uses it.
  TempDir dir_;
  std::unique_ptr<EngramServerProcess> server_;
  std::string url_;
  HttpClient client_{std::chrono::seconds(60)};
};

// Sends raw bytes on one connection and reads until the server closes it.
inline std::string RawExchange(const std::string& url, const std::string& bytes) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each receive at 30 seconds, so a server that keeps the connection open without sending
  // can't hang the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // The bytes go out in a single send, and a short one counts as failure. MSG_NOSIGNAL turns a
  // write to a closed connection into an error instead of a SIGPIPE that would end the test
  // program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    // Ends at 0 when the server closes, or at -1 on an error or timeout; what arrived before that
    // is kept.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Empty both when the connection or send failed and when the server closed without replying.
  return out;
}

}  // namespace engram::testing
