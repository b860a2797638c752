#pragma once
// The account server's HTTP/1.1 front: Boost.Beast on a few I/O threads, keep-alive, one
// asynchronous operation in flight per connection, a deadline before every read and write,
// and limits on the request head and body. A whole request is handed to the executor, so a
// handler may block (password hashing, the upstream AI call) without stalling any socket.
//
// Built to face the open network: a request's head may be judged (its token checked) before
// its body is read; the bodies held at once share one budget (body_budget.h), and a body must
// keep arriving at a floor rate; connections per address are capped; a body is framed only by
// Content-Length or by Transfer-Encoding "chunked" alone, and folded header lines are refused, so
// that no body can pass for the next request; running out of file descriptors slows accepting down
// and frees the longest idle connection instead of spinning; memory that large bodies took goes
// back to the system.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engram {
class Executor;
}

namespace engram::server {

struct HttpRequest {
  std::string method;  // as sent, e.g. "POST"
  std::string path;    // target without the query
  std::string body;
  std::string authorization;  // the Authorization header, "" when absent
  std::string content_type;   // the Content-Type header, "" when absent
  std::string origin;         // the Origin header (a browser names the page's site), "" when absent
  std::string device_proof;   // the X-Engram-Device-Proof header, "" when absent
  bool has_body = false;      // the head announces a body (a Content-Length above 0, or chunked)
  // The client: the TCP peer, or behind a trusted proxy the client it forwards for.
  std::string remote_address;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// What the head check found: a reply that refuses the request, or the account the request
// acts for (its body then counts against that account's share of the body memory as well).
struct HeadVerdict {
  std::optional<HttpReply> refusal;
  std::string account;
};

// A WebSocket upgrade request on a path the server hands over: the connection's socket (now
// owned by the receiver, who must close it) with the request head as sent.
struct UpgradeRequest {
  int socket_fd = -1;
  std::string method;
  std::string target;  // path and query
  std::string path;
  std::string authorization;
  std::string remote_address;
  std::vector<std::pair<std::string, std::string>> headers;  // every header, in order
};

// A reply whose body is {"success": false, "error": message}.
HttpReply JsonError(int status, const std::string& message);

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 5180;  // 0 takes a free port
  std::size_t io_threads = 2;
  std::size_t head_limit = 16 * 1024;
  // The body limit for a request path; larger bodies answer 413.
  std::function<std::size_t(const std::string& path)> body_limit;
  std::size_t max_body_limit = 16 * 1024 * 1024;  // the largest that body_limit gives
  // Time allowed for a whole request head (also the idle time of a kept connection), for the
  // body once the head is in when there is no floor rate (below), and for writing a reply.
  std::chrono::milliseconds head_timeout{15'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  // Reverse proxies whose X-Forwarded-For names the client (canonical addresses, as
  // client_address.h writes them).
  std::vector<std::string> trusted_proxies;
  // Connections open at once per peer address (an IPv6 one by its /64); one more is answered
  // 429 and closed. Trusted proxies are not capped. 0: no cap.
  std::size_t connections_per_address = 0;
  // Bytes of request bodies held at once over all connections, each from the start of its read
  // (its Content-Length, or the path's limit when chunked) to the end of its handler; a body
  // that does not fit answers 503 unread. 0: no budget. How the budget is shared (the reserve
  // for small bodies, the static and the fair shares, which bodies are cut to make room): see
  // body_budget.h.
  std::size_t body_memory = 0;
  // Of that, what only bodies of at most small_body bytes may take.
  std::size_t body_reserve = 0;
  std::size_t small_body = 0;
  // What the bodies of one client address (an IPv6 one by its /64), and what those of one
  // account, may hold at once; a body past either share answers 503 unread while others are
  // served. 0: no share.
  std::size_t body_share = 0;
  // What the bodies of one client address that act for no account may hold at once. 0: no cap.
  std::size_t sessionless_body_share = 0;
  // A body must keep arriving: each body_floor_window from the start of its read must bring
  // body_floor_rate bytes a second (or the rest of the body, when that is less). One that falls
  // behind is ended (the connection closes); one that keeps up may take as long as it needs.
  // 0: no floor (body_timeout bounds the body instead).
  std::size_t body_floor_rate = 0;
  std::chrono::milliseconds body_floor_window{5'000};
  // For every request, on an I/O thread as soon as its head is read: must be quick and must not
  // block. A reply refuses the request there and then, its body unread, and the connection
  // closes.
  std::function<std::optional<HttpReply>(const HttpRequest& head)> screen;
  // For a request with a body, before the body is read; runs on the executor and may block. A
  // refusal is sent instead of reading the body, and the connection closes.
  std::function<HeadVerdict(const HttpRequest& head)> head_check;
  // While no file descriptor is left to accept with, accepting waits: accept_pause after the
  // first failure, twice as long after each further one, at most accept_pause_max.
  std::chrono::milliseconds accept_pause{10};
  std::chrono::milliseconds accept_pause_max{1'000};
  // WebSocket upgrade requests on the paths that upgrade_path accepts are handed over to
  // upgrade, run on the executor, which owns the socket from the call on (also when it throws);
  // without them such requests are served like any other.
  std::function<bool(const std::string& path)> upgrade_path;
  std::function<void(UpgradeRequest)> upgrade;
};

class HttpServer {
 public:
  // Runs on an executor thread; may block. Exceptions become a 500 reply.
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Binds and listens at once (throws std::runtime_error when it cannot); serves after Start.
  HttpServer(HttpServerOptions options, Handler handler, Executor& executor);
  ~HttpServer();  // Stop
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const;
  // "ADDR:PORT" of the bound socket, the IPv6 address in brackets.
  std::string Authority() const;

  void Start();
  // Closes the listener and every connection and joins the I/O threads. Handlers still running
  // on the executor finish; their replies are dropped.
  void Stop();

  struct Impl;  // the implementation's; public only so that its connections can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace engram::server
