#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
// Asio's lock-free paths use std::atomic_thread_fence, which GCC warns about under
// ThreadSanitizer; the warning is about the library, not this file.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "web/web_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "settings/app.h"
#include "util/cancellation.h"
#include "util/executor.h"
#include "util/text.h"

namespace engram {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 16384;

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for events; false when the time is up.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
  }
}

// One read of what has arrived. Returns 0 at the end of the stream (a reset counts as one).
std::size_t ReadSome(int fd, char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  while (true) {
    if (!WaitReady(fd, POLLIN, timeout)) throw std::runtime_error("timed out waiting for request data");
    ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == ECONNRESET) return 0;
    throw std::runtime_error(std::string("reading the request failed: ") + std::strerror(errno));
  }
}

void WriteAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLOUT, timeout)) throw std::runtime_error("timed out writing the response");
      continue;
    }
    throw std::runtime_error(std::string("writing the response failed: ") + std::strerror(errno));
  }
}

// After the answer: tell the client we are done and read what it still sends until it
// closes, so that unread request bytes do not turn our close into a reset that could
// destroy the answer in flight. Bounded in time and bytes.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  std::size_t drained = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (drained < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    drained += static_cast<std::size_t>(got);
  }
}

// Header text goes out one byte per character: a character outside ASCII becomes '?', and
// a line break inside a name or value (which would forge further header fields) a space.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c == '\r' || c == '\n' ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t j = i + 1;
    while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    out.push_back('?');
    i = j;
  }
}

}  // namespace

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
  Handler handler;
  Options options;
  Executor* executor = nullptr;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry_timer{io};
  CancellationSource stop;
  std::promise<void> loop_done;
  std::atomic<bool> disposed{false};

  void Listen(int port) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  }

  // Accept handlers run inside io.run(), which the accept-loop task calls while holding a
  // reference to this object, so they capture a plain pointer (no reference cycle through
  // the io_context's pending handlers).
  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (stop.IsCancellationRequested() || ec == asio::error::operation_aborted) return;
      if (ec) {
        // A failed accept (for example no file descriptors left) is dropped; pause briefly
        // so that a lasting failure does not spin.
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([this](const boost::system::error_code&) {
          if (!stop.IsCancellationRequested()) Accept();
        });
        return;
      }
      boost::system::error_code release_error;
      int fd = socket.release(release_error);
      if (!release_error && fd >= 0) {
        try {
          executor->Post([self = shared_from_this(), fd] { self->Serve(fd); });
        } catch (...) {
          ::close(fd);
        }
      }
      Accept();
    });
  }

  void RunLoop() {
    try {
      io.run();
    } catch (const std::exception& e) {
      App::LogInfo(std::string("Web server: the accept loop ended: ") + e.what());
    }
    loop_done.set_value();
  }

  // Reads one request; nothing when the client sent no complete, well-formed one.
  std::optional<HttpRequest> ReadRequest(int fd) {
    RequestParser parser(options.limits);
    std::string buf(kReadChunk, '\0');
    while (true) {
      std::size_t n = ReadSome(fd, buf.data(), buf.size(), options.read_timeout);
      if (n == 0) return std::nullopt;
      switch (parser.Feed(std::string_view(buf.data(), n))) {
        case RequestParser::State::kComplete:
          return parser.TakeRequest();
        case RequestParser::State::kInvalid:
          return std::nullopt;
        case RequestParser::State::kNeedMore:
          break;
      }
    }
  }

  void Serve(int raw_fd) {
    SocketFd fd(raw_fd);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::optional<HttpRequest> request = ReadRequest(fd.get());
      if (!request) return;
      HttpResponse response = handler(*request);
      WriteAll(fd.get(), FormatResponse(response, request->Method != "HEAD"), options.write_timeout);
    } catch (const std::exception& e) {
      App::LogInfo(std::string("Web server: serving a request failed: ") + e.what());
      try {
        WriteAll(fd.get(), FormatResponse(HttpResponse::Error(500, kServerFailureMessage)), options.write_timeout);
      } catch (...) {
      }
    } catch (...) {
      App::LogInfo("Web server: serving a request failed: unknown failure");
      try {
        WriteAll(fd.get(), FormatResponse(HttpResponse::Error(500, kServerFailureMessage)), options.write_timeout);
      } catch (...) {
      }
    }
    LingeringClose(fd.get());
  }
};

WebServer::WebServer(int port, Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->executor = options.executor ? options.executor : &Executor::Shared();
  try {
    impl_->Listen(port);
  } catch (const std::exception&) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    App::LogInfo("Web server: port " + std::to_string(port) + " is not available; using a port the system picks");
    impl_->Listen(0);
  }
  port_ = impl_->acceptor.local_endpoint().port();
  origin_ = "http://127.0.0.1:" + std::to_string(port_) + kRootPath;
  impl_->Accept();
  auto impl = impl_;
  impl_->executor->Post([impl] { impl->RunLoop(); });
  App::LogInfo("Web server listening on " + origin_);
}

WebServer::~WebServer() { Dispose(); }

void WebServer::Dispose() {
  if (!impl_ || impl_->disposed.exchange(true)) return;
  impl_->stop.Cancel();
  impl_->io.stop();
  auto done = impl_->loop_done.get_future();
  if (done.wait_for(impl_->options.stop_wait) == std::future_status::ready) {
    // The loop has returned, so nothing else touches the acceptor: free the port now.
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
  }
}

std::string WebServer::ReasonPhrase(int status) {
  static const std::map<int, std::string> kPhrases = {
      {200, "OK"},          {201, "Created"},     {202, "Accepted"},           {204, "No Content"},
      {400, "Bad Request"}, {404, "Not Found"},   {405, "Method Not Allowed"}, {411, "Length Required"},
      {413, "Content Too Large"}, {415, "Unsupported Media Type"}, {500, "Internal Server Error"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? "Unknown Status" : it->second;
}

std::string WebServer::FormatResponse(const HttpResponse& response, bool include_body) {
  std::string out;
  out.reserve(256 + (include_body ? response.Body.size() : 0));
  out += "HTTP/1.1 " + std::to_string(response.Status) + " " + ReasonPhrase(response.Status) + "\r\n";
  out += "Content-Type: ";
  AppendHeaderText(out, response.ContentType);
  out += "\r\nContent-Length: " + std::to_string(response.Body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.Headers) {
    AppendHeaderText(out, name);
    out += ": ";
    AppendHeaderText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  if (include_body) out += response.Body;
  return out;
}

}  // namespace engram
