#pragma once
// The application's own HTTP/1.1 server on the IPv4 loopback interface. It answers exactly
// one request per connection. Sockets are non-blocking and driven by a few I/O threads, with
// a deadline before every step: a connection that is still sending its request costs a socket
// and its parser's buffer, never a pool thread. Once the request head is read, the head check
// may answer at once, and the body is then never read or held. Only a request read whole goes
// to the executor, where the handler runs (concurrently with itself) and the answer is
// written; an answer that does not fit the socket's send buffer at once is finished by the I/O
// threads.
// A request that is malformed, ambiguous, truncated, too slow or over a limit is answered with
// the API's JSON error (400, 408, 413 or 431), then the connection is closed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http_request.h"
#include "web/http_response.h"
#include "web/request_parser.h"

namespace engram {

class Executor;

class WebServer {
 public:
  // Called once per request on a pool thread; a throw is answered with status 500.
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Called once per request on an I/O thread as soon as its head is read (the body may not
  // have arrived; only the head is to be looked at): an answer refuses the request there and
  // then, nothing lets its body be read.
  // Must be quick and must not block; a throw is answered with status 500.
  using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

  struct Options {
    // Longest wait for the next bytes of a request, and for room to write the answer.
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // Longest time from accepting a connection to the end of its request head, however
    // slowly the bytes arrive.
    std::chrono::milliseconds head_timeout{30000};
    // Threads that drive the sockets; each is a long-running task of the executor.
    int io_threads = 2;
    // How long Dispose waits for the accept loop to end.
    std::chrono::milliseconds stop_wait{1000};
    RequestLimits limits;
    // The executor that runs the I/O threads and the handler; when null, a pool of the web
    // servers' own, which background work (on Executor::Shared) cannot fill.
    Executor* executor = nullptr;
    // Unset: every request is read whole before the handler sees it.
    HeadCheck head_check;
  };

  static constexpr int kDefaultPort = 5174;
  // The text every origin ends with: the root path of the static files.
  static constexpr const char* kRootPath = "/";

  // Listens on 127.0.0.1:port and accepts before returning. When that port cannot be bound,
  // logs it and listens on a port the system picks instead. Throws when even that fails.
  WebServer(int port, Handler handler, Options options);
  WebServer(int port, Handler handler) : WebServer(port, std::move(handler), Options()) {}
  ~WebServer();  // Dispose()
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The port actually bound.
  int Port() const { return port_; }
  // "http://127.0.0.1:<Port>/".
  const std::string& Origin() const { return origin_; }

  // Stops accepting and waits (at most stop_wait) for the accept loop to end. Connections
  // already accepted are still answered; the I/O threads leave once they are. Idempotent.
  void Dispose();
  // For the end of the process: Dispose, and closes the connections still waiting for their
  // request (a browser's spare connections among them); requests already read are answered.
  void Close();

  // The reason phrase written after a status code: the registered one, empty for a code the
  // registry does not hold.
  static std::string ReasonPhrase(int status);
  // The bytes written for a response: head, then the body unless include_body is false
  // (HEAD requests get the same head and no body).
  static std::string FormatResponse(const HttpResponse& response, bool include_body = true);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
  std::string origin_;
};

}  // namespace engram
