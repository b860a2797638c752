#include "http_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffer_ref.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "body_budget.h"
#include "client_address.h"
#include "util/executor.h"
#include "util/json.h"
#include "util/memory_trim.h"

namespace engram::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpReply JsonError(int status, const std::string& message) {
  Json body = Json::object();
  body["success"] = false;
  body["error"] = message;
  return HttpReply{status, DumpJson(body)};
}

namespace {

// After a reply that ends the connection, what the peer still sends is read and dropped for
// a while, so that closing with unread data does not reset the connection before the peer
// has read the reply.
constexpr std::chrono::milliseconds kDrainTime{2'000};
constexpr std::size_t kDrainLimit = 32 * 1024 * 1024;
// A body at least this large is followed by a trim of malloc's kept memory.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

bool IsPeerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec == http::error::partial_message;
}

bool IsOutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The end of a request head in the buffer: just past its empty line, or once more than `limit`
// bytes came without one, the end of what came (the caller tells the two apart).
struct HeadEnd {
  std::size_t limit;
  template <typename Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    static constexpr char kEmptyLine[] = "\r\n\r\n";
    Iterator found = std::search(begin, end, kEmptyLine, kEmptyLine + 4);
    if (found != end) return {found + 4, true};
    if (static_cast<std::size_t>(end - begin) > limit) return {end, true};
    return {begin, false};
  }
};

// A header line that continues on the next (obsolete line folding): a line break followed by
// a space or a tab inside the head.
bool HasFoldedLine(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1))
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  return false;
}

}  // namespace

}  // namespace engram::server

template <>
struct boost::asio::is_match_condition<engram::server::HeadEnd> : std::true_type {};

namespace engram::server {

class Session;

struct HttpServer::Impl {
  HttpServerOptions options;
  Handler handler;
  Executor& executor;
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer accept_timer{acceptor.get_executor()};
  // On the acceptor's strand: the wait before the next accept (0 while accepting works), and
  // when running out of descriptors was last told.
  std::chrono::milliseconds accept_wait{0};
  std::chrono::steady_clock::time_point descriptors_told{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;  // handlers queued or running on the executor
  bool stopping = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<std::string, std::size_t> per_address;  // open connections by AddressKey
  BodyBudget bodies;

  Impl(HttpServerOptions o, Handler h, Executor& e)
      : options(std::move(o)),
        handler(std::move(h)),
        executor(e),
        io(static_cast<int>(options.io_threads)),
        bodies(BodyBudget::Limits{options.body_memory, options.body_reserve, options.small_body,
                                  options.body_share, options.sessionless_body_share}) {}

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void PauseAccepting();
  void CloseLongestIdle();
  bool IsTrusted(const std::string& address) const {
    const auto& t = options.trusted_proxies;
    return std::find(t.begin(), t.end(), address) != t.end();
  }
  // Lists a new connection; false when its address has too many open already (it still counts
  // until it goes).
  bool Admit(const std::shared_ptr<Session>& s, const std::string& address_key);
  void Forget(Session* s, const std::string& address_key) {
    std::lock_guard lock(mutex);
    sessions.erase(s);
    if (address_key.empty()) return;
    auto it = per_address.find(address_key);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  bool BeginTask() {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    ++in_flight;
    return true;
  }
  void EndTask() {
    std::lock_guard lock(mutex);
    if (--in_flight == 0) idle.notify_all();
  }
};

namespace {

// A request's room in the body budget, given back when it goes: after its handler, or with its
// connection when the request never got that far. Memory that a large body took goes back to
// the system soon after.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(HttpServer::Impl* server, BodyBudget::Id id, std::size_t bytes)
      : server_(server), id_(id), bytes_(bytes) {}
  BodyReservation(BodyReservation&& other) noexcept
      : server_(std::exchange(other.server_, nullptr)), id_(other.id_), bytes_(other.bytes_) {}
  BodyReservation& operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
      Release();
      server_ = std::exchange(other.server_, nullptr);
      id_ = other.id_;
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~BodyReservation() { Release(); }
  // False when the budget cut the body to make room for another.
  bool Complete() { return server_ && server_->bodies.Complete(id_); }
  void Release() {
    if (!server_) return;
    HttpServer::Impl* server = std::exchange(server_, nullptr);
    server->bodies.Release(id_);
    if (bytes_ >= kTrimAfterBytes) TrimMemorySoon(server->executor);
  }

 private:
  HttpServer::Impl* server_ = nullptr;
  BodyBudget::Id id_ = 0;
  std::size_t bytes_ = 0;
};

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec)
      peer_ =
          CanonicalAddress(endpoint.address().to_string()).value_or(endpoint.address().to_string());
  }
  ~Session() { server_.Forget(this, address_key_); }

  const std::string& Peer() const { return peer_; }
  // Set once, by Admit, before the session runs.
  void CountAs(std::string address_key) { address_key_ = std::move(address_key); }

  void Run() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::ReadHead, shared_from_this()));
  }
  void Refuse(int status, const std::string& message) {
    asio::dispatch(stream_.get_executor(),
                   [self = shared_from_this(), status, message] { self->Fail(status, message); });
  }

  // Safe from any thread.
  void CloseSoon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  // Since when (steady clock ticks) the connection has waited for a request head; 0 while it
  // serves one. Safe from any thread.
  std::int64_t WaitingSince() const { return waiting_since_.load(); }

 private:
  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.head_limit));
    // The parser judges a Content-Length against its limit while it reads the head, before the
    // path is known; the path's own limit is set once the head is in.
    parser_->body_limit(server_.options.max_body_limit);
    waiting_since_ = SteadyNow();
    stream_.expires_after(server_.options.head_timeout);
    // The head is read whole before the parser sees it, so that it can be judged as sent.
    asio::async_read_until(stream_, beast::ref(buffer_), HeadEnd{server_.options.head_limit},
                           beast::bind_front_handler(&Session::OnHeadRead, shared_from_this()));
  }

  void OnHeadRead(beast::error_code ec, std::size_t size) {
    waiting_since_ = 0;
    if (ec) return Close();
    std::string_view head(static_cast<const char*>(buffer_.data().data()), size);
    bool whole = head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n";
    if (size > server_.options.head_limit || !whole)
      return Fail(431, "The request head is too large.");
    if (HasFoldedLine(head)) return Fail(400, "The request head has a folded header line.");
    std::size_t used = parser_->put(asio::buffer(head.data(), head.size()), ec);
    if (ec == http::error::header_limit) return Fail(431, "The request head is too large.");
    if (ec == http::error::body_limit) return Fail(413, "The request body is too large.");
    if (ec || !parser_->is_header_done()) return Fail(400, "The request could not be read.");
    buffer_.consume(used);
    OnHead();
  }

  void OnHead() {
    const auto& head = parser_->get();
    // A body is framed by its Content-Length or by "chunked" alone; any other transfer coding
    // would leave the body unread, to be taken for the next request.
    auto codings = head.equal_range(http::field::transfer_encoding);
    if (codings.first != codings.second && (std::next(codings.first) != codings.second ||
                                            !beast::iequals(codings.first->value(), "chunked")))
      return Fail(400, "The request's Transfer-Encoding is not accepted: only \"chunked\" is.");
    std::string_view target(head.target().data(), head.target().size());
    path_ = std::string(target.substr(0, target.find('?')));
    client_ = ClientAddress(peer_, head["X-Forwarded-For"], server_.options.trusted_proxies);
    if (server_.options.screen) {
      if (auto refusal = server_.options.screen(Head())) {
        version_ = head.version();
        return Write(std::move(*refusal), true);
      }
    }
    limit_ = server_.options.body_limit ? server_.options.body_limit(path_) : 64 * 1024;
    auto length = parser_->content_length();
    if (length && *length > limit_) return Fail(413, "The request body is too large.");
    parser_->body_limit(limit_);
    if (server_.options.upgrade && server_.options.upgrade_path &&
        server_.options.upgrade_path(path_) && beast::websocket::is_upgrade(head))
      return HandOver();
    if (parser_->is_done()) return Dispatch();
    if (server_.options.head_check) return CheckHead();
    StartBody({});
  }

  // The head check runs on the executor; the connection waits for it with nothing in flight.
  void CheckHead() {
    if (!server_.BeginTask()) return Close();
    HttpRequest head = Head();
    HttpServer::Impl* server = &server_;
    server_.executor.Post([self = shared_from_this(), head = std::move(head), server]() mutable {
      HeadVerdict verdict;
      try {
        verdict = server->options.head_check(head);
      } catch (const std::exception&) {
        verdict.refusal = JsonError(500, "The server could not answer this request.");
      }
      {
        auto executor = self->stream_.get_executor();
        asio::post(executor, [s = std::move(self), verdict = std::move(verdict)]() mutable {
          if (!verdict.refusal) return s->StartBody(verdict.account);
          s->version_ = s->parser_->get().version();
          s->Write(std::move(*verdict.refusal), true);
        });
      }
      server->EndTask();
    });
  }

  // account: the one the request acts for, "" for none.
  void StartBody(const std::string& account) {
    auto length = parser_->content_length();
    body_bytes_ = length ? static_cast<std::size_t>(*length) : limit_;
    progress_ = std::make_shared<BodyBudget::Progress>();
    // Cut to make room for another body: the connection closes, its body unread.
    auto id = server_.bodies.Admit({AddressKey(client_), account, body_bytes_}, progress_,
                                   [weak = weak_from_this()] {
                                     if (auto self = weak.lock()) self->CloseSoon();
                                   });
    if (!id) return Fail(503, "The server is busy; please try again in a moment.");
    reservation_ = BodyReservation(&server_, *id, body_bytes_);
    const auto& head = parser_->get();
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      continue_ = http::response<http::empty_body>(http::status::continue_, head.version());
      stream_.expires_after(server_.options.write_timeout);
      http::async_write(stream_, continue_,
                        [self = shared_from_this()](beast::error_code e, std::size_t) {
                          if (e) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    body_started_ = std::chrono::steady_clock::now();
    window_end_ = body_started_ + server_.options.body_floor_window;
    window_received_ = 0;
    body_received_ = 0;
    ReadSomeBody();
  }

  // One read of what has come of the body. With a floor, its deadline is the end of the first
  // window, from the current one on, that has not yet brought what it must: the floor rate for
  // the whole window, or the rest of the body when that is less. Without one, the body's whole
  // time.
  void ReadSomeBody() {
    const auto& o = server_.options;
    auto deadline = body_started_ + o.body_timeout;
    if (o.body_floor_rate) {
      std::size_t need =
          static_cast<std::size_t>(static_cast<double>(o.body_floor_rate) *
                                   std::chrono::duration<double>(o.body_floor_window).count());
      if (parser_->content_length()) need = std::min(need, body_bytes_ - body_received_);
      deadline = window_received_ >= need ? window_end_ + o.body_floor_window : window_end_;
    }
    stream_.expires_at(deadline);
    http::async_read_some(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t bytes) {
    // Bytes count for the window they arrived in; what a window brought beyond its due is not
    // carried over, so that a fast start buys no time to dribble later.
    if (server_.options.body_floor_rate) {
      for (auto now = std::chrono::steady_clock::now(); now >= window_end_;) {
        window_end_ += server_.options.body_floor_window;
        window_received_ = 0;
      }
    }
    window_received_ += bytes;
    body_received_ += bytes;
    progress_->received.store(body_received_);
    if (ec == http::error::body_limit) return Fail(413, "The request body is too large.");
    if (IsPeerGone(ec)) return Close();
    if (ec) return Fail(400, "The request could not be read.");
    if (!parser_->is_done()) return ReadSomeBody();
    // A body cut for another's room in the meantime is dropped with its connection.
    if (!reservation_.Complete()) return Close();
    Dispatch();
  }

  HttpRequest Head() const {
    const auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.path = path_;
    request.authorization = std::string(message[http::field::authorization]);
    request.content_type = std::string(message[http::field::content_type]);
    request.origin = std::string(message[http::field::origin]);
    request.device_proof = std::string(message["X-Engram-Device-Proof"]);
    request.has_body = !parser_->is_done();
    request.remote_address = client_;
    return request;
  }

  void Dispatch() {
    stream_.expires_never();
    auto& message = parser_->get();
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    HttpRequest request = Head();
    request.body = std::move(message.body());
    request.has_body = !request.body.empty();
    parser_.reset();
    if (!server_.BeginTask()) return Close();
    HttpServer::Impl* server = &server_;
    // The executor takes copyable tasks only.
    auto reservation = std::make_shared<BodyReservation>(std::move(reservation_));
    server_.executor.Post(
        [self = shared_from_this(), request = std::move(request), server, reservation]() mutable {
          HttpReply reply;
          try {
            reply = server->handler(request);
          } catch (const std::exception&) {
            reply = JsonError(500, "The server could not answer this request.");
          }
          request = HttpRequest();
          reservation->Release();
          // The reference moves into the I/O side, and the executor copy (a strand of the I/O
          // context) is gone before EndTask: once Stop sees no task in flight it may destroy the
          // context, and nothing on this thread may touch it after that.
          {
            auto executor = self->stream_.get_executor();
            asio::post(executor, [s = std::move(self), reply = std::move(reply)]() mutable {
              s->Write(std::move(reply), !s->keep_alive_);
            });
          }
          server->EndTask();
        });
  }

  // The connection leaves this server: its socket and head go to the upgrade hook.
  void HandOver() {
    stream_.expires_never();
    const auto& head = parser_->get();
    UpgradeRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.path = std::move(path_);
    request.authorization = std::string(head[http::field::authorization]);
    request.remote_address = client_;
    for (const auto& field : head)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    parser_.reset();
    beast::error_code ec;
    int fd = stream_.socket().release(ec);
    if (ec) return Close();
    if (!server_.BeginTask()) {
      ::close(fd);
      return;
    }
    request.socket_fd = fd;
    HttpServer::Impl* server = &server_;
    server_.executor.Post([request = std::move(request), server]() mutable {
      try {
        server->options.upgrade(std::move(request));
      } catch (const std::exception& e) {
        // The hook owns the socket from the call on, also when it fails: it is not closed here.
        std::fprintf(stderr, "engram-server: a connection upgrade failed: %s\n", e.what());
      }
      server->EndTask();
    });
  }

  void Fail(int status, const std::string& message) {
    version_ = 11;
    Write(JsonError(status, message), true);
  }

  void Write(HttpReply reply, bool close) {
    reservation_.Release();
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::content_type, reply.content_type);
    response_.set(http::field::cache_control, "no-store");
    response_.body() = std::move(reply.body);
    response_.keep_alive(!close);
    response_.prepare_payload();
    stream_.expires_after(server_.options.write_timeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                        self->response_ = {};
                        if (ec) return self->Close();
                        if (close) return self->Drain();
                        self->ReadHead();
                      });
  }

  void Drain() {
    parser_.reset();
    buffer_ = beast::flat_buffer();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    drain_.resize(64 * 1024);
    stream_.expires_after(kDrainTime);
    ReadAndDrop();
  }

  void ReadAndDrop() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->Close();
                              self->ReadAndDrop();
                            });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    reservation_.Release();
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  std::string peer_;
  std::string address_key_;  // what the connection counts under; "" when not counted
  std::string client_;
  std::atomic<std::int64_t> waiting_since_{0};
  beast::flat_buffer buffer_;  // unbounded: the head and body limits bound it
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> response_;
  std::string path_;
  std::size_t limit_ = 0;
  BodyReservation reservation_;
  std::shared_ptr<BodyBudget::Progress> progress_;
  std::size_t body_bytes_ = 0;  // what the body holds in the budget
  std::chrono::steady_clock::time_point body_started_{};
  std::size_t body_received_ = 0;  // bytes of the body the parser has taken so far
  // The floor's current window: when it ends, and what came in it so far.
  std::chrono::steady_clock::time_point window_end_{};
  std::size_t window_received_ = 0;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
};

bool HttpServer::Impl::Admit(const std::shared_ptr<Session>& s, const std::string& address_key) {
  sessions.emplace(s.get(), s);
  if (address_key.empty()) return true;
  s->CountAs(address_key);
  return ++per_address[address_key] <= options.connections_per_address;
}

void HttpServer::Impl::DoAccept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (IsOutOfDescriptors(ec)) return PauseAccepting();
  accept_wait = std::chrono::milliseconds(0);
  if (!ec) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    std::string key;
    if (options.connections_per_address && !IsTrusted(session->Peer()))
      key = AddressKey(session->Peer());
    bool admitted;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      admitted = Admit(session, key);
    }
    if (admitted)
      session->Run();
    else
      session->Refuse(429, "Too many connections from this address.");
  }
  std::lock_guard lock(mutex);
  if (!stopping) DoAccept();
}

// Out of file descriptors: the connection that waited longest for a request makes room, and
// accepting waits a little (longer while it keeps failing) instead of failing at once again.
void HttpServer::Impl::PauseAccepting() {
  accept_wait = accept_wait.count() == 0 ? options.accept_pause
                                         : std::min(accept_wait * 2, options.accept_pause_max);
  auto now = std::chrono::steady_clock::now();
  if (now - descriptors_told >= std::chrono::minutes(1)) {
    descriptors_told = now;
    std::fprintf(
        stderr,
        "engram-server: out of file descriptors; closing idle connections and accepting slower\n");
  }
  CloseLongestIdle();
  accept_timer.expires_after(accept_wait);
  accept_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::lock_guard lock(mutex);
    if (!stopping) DoAccept();
  });
}

void HttpServer::Impl::CloseLongestIdle() {
  // Only a weak reference is taken under the lock: a session whose last owner let go there would
  // end inside it, and its end (Forget) takes the same lock.
  std::weak_ptr<Session> longest;
  std::int64_t since = 0;
  {
    std::lock_guard lock(mutex);
    for (auto& [raw, weak] : sessions) {
      std::int64_t t = raw->WaitingSince();
      if (t != 0 && (since == 0 || t < since)) {
        longest = weak;
        since = t;
      }
    }
  }
  if (auto session = longest.lock()) session->CloseSoon();
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler, Executor& executor)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler), executor)) {
  auto& a = impl_->acceptor;
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) throw std::runtime_error("not an IP address: " + impl_->options.address);
  tcp::endpoint endpoint(address, impl_->options.port);
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + impl_->options.address + ":" +
                             std::to_string(impl_->options.port) + ": " + ec.message());
}

HttpServer::~HttpServer() { Stop(); }

std::uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string HttpServer::Authority() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void HttpServer::Start() {
  auto& impl = *impl_;
  if (!impl.threads.empty()) return;
  impl.work.emplace(impl.io.get_executor());
  asio::post(impl.acceptor.get_executor(), [&impl] { impl.DoAccept(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl.options.io_threads); ++i)
    impl.threads.emplace_back([&impl] { impl.io.run(); });
}

void HttpServer::Stop() {
  auto& impl = *impl_;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stopping) return;
    impl.stopping = true;
    for (auto& [raw, weak] : impl.sessions)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  if (impl.threads.empty()) return;
  asio::post(impl.acceptor.get_executor(), [&impl] {
    beast::error_code ec;
    impl.acceptor.close(ec);
    impl.accept_timer.cancel();
  });
  for (auto& s : open) s->CloseSoon();
  open.clear();
  {
    std::unique_lock lock(impl.mutex);
    impl.idle.wait(lock, [&] { return impl.in_flight == 0; });
  }
  impl.work.reset();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
}

}  // namespace engram::server
