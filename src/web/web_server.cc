#include "web/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>

#include "settings/app.h"
#include "util/cancellation.h"
#include "util/executor.h"
#include "util/text.h"

namespace engram {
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

[[noreturn]] void ThrowErrno(const char* what) { throw std::runtime_error(std::string(what) + std::strerror(errno)); }

// Waits until fd is ready for events; false when the time is up.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) ThrowErrno("poll failed: ");
  }
}

// One read of what has arrived, waiting only when nothing has (the request usually has by
// the time its connection is accepted). Returns 0 at the end of the stream (a reset counts
// as one).
std::size_t ReadSome(int fd, char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  while (true) {
    ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, timeout)) throw std::runtime_error("timed out waiting for request data");
      continue;
    }
    if (errno == ECONNRESET) return 0;
    ThrowErrno("reading the request failed: ");
  }
}

// Writes head and body with as few calls as the socket allows (one, for any answer that fits
// in the send buffer).
void WriteAll(int fd, std::string_view head, std::string_view body, std::chrono::milliseconds timeout) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  iovec* next = parts;
  std::size_t count = body.empty() ? 1 : 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(fd, POLLOUT, timeout)) throw std::runtime_error("timed out writing the response");
        continue;
      }
      ThrowErrno("writing the response failed: ");
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

// After the answer, when the client may still be sending (it sent more than its request, or
// the request was not read to its end): tell the client we are done and read what it still
// sends until it closes, so that unread bytes do not turn our close into a reset that could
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

// True when the client has sent nothing beyond what was read: closing at once then sends our
// FIN after the answer and no reset.
bool NothingUnread(int fd) {
  char byte;
  ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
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

std::string FormatHead(const HttpResponse& response) {
  std::string out;
  out.reserve(160);
  out += "HTTP/1.1 ";
  out += std::to_string(response.Status);
  out += ' ';
  out += WebServer::ReasonPhrase(response.Status);
  out += "\r\nContent-Type: ";
  AppendHeaderText(out, response.ContentType);
  out += "\r\nContent-Length: ";
  out += std::to_string(response.Body.size());
  out += "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.Headers) {
    AppendHeaderText(out, name);
    out += ": ";
    AppendHeaderText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
  Handler handler;
  Options options;
  Executor* executor = nullptr;
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd that Dispose signals to end the accept loop
  CancellationSource stop;
  std::promise<void> loop_done;
  std::atomic<bool> disposed{false};

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void CloseListener() {
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }

  void Listen(int port) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) ThrowErrno("creating the listener failed: ");
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // No send coalescing, so that small answers leave at once; accepted sockets inherit it.
    if (::setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      ThrowErrno("switching off send coalescing failed: ");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ThrowErrno("binding the listener failed: ");
    if (::listen(listen_fd, SOMAXCONN) != 0) ThrowErrno("listening failed: ");
  }

  int BoundPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ThrowErrno("reading the bound port failed: ");
    return ntohs(address.sin_port);
  }

  // Waits for the listener (or, with listen false, only for Dispose) at most timeout; false
  // when Dispose signalled.
  bool Wait(bool listen, int timeout_ms) {
    pollfd p[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int rc = ::poll(p, listen ? 2 : 1, timeout_ms);
    if (rc < 0 && errno != EINTR) ThrowErrno("poll failed: ");
    return !(rc > 0 && (p[0].revents & POLLIN));
  }

  // Takes every connection waiting in the backlog before it sleeps again, and hands each one
  // to its own pool task.
  void AcceptLoop() {
    while (!stop.IsCancellationRequested()) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        try {
          executor->Post([self = shared_from_this(), fd] { self->Serve(fd); });
        } catch (...) {
          ::close(fd);
        }
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(true, -1)) return;
      } else if (errno != EINTR && errno != ECONNABORTED) {
        // A failed accept (for example no file descriptors left) is dropped; pause briefly
        // so that a lasting failure does not spin.
        if (!Wait(false, 50)) return;
      }
    }
  }

  void RunLoop() {
    try {
      AcceptLoop();
    } catch (const std::exception& e) {
      App::LogInfo(std::string("Web server: the accept loop ended: ") + e.what());
    }
    loop_done.set_value();
  }

  // Reads one request; nothing when the client sent no complete, well-formed one.
  std::optional<HttpRequest> ReadRequest(int fd, std::size_t& surplus) {
    RequestParser parser(options.limits);
    char buf[kReadChunk];
    while (true) {
      std::size_t n = ReadSome(fd, buf, sizeof buf, options.read_timeout);
      if (n == 0) return std::nullopt;
      switch (parser.Feed(std::string_view(buf, n))) {
        case RequestParser::State::kComplete:
          surplus = parser.SurplusBytes();
          return parser.TakeRequest();
        case RequestParser::State::kInvalid:
          return std::nullopt;
        case RequestParser::State::kNeedMore:
          break;
      }
    }
  }

  void WriteFailure(int fd) {
    try {
      HttpResponse failure = HttpResponse::Error(500, kServerFailureMessage);
      WriteAll(fd, FormatHead(failure), failure.Body, options.write_timeout);
    } catch (...) {
    }
  }

  void Serve(int raw_fd) {
    SocketFd fd(raw_fd);
    std::size_t surplus = 0;
    try {
      std::optional<HttpRequest> request = ReadRequest(fd.get(), surplus);
      if (!request) return;
      HttpResponse response = handler(*request);
      std::string_view body = request->Method != "HEAD" ? std::string_view(response.Body) : std::string_view();
      WriteAll(fd.get(), FormatHead(response), body, options.write_timeout);
    } catch (const std::exception& e) {
      App::LogInfo(std::string("Web server: serving a request failed: ") + e.what());
      WriteFailure(fd.get());
      surplus = 1;  // the request may not have been read to its end
    } catch (...) {
      App::LogInfo("Web server: serving a request failed: unknown failure");
      WriteFailure(fd.get());
      surplus = 1;
    }
    if (surplus > 0 || !NothingUnread(fd.get())) LingeringClose(fd.get());
  }
};

WebServer::WebServer(int port, Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->executor = options.executor ? options.executor : &Executor::Shared();
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) ThrowErrno("creating the web server's wake-up descriptor failed: ");
  try {
    impl_->Listen(port);
  } catch (const std::exception&) {
    impl_->CloseListener();
    App::LogInfo("Web server: port " + std::to_string(port) + " is not available; using a port the system picks");
    impl_->Listen(0);
  }
  port_ = impl_->BoundPort();
  origin_ = "http://127.0.0.1:" + std::to_string(port_) + kRootPath;
  auto impl = impl_;
  impl_->executor->Post([impl] { impl->RunLoop(); });
  App::LogInfo("Web server listening on " + origin_);
}

WebServer::~WebServer() { Dispose(); }

void WebServer::Dispose() {
  if (!impl_ || impl_->disposed.exchange(true)) return;
  impl_->stop.Cancel();
  std::uint64_t signal = 1;
  [[maybe_unused]] ssize_t written = ::write(impl_->wake_fd, &signal, sizeof signal);
  auto done = impl_->loop_done.get_future();
  if (done.wait_for(impl_->options.stop_wait) == std::future_status::ready) {
    // The loop has returned, so nothing else touches the listener: free the port now.
    impl_->CloseListener();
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
  std::string out = FormatHead(response);
  if (include_body) out += response.Body;
  return out;
}

}  // namespace engram
