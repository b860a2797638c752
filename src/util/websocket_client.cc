/*
 * Carries WebSocket connections over plain TCP or TLS, all on one I/O thread that starts on first
 * use. The public asynchronous calls post onto the connection's strand, where its state is used
 * without locks and each step's completion handler starts the next one. A deadline works by
 * setting a flag and closing the socket, so the pending step completes with an error that is then
 * translated into a result. The blocking forms wrap the asynchronous ones in a promise and wait,
 * with a stop callback that aborts the connection. A client must connect before it reads or
 * writes, and it serves one connection.
 */
#include "util/websocket_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "util/json.h"

namespace engram {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// The error sentence of a JSON error body ({"error": "..."}), else the start of the body.
std::string RefusalDetail(const std::string& body) {
  if (auto j = TryParseJson(body); j && j->is_object())
    if (auto error = GetString(*j, "error"); error && !error->empty()) return *error;
  // Caps what a long body, such as an HTML error page, adds to the message; a shorter body comes
  // back whole.
  return body.substr(0, 300);
}

WebSocketResult Failed(std::string message) {
  return {.kind = WebSocketResult::Kind::kFailed, .message = std::move(message)};
}
}  // namespace

// The base is initialised before body_, so the message is built from body before it is moved away.
// Status 401 with the body {"error": "bad key"} ends in "HTTP 401: bad key"; an empty body leaves
// out the colon too.
WebSocketHandshakeRejected::WebSocketHandshakeRejected(int status, std::string body)
    : HttpError("the server refused the WebSocket upgrade with HTTP " + std::to_string(status) +
                    (body.empty() ? std::string() : ": " + RefusalDetail(body)),
                false),
      status_(status),
      body_(std::move(body)) {}

// Code 1001 with reason "bye" reads "(1001 bye)"; without a reason it reads "(1001)".
WebSocketClosed::WebSocketClosed(int code, const std::string& reason)
    : HttpError("the server closed the connection (" + std::to_string(code) +
                    (reason.empty() ? "" : " " + reason) + ")",
                false),
      code_(code) {}

void WebSocketResult::ThrowIfFailed() const {
  switch (kind) {
    case Kind::kOk:
      return;
    case Kind::kCancelled:
      throw OperationCancelled();
    case Kind::kTimedOut:
      throw HttpError(message, true);
    // The exception builds its own text from status and body, so message is not used here.
    case Kind::kRejected:
      throw WebSocketHandshakeRejected(status, body);
    case Kind::kClosed:
      throw WebSocketClosed(status, message);
    case Kind::kFailed:
      throw HttpError(message, false);
  }
}

namespace {

// The one I/O context of every WebSocket client of the process, run by one thread.
class SharedIo {
 public:
  static asio::io_context& Context() {
    static SharedIo io;
    return io.context_;
  }

 private:
  SharedIo() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~SharedIo() {
    // Without the guard and after stop(), run() returns even if operations are pending, so the
    // join does not wait for open connections.
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The order matters: the thread is declared last because it runs the context at once, and the
  // guard must already exist or run() could return for lack of work.
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

std::optional<ParsedUrl> ParseUrl(const std::string& url) {
  ParsedUrl p;
  std::string rest;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "wss")
    p.tls = true;
  else if (scheme != "ws")
    return std::nullopt;
  rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?");
  std::string authority = rest.substr(0, path_start);
  p.target = path_start == std::string::npos ? "/" : rest.substr(path_start);
  // A request target has to begin with a slash, so a query straight after the host gets one.
  if (!p.target.empty() && p.target[0] == '?') p.target = "/" + p.target;
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:9000" gives host "::1" and port "9000". The brackets stay in host_header.
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    // Without a colon, substr(0, npos) takes the whole authority.
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  // A trailing colon with nothing after it also gets the scheme's default port.
  p.port = port.empty() ? (p.tls ? "443" : "80") : port;
  p.host_header = authority;
  return p;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection and its state machine. Apart from the atomic open_, the changing members are used
// only on strand_; the timers, the resolver and the streams are built on it, so their handlers run
// there as well. Every handler captures Self(), which keeps the client alive until its pending
// operations have completed.
class Client final : public WebSocketClient {
 public:
  explicit Client(Options options)
      : options_(std::move(options)),
        strand_(asio::make_strand(SharedIo::Context())),
        resolver_(strand_),
        connect_timer_(strand_),
        read_timer_(strand_),
        write_timer_(strand_),
        close_timer_(strand_) {}

  void AsyncConnect(const std::string& url, Headers headers, Done done) override {
    asio::post(strand_, [self = Self(), url, headers = std::move(headers),
                         done = std::move(done)]() mutable {
      self->StartConnect(url, std::move(headers), std::move(done));
    });
  }

  void AsyncWrite(std::shared_ptr<const std::string> data, bool binary, Done done) override {
    asio::post(strand_,
               [self = Self(), data = std::move(data), binary, done = std::move(done)]() mutable {
                 self->writes_.push_back(PendingWrite{std::move(data), binary, std::move(done)});
                 // Beast allows one write at a time on a stream. A longer queue means one is in
                 // flight, and OnWrite will start this one in its turn.
                 if (self->writes_.size() == 1) self->StartWrite();
               });
  }

  void AsyncRead(std::chrono::milliseconds deadline, Received done) override {
    asio::post(strand_, [self = Self(), deadline, done = std::move(done)]() mutable {
      self->StartRead(deadline, std::move(done));
    });
  }

  void AsyncClose(const std::string& reason, std::function<void()> done) override {
    asio::post(strand_, [self = Self(), reason, done = std::move(done)]() mutable {
      self->StartClose(reason, std::move(done));
    });
  }

  void Abort() override {
    asio::post(strand_, [self = Self()] { self->Shut(true); });
  }

  bool IsOpen() const override { return open_.load(); }

 private:
  struct PendingWrite {
    std::shared_ptr<const std::string> data;
    bool binary;
    Done done;
  };

  // Works only while a shared_ptr owns the client, as Create arranges; otherwise
  // shared_from_this() throws.
  std::shared_ptr<Client> Self() { return std::static_pointer_cast<Client>(shared_from_this()); }

  // Calls f with whichever stream exists, so f must compile for both types. Before StartConnect
  // has made a stream it does nothing.
  template <typename F>
  void WithWs(F&& f) {
    if (tls_)
      f(*tls_);
    else if (plain_)
      f(*plain_);
  }

  bool HasWs() const { return tls_ || plain_; }

  beast::tcp_stream* Lowest() {
    if (tls_) return &beast::get_lowest_layer(*tls_);
    if (plain_) return &beast::get_lowest_layer(*plain_);
    return nullptr;
  }

  // Closes the TCP socket; every pending operation completes with an error.
  void Shut(bool aborted) {
    // Set and never cleared, so a later Shut(false) from a timer or a failed step cannot turn a
    // cancelled connection into an ordinary failure.
    if (aborted) aborted_ = true;
    open_ = false;
    beast::error_code ec;
    // During the name lookup there is no connected socket to close, so the lookup needs its own
    // cancel. The read and write timers are left to OnRead and OnWrite, which cancel them when
    // their operations fail.
    resolver_.cancel();
    if (auto* lowest = Lowest()) lowest->socket().close(ec);
    connect_timer_.cancel();
    close_timer_.cancel();
  }

  // The order of the checks decides the kind. A passed deadline and an abort both close the socket
  // and so leave much the same error in ec; only the flags tell them apart. For example, a read
  // that ran out of time reports "the WebSocket read timed out", not the text of the aborted
  // operation.
  WebSocketResult Failure(const beast::error_code& ec, bool timed_out, const std::string& step) {
    WebSocketResult r;
    if (timed_out) {
      r.kind = WebSocketResult::Kind::kTimedOut;
      r.message = "the WebSocket " + step + " timed out";
    } else if (aborted_) {
      r.kind = WebSocketResult::Kind::kCancelled;
      r.message = "the WebSocket connection was cancelled";
    } else if (ec == websocket::error::closed) {
      r.kind = WebSocketResult::Kind::kClosed;
      // Beast keeps the code and reason of the peer's close frame in the stream.
      WithWs([&](auto& ws) {
        r.status = ws.reason().code;
        r.message = std::string(ws.reason().reason.c_str());
      });
    } else {
      r.kind = WebSocketResult::Kind::kFailed;
      r.message = "WebSocket " + step + " failed: " + ec.message();
    }
    return r;
  }

  void StartConnect(const std::string& url, Headers headers, Done done) {
    // The streams are never reset, so this also refuses a second connect after the first one has
    // failed or ended.
    if (HasWs()) {
      done(Failed("the WebSocket client is already connected"));
      return;
    }
    auto parsed = ParseUrl(url);
    if (!parsed) {
      done(Failed("not a WebSocket URL: " + url));
      return;
    }
    url_ = *parsed;
    headers_ = std::move(headers);
    connect_done_ = std::move(done);
    if (url_.tls) {
      ssl_ctx_.emplace(ssl::context::tls_client);
      beast::error_code ec;
      ssl_ctx_->set_default_verify_paths(ec);
      if (!options_.extra_ca_file.empty()) ssl_ctx_->load_verify_file(options_.extra_ca_file, ec);
      if (ec) return FinishConnect(Failed("TLS set-up failed: " + ec.message()));
      // The context must be fully set up before tls_ is made from it, because an OpenSSL
      // connection takes over the context's verify settings when it is created.
      ssl_ctx_->set_verify_mode(ssl::verify_peer);
      ssl_ctx_->set_verify_callback(ssl::host_name_verification(url_.host));
      tls_.emplace(strand_, *ssl_ctx_);
      // The name goes out in the first handshake message, so it must be set before the handshake;
      // a server with several sites picks its certificate by it.
      if (!SSL_set_tlsext_host_name(tls_->next_layer().native_handle(), url_.host.c_str()))
        return FinishConnect(Failed("TLS set-up failed: no SNI"));
    } else {
      plain_.emplace(strand_);
    }
    // A longer incoming message makes the read fail instead of growing the buffer further.
    WithWs([&](auto& ws) { ws.read_message_max(options_.max_message_bytes); });
    // Armed once for the whole chain from lookup to upgrade; no later step restarts it.
    connect_timer_.expires_after(options_.connect_timeout);
    connect_timer_.async_wait([self = Self()](beast::error_code ec) {
      // An error here means the timer was cancelled because the connect finished or was shut.
      if (ec) return;
      self->connect_timed_out_ = true;
      self->Shut(false);
    });
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = Self()](beast::error_code ec, tcp::resolver::results_type results) {
          self->OnResolve(ec, std::move(results));
        });
  }

  void OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
    // The flags are checked beside ec because a lookup that completed just before a cancel or
    // time-out arrives without an error. The next two steps do the same.
    if (ec || aborted_ || connect_timed_out_)
      return FinishConnect(Failure(ec, connect_timed_out_, "name lookup"));
    // Tries the resolved addresses in turn until one accepts.
    Lowest()->async_connect(results, [self = Self()](beast::error_code e, const tcp::endpoint&) {
      self->OnTcpConnect(e);
    });
  }

  void OnTcpConnect(beast::error_code ec) {
    if (ec || aborted_ || connect_timed_out_)
      return FinishConnect(Failure(ec, connect_timed_out_, "connect"));
    beast::error_code ignored;
    // Sends small messages at once instead of letting TCP gather them. The connection works
    // without it, so an error is ignored.
    Lowest()->socket().set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      tls_->next_layer().async_handshake(
          ssl::stream_base::client,
          [self = Self()](beast::error_code e) { self->OnTlsHandshake(e); });
    } else {
      Upgrade();
    }
  }

  void OnTlsHandshake(beast::error_code ec) {
    if (ec || aborted_ || connect_timed_out_)
      return FinishConnect(Failure(ec, connect_timed_out_, "TLS handshake"));
    Upgrade();
  }

  void Upgrade() {
    WithWs([&](auto& ws) {
      ws.set_option(
          websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
            req.set(http::field::user_agent, "engram");
            // Applied after the default, and set() replaces by name, so a caller's User-Agent wins
            // and the last of several equal names is the one sent.
            for (const auto& [name, value] : headers) req.set(name, value);
          }));
      // response_ is a member because it must outlive the asynchronous handshake and is read in
      // OnUpgrade.
      ws.async_handshake(response_, url_.host_header, url_.target,
                         [self = Self()](beast::error_code e) { self->OnUpgrade(e); });
    });
  }

  void OnUpgrade(beast::error_code ec) {
    if (!ec && !aborted_ && !connect_timed_out_) {
      connect_timer_.cancel();
      // From here on the WebSocket stream's own timeouts, set below, take over; Beast advises
      // against running both.
      Lowest()->expires_never();
      WithWs([&](auto& ws) {
        websocket::stream_base::timeout t;
        // After the upgrade, the handshake left for this limit to cover is the closing one.
        t.handshake_timeout = options_.close_timeout;
        // Beast sends its ping after half the idle time. A keep_alive of 30 s gives an idle limit
        // of 60 s, with a ping after 30 s of silence.
        t.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            options_.keep_alive * 2);
        t.keep_alive_pings = true;
        ws.set_option(t);
      });
      // Set before the completion handler runs, so a write issued from there finds the connection
      // open.
      open_ = true;
      return FinishConnect(WebSocketResult{});
    }
    int status = response_.result_int();
    // An abort or time-out takes precedence over any response. 101 is the status of an accepted
    // upgrade, so a failure with it is reported by its error code; a 403, say, becomes kRejected
    // with its body.
    if (!aborted_ && !connect_timed_out_ && status != 0 && status != 101) {
      WebSocketResult r;
      r.kind = WebSocketResult::Kind::kRejected;
      r.status = status;
      r.body = response_.body();
      r.message = "the server refused the WebSocket upgrade with HTTP " + std::to_string(status);
      return FinishConnect(r);
    }
    FinishConnect(Failure(ec, connect_timed_out_, "upgrade"));
  }

  // The single exit of a connect attempt once its URL was accepted. A failure closes whatever was
  // set up so far. The handler is moved out and cleared before the call, so it runs at most once.
  void FinishConnect(WebSocketResult r) {
    connect_timer_.cancel();
    if (!r.ok()) Shut(false);
    auto done = std::move(connect_done_);
    connect_done_ = nullptr;
    if (done) done(r);
  }

  // Expects a non-empty queue and sends its front. If the connection is not open, every queued
  // write fails, not just the first.
  void StartWrite() {
    if (!HasWs() || !open_) {
      FailWrites(WebSocketResult{
          .kind = aborted_ ? WebSocketResult::Kind::kCancelled : WebSocketResult::Kind::kFailed,
          .message =
              aborted_ ? "the WebSocket connection was cancelled" : "the WebSocket is not open"});
      return;
    }
    write_timed_out_ = false;
    write_timer_.expires_after(options_.write_timeout);
    write_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec) return;
      self->write_timed_out_ = true;
      self->Shut(false);
    });
    // The entry stays in the queue until OnWrite, since async_write reads its bytes without
    // copying them. Appending to a deque leaves this reference valid.
    auto& front = writes_.front();
    WithWs([&](auto& ws) {
      ws.binary(front.binary);
      ws.async_write(asio::buffer(*front.data),
                     [self = Self()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
    });
  }

  void OnWrite(beast::error_code ec) {
    write_timer_.cancel();
    // A broken write leaves the stream unusable for later messages, so the whole queue fails with
    // the same result.
    if (ec) return FailWrites(Failure(ec, write_timed_out_, "write"));
    auto done = std::move(writes_.front().done);
    writes_.pop_front();
    if (done) done(WebSocketResult{});
    // AsyncWrite only posts, so the handler above cannot have changed the queue. Whatever is left
    // was queued earlier and has to be started here.
    if (!writes_.empty()) StartWrite();
  }

  void FailWrites(const WebSocketResult& r) {
    // Emptied before the handlers run, so none of them is called twice; clear() gives the
    // moved-from deque a definite state.
    auto failed = std::move(writes_);
    writes_.clear();
    for (auto& w : failed)
      if (w.done) w.done(r);
  }

  // Takes one read at a time, because read_done_ and read_buffer_ serve a single pending read.
  void StartRead(std::chrono::milliseconds deadline, Received done) {
    if (!HasWs()) {
      done(Failed("the WebSocket is not connected"), {});
      return;
    }
    read_done_ = std::move(done);
    read_buffer_.clear();
    read_timed_out_ = false;
    // When the deadline passes, the whole connection is closed, not just this read, so a caller
    // cannot retry on the same client. Zero or less arms no timer.
    if (deadline.count() > 0) {
      read_timer_.expires_after(deadline);
      read_timer_.async_wait([self = Self()](beast::error_code ec) {
        if (ec) return;
        self->read_timed_out_ = true;
        self->Shut(false);
      });
    }
    WithWs([&](auto& ws) {
      ws.async_read(read_buffer_,
                    [self = Self()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    });
  }

  void OnRead(beast::error_code ec) {
    read_timer_.cancel();
    auto done = std::move(read_done_);
    read_done_ = nullptr;
    if (ec) {
      auto r = Failure(ec, read_timed_out_, "read");
      // After a close frame, Beast has already answered it and torn the connection down; other
      // errors leave the socket to be closed here.
      if (r.kind != WebSocketResult::Kind::kClosed) Shut(false);
      open_ = false;
      if (done) done(r, {});
      return;
    }
    WebSocketMessage m;
    m.data = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.clear();
    // Describes the message just read, so it is fetched before another read can start.
    WithWs([&](auto& ws) { m.binary = ws.got_binary(); });
    if (done) done(WebSocketResult{}, std::move(m));
  }

  void StartClose(const std::string& reason, std::function<void()> done) {
    // A second close does not wait for the first: its handler runs at once. A connection that is
    // not open is shut without a close frame.
    if (!HasWs() || !open_ || closing_) {
      if (!closing_) Shut(false);
      if (done) done();
      return;
    }
    closing_ = true;
    // From now on queued writes fail instead of following the close frame.
    open_ = false;
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec) self->Shut(false);
    });
    WithWs([&](auto& ws) {
      ws.async_close(websocket::close_reason(websocket::close_code::normal, reason),
                     [self = Self(), done = std::move(done)](beast::error_code) {
                       // Runs whether the peer answered, the timer closed the socket or the close
                       // failed, so done is called in each case.
                       self->Shut(false);
                       if (done) done();
                     });
    });
  }

  Options options_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  asio::steady_timer connect_timer_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;
  std::optional<ssl::context> ssl_ctx_;
  std::optional<PlainWs> plain_;
  std::optional<TlsWs> tls_;
  ParsedUrl url_;
  Headers headers_;
  Done connect_done_;
  websocket::response_type response_;
  std::deque<PendingWrite> writes_;
  beast::flat_buffer read_buffer_;
  Received read_done_;
  std::atomic<bool> open_{false};
  bool aborted_ = false;
  bool closing_ = false;
  bool connect_timed_out_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
};

// Must not run on the I/O thread, which has to complete the operation that f waits for. If the
// token is already cancelled, the callback aborts at once. Its destructor waits for a callback
// running on another thread, so client is not used after the return.
template <typename T>
T WaitFor(std::future<T>& f, const CancellationToken& token, WebSocketClient& client) {
  std::stop_callback on_cancel(token.StopToken(), [&client] { client.Abort(); });
  return f.get();
}

}  // namespace

asio::io_context& WebSocketIo() { return SharedIo::Context(); }

std::shared_ptr<WebSocketClient> WebSocketClient::Create(Options options) {
  return std::make_shared<Client>(std::move(options));
}

void WebSocketClient::Connect(const std::string& url, Headers headers,
                              const CancellationToken& token) {
  token.ThrowIfCancelled();
  // Shared because std::function needs a copyable handler and a promise can only be moved.
  auto p = std::make_shared<std::promise<WebSocketResult>>();
  auto f = p->get_future();
  AsyncConnect(url, std::move(headers), [p](const WebSocketResult& r) { p->set_value(r); });
  auto r = WaitFor(f, token, *this);
  // The abort can surface as various errors, so any failure under a cancelled token counts as
  // cancellation. An operation that succeeded first keeps its result.
  if (!r.ok() && token.IsCancellationRequested()) throw OperationCancelled();
  r.ThrowIfFailed();
}

void WebSocketClient::Write(std::string data, bool binary, const CancellationToken& token) {
  token.ThrowIfCancelled();
  auto p = std::make_shared<std::promise<WebSocketResult>>();
  auto f = p->get_future();
  AsyncWrite(std::move(data), binary, [p](const WebSocketResult& r) { p->set_value(r); });
  auto r = WaitFor(f, token, *this);
  if (!r.ok() && token.IsCancellationRequested()) throw OperationCancelled();
  r.ThrowIfFailed();
}

WebSocketMessage WebSocketClient::Read(std::chrono::milliseconds deadline,
                                       const CancellationToken& token) {
  token.ThrowIfCancelled();
  auto p = std::make_shared<std::promise<std::pair<WebSocketResult, WebSocketMessage>>>();
  auto f = p->get_future();
  AsyncRead(deadline, [p](const WebSocketResult& r, WebSocketMessage m) {
    p->set_value({r, std::move(m)});
  });
  auto [r, m] = WaitFor(f, token, *this);
  if (!r.ok() && token.IsCancellationRequested()) throw OperationCancelled();
  r.ThrowIfFailed();
  // A structured binding is not moved implicitly on return, so without std::move the data would be
  // copied.
  return std::move(m);
}

// Takes no token and discards the outcome. On a connection that is not open, the handler runs
// without a closing handshake, so the wait is short.
void WebSocketClient::Close(const std::string& reason) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  AsyncClose(reason, [p] { p->set_value(); });
  f.wait();
}

}  // namespace engram
