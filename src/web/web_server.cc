#include "web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "util/executor.h"
#include "util/log.h"
#include "util/memory_trim.h"
#include "util/text.h"

namespace engram {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One read's worth; a request head usually arrives in far less.
constexpr std::size_t kReadChunk = 65536;
// Reads (or accepts) in a row before the thread's other connections get a turn.
constexpr int kReadsPerTurn = 16;
constexpr int kAcceptsPerTurn = 64;
constexpr std::chrono::milliseconds kAcceptPause{50};
// Out of file descriptors: a connection waiting for its request made room, so accepting tries
// again soon.
constexpr std::chrono::milliseconds kAcceptPauseForRoom{10};
// Descriptors kept for everything else the process opens (database, log, outside services):
// past the soft limit less these, the connection that has waited longest for its request goes.
constexpr rlim_t kSpareDescriptors = 128;
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 1u << 20;
// A connection that held at least this much body gives memory back when it ends.
constexpr std::size_t kTrimAfterBytes = 1u << 20;
constexpr std::string_view kRequestTimeoutMessage = "The request did not arrive in time.";

// The pool of the servers' I/O threads and request handlers, apart from the shared one where
// background work runs: however much of that waits on a slow outside service, requests are
// still answered. Never destroyed, as the shared one: handlers may still be blocked in the
// network when the process ends. Sized by the cores: a burst of requests queues for a thread.
Executor& RequestPool() {
  static Executor& pool = Executor::ForProcess(ExecutorLimits::SizedByCores());
  return pool;
}

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::runtime_error(std::string(what) + std::strerror(errno));
}

using Clock = std::chrono::steady_clock;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// One I/O thread: its event loop, its own accept loop on the shared listening socket (so that
// accepting, the first read and parsing happen on every I/O thread at once), and the buffer
// that every read of its connections goes through (what a read brings is taken into the
// connection's parser before the next read).
struct IoThread {
  asio::io_context io{1};
  std::optional<WorkGuard> keep_running{io.get_executor()};
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadChunk);
  std::optional<tcp::acceptor> acceptor;           // a duplicate of the listening descriptor
  std::optional<asio::steady_timer> accept_pause;  // after a failed accept
};

// The thread whose event loop is running on this thread, if any.
thread_local IoThread* current_io_thread = nullptr;

class Connection;

// What the listener, the I/O threads and every connection share. Lives as long as any of
// them: the WebServer lets go of it at Dispose while connections may still be answered.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  WebServer::Handler handler;
  WebServer::Options options;
  Executor* executor = nullptr;
  // Each thread's event loop outlives its acceptor, timer and connections (they hold the core).
  std::vector<std::unique_ptr<IoThread>> threads;
  std::atomic<std::size_t> accept_loops{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_ended{false};
  std::atomic<bool> released{false};
  std::atomic<std::size_t> live_connections{0};
  std::promise<void> accept_done;
  // Every live connection; those still waiting for their request head are the first to go
  // when file descriptors run short (oldest first), as they cost a descriptor for nothing yet.
  std::mutex connections_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::atomic<Clock::rep> descriptors_told{0};  // when running short was last logged

  void Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowErrno("creating the listener failed: ");
    try {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // No send coalescing, so that small answers leave at once; accepted sockets inherit it.
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        ThrowErrno("switching off send coalescing failed: ");
      // A connection is handed over once its first bytes are there (or after about a second
      // without any), so that the read right after accept finds the request.
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ThrowErrno("binding the listener failed: ");
      if (::listen(fd, SOMAXCONN) != 0) ThrowErrno("listening failed: ");
      for (auto& thread : threads) {
        int own = fd;
        if (thread != threads.front()) {
          own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
          if (own < 0) ThrowErrno("duplicating the listener failed: ");
        }
        thread->acceptor.emplace(thread->io);
        try {
          thread->acceptor->assign(tcp::v4(), own);
        } catch (...) {
          if (own != fd) ::close(own);
          throw;
        }
      }
    } catch (...) {
      if (!threads.front()->acceptor || !threads.front()->acceptor->is_open()) ::close(fd);
      for (auto& thread : threads) thread->acceptor.reset();
      throw;
    }
  }

  void StartThreads() {
    for (std::size_t i = 0; i < threads.size(); ++i) {
      executor->Post([self = shared_from_this(), i] { self->RunThread(*self->threads[i]); });
    }
  }

  void RunThread(IoThread& thread) {
    current_io_thread = &thread;
    while (true) {
      try {
        thread.io.run();
        break;
      } catch (const std::exception& e) {
        LogInfo(std::string("Web server: an I/O step failed: ") + e.what());
      } catch (...) {
        LogInfo("Web server: an I/O step failed");
      }
    }
    current_io_thread = nullptr;
  }

  void StartAccepting() {
    accept_loops = threads.size();
    for (auto& thread : threads) {
      thread->accept_pause.emplace(thread->io);
      AwaitConnections(*thread);
    }
  }

  void AwaitConnections(IoThread& thread) {
    thread.acceptor->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), &thread](
                                                              const boost::system::error_code& ec) {
      self->Accept(thread, ec);
    });
  }

  // The plain accept loop: takes what waits in the backlog (a bounded number per turn, so
  // that the connections of this thread get theirs), then waits for the listener again.
  void Accept(IoThread& thread, const boost::system::error_code& ec) {
    if (ec || stopping) return EndAcceptLoop();
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
      int fd = ::accept4(thread.acceptor->native_handle(), nullptr, nullptr,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        StartConnection(thread, fd);
        if (NearDescriptorLimit()) CloseLongestWaiting();
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return AwaitConnections(thread);
      // A failed accept is dropped; pause briefly so that a lasting failure does not spin. Out
      // of descriptors, the connection that waited longest for its request makes room first.
      bool out_of_descriptors =
          errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      if (out_of_descriptors) CloseLongestWaiting();
      thread.accept_pause->expires_after(out_of_descriptors ? kAcceptPauseForRoom : kAcceptPause);
      thread.accept_pause->async_wait(
          [self = shared_from_this(), &thread](const boost::system::error_code& e) {
            self->Accept(thread, e);
          });
      return;
    }
    asio::post(thread.io, [self = shared_from_this(), &thread] { self->Accept(thread, {}); });
  }

  // On the thread itself: ends its accept loop (a pending wait ends as cancelled).
  static void StopAccepting(IoThread& thread) {
    boost::system::error_code ignored;
    if (thread.acceptor) thread.acceptor->close(ignored);
    if (thread.accept_pause) thread.accept_pause->cancel();
  }

  void EndAcceptLoop() {
    if (--accept_loops > 0) return;
    accept_ended = true;
    accept_done.set_value();
    if (live_connections == 0) ReleaseThreads();
  }

  // Lets every event loop end once it has nothing left to do.
  void ReleaseThreads() {
    if (released.exchange(true)) return;
    for (auto& thread : threads) thread->keep_running.reset();
  }

  void ConnectionEnded() {
    if (--live_connections == 0 && accept_ended) ReleaseThreads();
  }

  void StartConnection(IoThread& thread, int fd);

  // True when the live connections leave fewer than kSpareDescriptors of the soft limit.
  bool NearDescriptorLimit() const {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    return live_connections.load() + kSpareDescriptors >= limit.rlim_cur;
  }
  // Closes the connection that has waited longest for its request head, if one waits.
  void CloseLongestWaiting();

  // malloc keeps freed memory for reuse; after a large body it goes back to the system.
  void GiveMemoryBack() { TrimMemorySoon(*executor); }
};

// One connection from accept to close. Exactly one step is in flight at a time: a wait of
// its I/O thread (with a deadline armed before it), or the handler and the first write on
// the pool. Its first read is tried on the accepting thread, right after accept: the request
// has usually arrived by then, and then it goes to the pool without ever being registered
// for events.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> server, IoThread& thread, int fd)
      : server_(std::move(server)),
        thread_(thread),
        fd_(fd),
        socket_(thread.io),
        timer_(thread.io),
        parser_(std::in_place, server_->options.limits) {
    ++server_->live_connections;
  }
  ~Connection() {
    {
      std::lock_guard lock(server_->connections_mutex);
      server_->connections.erase(this);
    }
    boost::system::error_code ignored;
    if (socket_.is_open()) {
      socket_.close(ignored);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    server_->ConnectionEnded();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    Clock::time_point now = Clock::now();
    head_deadline_ = now + server_->options.head_timeout;
    waiting_since_ = now.time_since_epoch().count();
    {
      std::lock_guard lock(server_->connections_mutex);
      server_->connections.emplace(this, weak_from_this());
    }
    Read();
  }

  // Since when (steady clock ticks) the connection has waited for its request head; 0 once the
  // head is in. Safe from any thread.
  Clock::rep WaitingSince() const { return waiting_since_.load(); }

  // Safe from any thread: ends the connection on its own thread if it still waits for its
  // request head by then.
  void CloseIfWaiting() {
    asio::post(thread_.io, [self = shared_from_this()] {
      if (self->waiting_since_.load() != 0) self->Close();
    });
  }

 private:
  enum class Sent { kAll, kBlocked, kFailed };

  // Runs step on this connection's I/O thread: at once when already there.
  template <typename F>
  void OnOwnThread(F step) {
    if (current_io_thread == &thread_) {
      step();
    } else {
      asio::post(thread_.io, std::move(step));
    }
  }

  // Registers the socket with the event loop the first time the connection has to wait.
  bool Register() {
    if (socket_.is_open()) return true;
    boost::system::error_code ec;
    socket_.assign(tcp::v4(), fd_, ec);
    if (ec) {
      LogInfo("Web server: serving a request failed: " + ec.message());
      return false;
    }
    return true;
  }

  // The deadline of the next wait; when it passes first, the wait ends as cancelled with
  // timed_out_ set.
  void Arm(Clock::time_point deadline) {
    std::uint64_t step = ++step_;
    timed_out_ = false;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), step](const boost::system::error_code& ec) {
      if (ec || step != self->step_) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void Disarm() {
    ++step_;
    timer_.cancel();
  }

  void Read() {
    char* buffer = (current_io_thread ? *current_io_thread : thread_).buffer.get();
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      ssize_t got = ::recv(fd_, buffer, kReadChunk, MSG_DONTWAIT);
      if (got > 0) {
        received_ = true;
        RequestParser::State state =
            parser_->Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        if (state != RequestParser::State::kInvalid && !head_checked_ && parser_->HeadRead()) {
          head_checked_ = true;
          waiting_since_ = 0;
          if (auto refusal = CheckHead()) return RefuseHead(std::move(*refusal));
        }
        switch (state) {
          case RequestParser::State::kComplete:
            return Dispatch();
          case RequestParser::State::kInvalid:
            return Refuse(parser_->Refusal());
          case RequestParser::State::kNeedMore:
            continue;
        }
      }
      if (got == 0) {
        // The stream ended before the request did. A client that sent nothing at all (a
        // connection opened ahead of need) gets no answer; one that sent part of a request
        // and half-closed is told it was cut short.
        if (!received_) return Close();
        parser_->EndOfInput();
        return Refuse(parser_->Refusal());
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return OnOwnThread([self = shared_from_this()] { self->AwaitReadable(); });
      }
      if (errno == ECONNRESET) return Close();
      return FailReading(std::string("reading the request failed: ") + std::strerror(errno));
    }
    // More is waiting: let the thread's other connections have their turn first.
    asio::post(thread_.io, [self = shared_from_this()] { self->Read(); });
  }

  void AwaitReadable() {
    if (!Register()) return Close();
    Clock::time_point deadline = Clock::now() + server_->options.read_timeout;
    if (parser_->ReadingHead()) deadline = std::min(deadline, head_deadline_);
    Arm(deadline);
    socket_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
          self->Disarm();
          if (!ec) return self->Read();
          if (self->timed_out_) {
            LogInfo("Web server: serving a request failed: timed out waiting for request data");
            return self->Refuse({408, kRequestTimeoutMessage});
          }
          self->Close();
        });
  }

  // Frees the parser and what it gathered; remembers how much that was.
  void DropParser() {
    if (!parser_) return;
    held_bytes_ = std::max(held_bytes_, parser_->BodyBytes());
    parser_.reset();
  }

  void Dispatch() {
    waiting_since_ = 0;
    surplus_ = parser_->SurplusBytes();
    request_ = parser_->TakeRequest();
    DropParser();
    busy_.emplace(thread_.io.get_executor());
    try {
      server_->executor->Post([self = shared_from_this()] { self->Answer(); });
    } catch (const std::exception& e) {
      busy_.reset();
      FailReading(std::string("the request could not be queued: ") + e.what());
    }
  }

  // The head check's answer for the request head just read; nothing lets the body be read.
  std::optional<HttpResponse> CheckHead() {
    if (!server_->options.head_check) return std::nullopt;
    try {
      return server_->options.head_check(parser_->Head());
    } catch (const std::exception& e) {
      LogInfo(std::string("Web server: checking a request failed: ") + e.what());
    } catch (...) {
      LogInfo("Web server: checking a request failed: unknown failure");
    }
    return HttpResponse::Error(500, kServerFailureMessage);
  }

  // On the I/O thread: answers a request the head check refused, without reading its body.
  void RefuseHead(HttpResponse response) {
    const bool include_body = parser_->Head().Method != "HEAD";
    const bool unread =
        parser_->state() != RequestParser::State::kComplete || parser_->SurplusBytes() > 0;
    DropParser();
    Reply(std::move(response), include_body, unread);
  }

  // On the pool: the handler, then as much of the answer as the socket takes at once.
  void Answer() {
    bool failed = false;
    HttpResponse response;
    try {
      response = server_->handler(request_);
    } catch (const std::exception& e) {
      LogInfo(std::string("Web server: serving a request failed: ") + e.what());
      failed = true;
    } catch (...) {
      LogInfo("Web server: serving a request failed: unknown failure");
      failed = true;
    }
    bool include_body = request_.Method != "HEAD";
    request_ = HttpRequest();  // the request's memory goes back before the answer is written
    if (failed) response = HttpResponse::Error(500, kServerFailureMessage);
    // The request may not have been read to its end.
    Reply(std::move(response), include_body, failed || surplus_ > 0);
    busy_.reset();
  }

  // Writes as much of the answer as the socket takes now; the I/O thread does the rest. With
  // linger, the close waits for what the client may still be sending.
  void Reply(HttpResponse response, bool include_body, bool linger) {
    try {
      response_ = std::move(response);
      head_ = WebServer::FormatResponse(response_, /*include_body=*/false);
    } catch (...) {
      Close();
      return;
    }
    linger_ = linger;
    parts_[0] = {head_.data(), head_.size()};
    parts_[1] = {response_.Body.data(), response_.Body.size()};
    next_part_ = parts_;
    part_count_ = include_body && !response_.Body.empty() ? 2 : 1;
    switch (Send()) {
      case Sent::kAll:
        AfterAnswer();
        break;
      case Sent::kBlocked:
        asio::post(thread_.io, [self = shared_from_this()] { self->AwaitWritable(); });
        break;
      case Sent::kFailed:
        WriteFailed();
        break;
    }
  }

  // Writes head and body with as few calls as the socket allows (one, for any answer that
  // fits in the send buffer).
  Sent Send() {
    while (part_count_ > 0) {
      msghdr message{};
      message.msg_iov = next_part_;
      message.msg_iovlen = part_count_;
      ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::kBlocked;
        write_error_ = errno;
        return Sent::kFailed;
      }
      auto left = static_cast<std::size_t>(sent);
      while (part_count_ > 0 && left >= next_part_->iov_len) {
        left -= next_part_->iov_len;
        ++next_part_;
        --part_count_;
      }
      if (part_count_ > 0) {
        next_part_->iov_base = static_cast<char*>(next_part_->iov_base) + left;
        next_part_->iov_len -= left;
      }
    }
    return Sent::kAll;
  }

  void AwaitWritable() {
    if (!Register()) return Close();
    Arm(Clock::now() + server_->options.write_timeout);
    socket_.async_wait(
        tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
          self->Disarm();
          if (ec) {
            LogInfo(std::string("Web server: serving a request failed: ") +
                    (self->timed_out_ ? "timed out writing the response" : ec.message()));
            return self->Close();
          }
          switch (self->Send()) {
            case Sent::kAll:
              return self->AfterAnswer();
            case Sent::kBlocked:
              return self->AwaitWritable();
            case Sent::kFailed:
              return self->WriteFailed();
          }
        });
  }

  void WriteFailed() {
    LogInfo(std::string("Web server: serving a request failed: writing the response failed: ") +
            std::strerror(write_error_));
    Close();
  }

  // Closing at once when the client sent nothing beyond what was read sends our FIN after
  // the answer and no reset; otherwise the close lingers.
  void AfterAnswer() {
    if (!linger_ && NothingUnread()) return Close();
    OnOwnThread([self = shared_from_this()] { self->StartLinger(); });
  }

  bool NothingUnread() const {
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // A failure while reading: logged, and answered with 500.
  void FailReading(const std::string& why) {
    LogInfo("Web server: serving a request failed: " + why);
    Refuse({500, kServerFailureMessage});
  }

  // Answers a request that is not served with the API's JSON error when the socket takes it at
  // once (it is small), then closes. Nothing else of the request is read.
  void Refuse(RequestRefusal refusal) {
    try {
      HttpResponse answer = HttpResponse::Error(refusal.status, refusal.message);
      std::string wire = WebServer::FormatResponse(answer, /*include_body=*/false) + answer.Body;
      DropParser();
      [[maybe_unused]] ssize_t sent =
          ::send(fd_, wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } catch (...) {
      // Out of memory for a few hundred bytes: the connection just closes.
      DropParser();
    }
    OnOwnThread([self = shared_from_this()] { self->StartLinger(); });
  }

  // After the answer, when the client may still be sending: tell it we are done and read
  // what it still sends until it closes, so that unread bytes do not turn our close into a
  // reset that could destroy the answer in flight. Bounded in time and bytes.
  void StartLinger() {
    ::shutdown(fd_, SHUT_WR);
    linger_deadline_ = Clock::now() + kLingerTime;
    Drain();
  }

  void Drain() {
    char* buffer = thread_.buffer.get();
    while (true) {
      ssize_t got = ::recv(fd_, buffer, kReadChunk, MSG_DONTWAIT);
      if (got > 0) {
        drained_ += static_cast<std::size_t>(got);
        if (drained_ >= kLingerBytes) return Close();
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Close();
    }
    if (!Register()) return Close();
    Arm(linger_deadline_);
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->Disarm();
                         if (ec) return self->Close();
                         self->Drain();
                       });
  }

  // Ends the connection now; the object goes when the last pending handler lets go of it.
  void Close() {
    boost::system::error_code ignored;
    if (socket_.is_open()) {
      socket_.close(ignored);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
    DropParser();
    response_ = HttpResponse();
    head_ = std::string();
    if (held_bytes_ >= kTrimAfterBytes) server_->GiveMemoryBack();
  }

  std::shared_ptr<ServerCore> server_;  // first: the socket and timer go before their loop
  IoThread& thread_;
  int fd_;
  tcp::socket socket_;  // takes fd_ over on the first wait
  asio::steady_timer timer_;
  std::uint64_t step_ = 0;
  bool timed_out_ = false;
  Clock::time_point head_deadline_;
  std::optional<RequestParser> parser_;
  bool head_checked_ = false;
  std::size_t held_bytes_ = 0;
  std::size_t surplus_ = 0;
  bool received_ = false;  // some bytes of a request arrived
  std::atomic<Clock::rep> waiting_since_{0};
  HttpRequest request_;
  std::optional<WorkGuard> busy_;  // keeps the I/O thread while the pool has the connection
  HttpResponse response_;
  std::string head_;
  iovec parts_[2]{};
  iovec* next_part_ = parts_;
  std::size_t part_count_ = 0;
  int write_error_ = 0;
  bool linger_ = false;
  Clock::time_point linger_deadline_;
  std::size_t drained_ = 0;
};

void ServerCore::CloseLongestWaiting() {
  // Only a weak reference is taken under the lock: a connection whose last owner let go there
  // would end inside it, and its end takes the same lock.
  std::weak_ptr<Connection> longest;
  Clock::rep since = 0;
  {
    std::lock_guard lock(connections_mutex);
    for (auto& [raw, weak] : connections) {
      Clock::rep t = raw->WaitingSince();
      if (t == 0 || (since != 0 && t >= since)) continue;
      longest = weak;
      since = t;
    }
  }
  Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep told = descriptors_told.load();
  if (now - told >= std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count() &&
      descriptors_told.compare_exchange_strong(told, now))
    LogInfo(
        "Web server: running out of file descriptors; closing the connections that waited "
        "longest for a request");
  if (auto connection = longest.lock()) connection->CloseIfWaiting();
}

void ServerCore::StartConnection(IoThread& thread, int fd) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(shared_from_this(), thread, fd);
  } catch (...) {
    ::close(fd);
    return;
  }
  connection->Start();
}

}  // namespace

struct WebServer::Impl {
  std::shared_ptr<ServerCore> core;
  std::atomic<bool> disposed{false};
};

WebServer::WebServer(int port, Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  auto core = std::make_shared<ServerCore>();
  core->handler = std::move(handler);
  core->options = options;
  core->executor = options.executor ? options.executor : &RequestPool();
  int io_threads = std::max(1, options.io_threads);
  for (int i = 0; i < io_threads; ++i) core->threads.push_back(std::make_unique<IoThread>());
  std::string refused;
  try {
    core->Listen(port);
  } catch (const std::exception& e) {
    refused = e.what();
    core->Listen(0);
  }
  port_ = core->threads.front()->acceptor->local_endpoint().port();
  origin_ = "http://127.0.0.1:" + std::to_string(port_) + kRootPath;
  // Said on the terminal too: whoever started Engram expects the page on the port asked for.
  if (!refused.empty()) {
    LogWarning("port " + std::to_string(port) + " is not available (" + refused +
               "); Engram listens on port " + std::to_string(port_) + " instead");
  }
  core->StartAccepting();
  core->StartThreads();
  impl_->core = std::move(core);
  LogInfo("Web server listening on " + origin_);
}

WebServer::~WebServer() { Dispose(); }

void WebServer::Dispose() {
  if (!impl_ || impl_->disposed.exchange(true)) return;
  std::shared_ptr<ServerCore> core = impl_->core;
  core->stopping = true;
  auto done = core->accept_done.get_future();
  for (auto& thread : core->threads) {
    asio::post(thread->io, [core, t = thread.get()] { ServerCore::StopAccepting(*t); });
  }
  done.wait_for(core->options.stop_wait);
}

void WebServer::Close() {
  Dispose();
  if (!impl_) return;
  std::shared_ptr<ServerCore> core = impl_->core;
  // Weak references only under the lock, as in CloseLongestWaiting.
  std::vector<std::weak_ptr<Connection>> connections;
  {
    std::lock_guard lock(core->connections_mutex);
    for (auto& [raw, weak] : core->connections) connections.push_back(weak);
  }
  for (auto& weak : connections) {
    if (auto connection = weak.lock()) connection->CloseIfWaiting();
  }
}

}  // namespace engram
