#include "http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/executor.h"
#include "util/json.h"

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

bool IsPeerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec == http::error::partial_message;
}

}  // namespace

class Session;

struct HttpServer::Impl {
  HttpServerOptions options;
  Handler handler;
  Executor& executor;
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;  // handlers queued or running on the executor
  bool stopping = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  Impl(HttpServerOptions o, Handler h, Executor& e)
      : options(std::move(o)), handler(std::move(h)), executor(e), io(static_cast<int>(options.io_threads)) {}

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void Forget(Session* s) {
    std::lock_guard lock(mutex);
    sessions.erase(s);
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpoint.address().to_string();
  }
  ~Session() { server_.Forget(this); }

  void Run() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::ReadHead, shared_from_this()));
  }

  // Safe from any thread.
  void CloseSoon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.head_limit));
    // The parser judges a Content-Length against its limit while it reads the head, before the
    // path is known; the path's own limit is set once the head is in.
    parser_->body_limit(server_.options.max_body_limit);
    stream_.expires_after(server_.options.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnHead, shared_from_this()));
  }

  void OnHead(beast::error_code ec, std::size_t) {
    if (ec == http::error::header_limit) return Fail(431, "The request head is too large.");
    if (ec == http::error::body_limit) return Fail(413, "The request body is too large.");
    if (IsPeerGone(ec)) return Close();
    if (ec) return Fail(400, "The request could not be read.");
    const auto& head = parser_->get();
    std::string_view target(head.target().data(), head.target().size());
    path_ = std::string(target.substr(0, target.find('?')));
    std::size_t limit = server_.options.body_limit ? server_.options.body_limit(path_) : 64 * 1024;
    auto length = parser_->content_length();
    if (length && *length > limit) return Fail(413, "The request body is too large.");
    parser_->body_limit(limit);
    if (server_.options.upgrade && server_.options.upgrade_path && server_.options.upgrade_path(path_) &&
        beast::websocket::is_upgrade(head))
      return HandOver();
    if (parser_->is_done()) return Dispatch();
    auto expect = head[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      continue_ = http::response<http::empty_body>(http::status::continue_, head.version());
      stream_.expires_after(server_.options.write_timeout);
      http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(server_.options.body_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return Fail(413, "The request body is too large.");
    if (IsPeerGone(ec)) return Close();
    if (ec) return Fail(400, "The request could not be read.");
    Dispatch();
  }

  void Dispatch() {
    stream_.expires_never();
    auto& message = parser_->get();
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.path = std::move(path_);
    request.body = std::move(message.body());
    request.authorization = std::string(message[http::field::authorization]);
    request.remote_address = remote_;
    parser_.reset();
    if (!server_.BeginTask()) return Close();
    HttpServer::Impl* server = &server_;
    server_.executor.Post([self = shared_from_this(), request = std::move(request), server]() mutable {
      HttpReply reply;
      try {
        reply = server->handler(request);
      } catch (const std::exception&) {
        reply = JsonError(500, "The server could not answer this request.");
      }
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
    request.remote_address = remote_;
    for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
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
      } catch (const std::exception&) {
        // The hook owns the socket from the call on, also when it fails.
      }
      server->EndTask();
    });
  }

  void Fail(int status, const std::string& message) {
    version_ = 11;
    Write(JsonError(status, message), true);
  }

  void Write(HttpReply reply, bool close) {
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::content_type, reply.content_type);
    response_.set(http::field::cache_control, "no-store");
    response_.body() = std::move(reply.body);
    response_.keep_alive(!close);
    response_.prepare_payload();
    stream_.expires_after(server_.options.write_timeout);
    http::async_write(stream_, response_, [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
      self->response_ = {};
      if (ec) return self->Close();
      if (close) return self->Drain();
      self->ReadHead();
    });
  }

  void Drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    drain_.resize(64 * 1024);
    stream_.expires_after(kDrainTime);
    ReadAndDrop();
  }

  void ReadAndDrop() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainLimit) return self->Close();
      self->ReadAndDrop();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  std::string remote_;
  beast::flat_buffer buffer_;  // unbounded: the parser's head and body limits bound it
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> response_;
  std::string path_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
};

void HttpServer::Impl::DoAccept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      sessions.emplace(session.get(), session);
    }
    session->Run();
  }
  std::lock_guard lock(mutex);
  if (!stopping) DoAccept();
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
  if (ec) throw std::runtime_error("cannot listen on " + impl_->options.address + ":" +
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
