/*
 * Relays WebSocket messages between an app connection and an upstream connection, with one Bridge
 * per pair. Accept rebuilds the upgrade request on the caller's thread, checks the session, lists
 * the bridge and starts the upstream connect; later work on the bridge is posted to its strand.
 * The app's upgrade is accepted after the upstream connects, and then two independent loops,
 * ReadDown and ReadUp, carry one message at a time each way. Pending handlers keep a bridge alive,
 * while the proxy's list holds weak pointers to find it for ending.
 */
#include "asr_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "account_store.h"
#include "session_check.h"
#include "util/json.h"
#include "util/text.h"
#include "util/websocket_client.h"

namespace engram::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The one header of the app's upgrade that is passed on upstream; matched without regard to case,
// and the last one counts if it is repeated.
constexpr const char* kInspectionHeader = "X-DashScope-DataInspection";
// Bounds a message from the app; a longer one fails the read in ReadDown, which ends both sides.
constexpr std::size_t kMessageLimit = 32 * 1024 * 1024;
constexpr std::chrono::seconds kReplyTimeout{10};

}  // namespace

// One app connection and its upstream twin. Everything on the app side runs on its strand.
struct AsrProxy::Bridge : std::enable_shared_from_this<Bridge> {
  websocket::stream<beast::tcp_stream> down;
  std::shared_ptr<WebSocketClient> up;
  http::request<http::string_body> head;
  http::response<http::string_body> reply;
  beast::flat_buffer buffer;
  std::string user_id;
  std::string session;  // the session token's hash
  bool open = false;    // the app's side speaks WebSocket
  bool ended = false;

  explicit Bridge(tcp::socket socket) : down(std::move(socket)) {}

  // Queues f on the strand and never runs it inline. The upstream client's callbacks come through
  // here before they touch the bridge, so its plain flags need no lock.
  void Post(std::function<void()> f) { asio::post(down.get_executor(), std::move(f)); }

  // Answers the upgrade with an error instead.
  void Refuse(int status, const std::string& message) {
    Json body = Json::object();
    body["success"] = false;
    body["error"] = message;
    // A member, not a local: async_write only refers to the reply, which must live until the
    // handler runs.
    reply = {};
    reply.version(11);
    reply.result(static_cast<unsigned>(status));
    reply.set(http::field::content_type, "application/json");
    reply.set(http::field::cache_control, "no-store");
    reply.keep_alive(false);
    reply.body() = DumpJson(body);
    reply.prepare_payload();
    beast::get_lowest_layer(down).expires_after(kReplyTimeout);
    http::async_write(down.next_layer(), reply,
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->End(); });
  }

  void Open() {
    down.read_message_max(kMessageLimit);
    // The WebSocket stream has its own timeouts, set next, so the TCP stream's timer is switched
    // off to keep the two from interfering.
    beast::get_lowest_layer(down).expires_never();
    down.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    down.async_accept(head, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended) return self->End();
      self->open = true;
      self->ReadDown();
      self->ReadUp();
    });
  }

  // Asks for the next message only once the write upstream has finished, so a slow service slows
  // the app down instead of filling memory.
  void ReadDown() {
    down.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // The app closed cleanly. With ended set first, ReadUp's pending read returns quietly when
      // the upstream side closes.
      if (ec == websocket::error::closed) {
        self->ended = true;
        self->up->AsyncClose("closed by the client", [] {});
        return;
      }
      if (ec) return self->End();
      // Copied out because the buffer is cleared for the next message while the write upstream may
      // still be running.
      auto data =
          std::make_shared<const std::string>(beast::buffers_to_string(self->buffer.data()));
      self->buffer.clear();
      self->up->AsyncWrite(data, self->down.got_binary(), [self](const WebSocketResult& r) {
        self->Post([self, ok = r.ok()] {
          if (!ok) return self->End();
          self->ReadDown();
        });
      });
    });
  }

  void ReadUp() {
    up->AsyncRead(std::chrono::milliseconds(0), [self = shared_from_this()](
                                                    const WebSocketResult& r, WebSocketMessage m) {
      // Shared because std::function needs a copyable callable and asio::buffer owns nothing: the
      // write handler's copy of m keeps the bytes alive until they are sent.
      self->Post([self, r, m = std::make_shared<WebSocketMessage>(std::move(m))] {
        if (self->ended) return;
        if (!r.ok()) {
          // A clean close by the service reaches the app as a normal close frame; other failures
          // drop both sockets.
          if (r.kind == WebSocketResult::Kind::kClosed) {
            self->ended = true;
            self->down.async_close(websocket::close_code::normal,
                                   [self](beast::error_code) { self->End(); });
            return;
          }
          return self->End();
        }
        self->down.binary(m->binary);
        self->down.async_write(asio::buffer(m->data), [self, m](beast::error_code ec, std::size_t) {
          if (ec) return self->End();
          self->ReadUp();
        });
      });
    });
  }

  // The session the app opened it with ended: the service's side goes at once, the app is told
  // why with a close frame.
  void EndForSession() {
    if (ended) return;
    ended = true;
    if (up) up->Abort();
    // Before the upgrade is accepted there is no WebSocket to carry a close frame, so the socket
    // is simply closed.
    if (!open) return End();
    down.async_close(websocket::close_reason(websocket::close_code::policy_error,
                                             "The session ended; sign in again."),
                     [self = shared_from_this()](beast::error_code) { self->End(); });
  }

  // Ends both sides at once.
  void End() {
    ended = true;
    // End may run more than once, as when both loops fail; errors from a socket already closed
    // land in ec and are ignored.
    beast::error_code ec;
    beast::get_lowest_layer(down).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(down).socket().close(ec);
    if (up) up->Abort();
  }
};

AsrProxy::AsrProxy(std::string upstream_url, std::string key, AccountStore& store)
    : upstream_url_(std::move(upstream_url)), key_(std::move(key)), store_(store) {}

AsrProxy::~AsrProxy() { CloseAll(); }

void AsrProxy::Accept(UpgradeRequest request) {
  // The socket joins the WebSocket I/O thread, where the upstream side runs too.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // assign needs the protocol family of the descriptor; IPv4 is taken when getsockname fails.
  bool v6 = ::getsockname(request.socket_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            addr.ss_family == AF_INET6;
  // The strand is the socket's executor, so completion handlers of the app's side run on it
  // without further wrapping.
  tcp::socket socket(asio::make_strand(WebSocketIo()));
  beast::error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), request.socket_fd, ec);
  // Until assign succeeds the descriptor is still Accept's to close; afterwards the socket closes
  // it.
  if (ec) {
    ::close(request.socket_fd);
    return;
  }
  auto bridge = std::make_shared<Bridge>(std::move(socket));
  // The upgrade request was already read from the socket, so it is rebuilt here for async_accept,
  // which then takes the handshake from head.
  bridge->head.method_string(request.method);
  bridge->head.target(request.target);
  bridge->head.version(11);
  std::string inspection;
  for (const auto& [name, value] : request.headers) {
    bridge->head.insert(name, value);
    if (beast::iequals(name, kInspectionHeader)) inspection = value;
  }
  // Everything the other threads read of the bridge is set before it is listed.
  SessionCheck check = CheckSession(store_, request.authorization);
  bridge->user_id = check.caller.user_id;
  bridge->session = check.caller.session;
  // Stays null when the upgrade will be refused, hence the tests of up in End and EndForSession.
  if (check.ok() && Configured()) bridge->up = WebSocketClient::Create();
  {
    std::lock_guard lock(mutex_);
    // CloseAll sets closing_ and takes the list under the same lock, so a bridge is either in that
    // list or stopped here.
    if (closing_) {
      bridge->Post([bridge] { bridge->End(); });
      return;
    }
    // Finished bridges leave expired entries behind; sweeping them here keeps the list from
    // growing with every past connection.
    std::erase_if(bridges_, [](const std::weak_ptr<Bridge>& w) { return w.expired(); });
    bridges_.push_back(bridge);
  }
  if (!check.ok()) {
    bridge->Post([bridge, status = check.status, error = std::string(check.error)] {
      bridge->Refuse(status, error);
    });
    return;
  }
  if (!Configured()) {
    bridge->Post([bridge] { bridge->Refuse(503, kNotConfigured); });
    return;
  }
  WebSocketClient::Headers headers;
  if (!key_.empty()) headers.emplace_back("Authorization", "Bearer " + key_);
  if (!inspection.empty()) headers.emplace_back(kInspectionHeader, inspection);
  // Connects while the app's upgrade is still unanswered, so that a failure can go back as a plain
  // HTTP 502.
  bridge->up->AsyncConnect(upstream_url_, std::move(headers), [bridge](const WebSocketResult& r) {
    bridge->Post([bridge, r] {
      if (!r.ok()) {
        std::string why = r.kind == WebSocketResult::Kind::kRejected
                              ? "it answered HTTP " + std::to_string(r.status)
                              : r.message;
        return bridge->Refuse(502, "The speech-to-text service could not be reached: " + why);
      }
      bridge->Open();
    });
  });
}

void AsrProxy::EndSessions(const std::string& user_id, const std::string& session) {
  std::vector<std::shared_ptr<Bridge>> ending;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : bridges_)
      if (auto b = w.lock();
          b && b->user_id == user_id && (session.empty() || b->session == session))
        ending.push_back(std::move(b));
  }
  for (auto& b : ending) b->Post([b] { b->EndForSession(); });
}

// Queued handlers capture the bridge and not the proxy, so they may still run after the destructor
// has returned.
void AsrProxy::CloseAll() {
  std::vector<std::shared_ptr<Bridge>> open;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& w : bridges_)
      if (auto b = w.lock()) open.push_back(std::move(b));
    bridges_.clear();
  }
  for (auto& b : open) b->Post([b] { b->End(); });
}

}  // namespace engram::server
