/*
 * Serves HTTP requests on one thread per connection: Serve parses a request, records it, gets a
 * reply from NextReply and writes it in one of three ways. Replies with filler, and cut, stalled
 * or paced ones, are written by hand and end the connection; ordinary ones go through Beast and
 * can keep it alive. The queue, handler and records are shared with the test's thread under one
 * mutex, and one condition variable signals both new requests and shutdown.
 */
#include "http_double.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "connection_threads.h"

namespace engram::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

ScriptedReply NotFound(const RecordedRequest&) {
  ScriptedReply r;
  r.status = 404;
  r.body = R"({"error":"not found"})";
  return r;
}

std::string ReasonFor(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.empty() ? std::string("Status") : std::string(reason);
}

}  // namespace

// Each connection gets its own thread that serves requests until the peer closes or the
// double shuts down.
struct HttpDouble::Impl {
  mutable std::mutex mutex;
  // Waited on by WaitForRequests and by Wait, each with its own predicate, hence notify_all
  // wherever it is signalled.
  mutable std::condition_variable changed;
  bool stopping = false;
  Handler handler = NotFound;
  std::deque<ScriptedReply> queue;
  std::vector<RecordedRequest> requests;

  // Last: its threads use everything above.
  ConnectionThreads connections{[this](tcp::socket& socket) { Serve(socket); }};

  ScriptedReply NextReply(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        ScriptedReply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      // The handler is copied and called without the lock, so it may itself call Requests or
      // Enqueue without deadlock, and a slow one doesn't hold up other connections. It can run on
      // several connection threads at once, so state it shares needs its own guard.
      h = handler;
    }
    return h(req);
  }

  // Waits d or until shutdown; false when shutting down.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, d, [this] { return stopping; });
  }

  void Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      parser.header_limit(1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& msg = parser.get();

      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& field : msg) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a header name comes more than once, the last value is kept.
        rec.headers[name] = std::string(field.value());
      }
      rec.body = msg.body();
      bool keep_alive = msg.keep_alive();
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply is chosen: a handler sees its own request in Requests(), and
        // WaitForRequests returns even while the reply is still delayed.
        requests.push_back(rec);
      }
      changed.notify_all();

      ScriptedReply reply = NextReply(rec);
      // The delay comes first, so a reply can also drop the connection after a wait.
      if (reply.delay.count() > 0 && !Wait(reply.delay)) break;
      if (reply.close_without_reply) break;

      // Tested before the other special forms, so a reply with filler ignores truncate_body,
      // stall_body and body_piece_bytes.
      if (reply.filler_bytes > 0) {
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonFor(reply.status) + "\r\n";
        head += "Content-Type: " + reply.content_type + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        // Without a length the client can only take the close of the connection as the end of the
        // body.
        if (!reply.filler_unannounced)
          head +=
              "Content-Length: " + std::to_string(reply.body.size() + reply.filler_bytes) + "\r\n";
        head += "Connection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head + reply.body), ec);
        const std::string piece(1 << 20, 'x');
        // One piece of 1 MiB is sent again and again: 2,500,000 filler bytes go as 1,048,576,
        // 1,048,576 and 402,848. A client that closes early makes a write fail, which ends the
        // loop.
        for (std::uint64_t left = reply.filler_bytes; !ec && left > 0;) {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
          asio::write(socket, asio::buffer(piece.data(), n), ec);
          left -= n;
        }
        break;
      }
      if (reply.truncate_body || reply.stall_body || reply.body_piece_bytes > 0) {
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonFor(reply.status) + "\r\n";
        head += "Content-Type: " + reply.content_type + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) +
                "\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head), ec);
        if (reply.truncate_body || reply.stall_body) {
          // The head announced the full size; of a 9-byte body, 4 bytes go.
          asio::write(socket, asio::buffer(reply.body.substr(0, reply.body.size() / 2)), ec);
          // Only shutdown is expected to end this wait; the connection is over either way, so the
          // result doesn't matter.
          if (reply.stall_body) Wait(std::chrono::hours(1));
          break;
        }
        // body_piece_bytes is above 0 here, since the other two cases have left, so the loop
        // advances. A body of 10 in pieces of 4 goes as 4, 4 and 2 bytes, with a pause before the
        // second and third.
        for (std::size_t at = 0; !ec && at < reply.body.size(); at += reply.body_piece_bytes) {
          if (at > 0 && !Wait(reply.body_pace)) break;
          asio::write(socket, asio::buffer(reply.body.substr(at, reply.body_piece_bytes)), ec);
        }
        break;
      }

      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      res.reason(ReasonFor(reply.status));
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      // insert adds a field beside others of the same name, so a reply can carry several
      // Set-Cookie headers.
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(keep_alive);
      // Derives Content-Length from the body, so it must follow the body's assignment.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !keep_alive) break;
    }
    connections.Close(socket);
  }
};

HttpDouble::HttpDouble() : impl_(std::make_unique<Impl>()) {}

HttpDouble::~HttpDouble() {
  {
    std::lock_guard lock(impl_->mutex);
    // Must precede Stop: it lets threads in a delayed, paced or stalled reply leave Wait instead
    // of sleeping on.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->connections.Stop();
}

void HttpDouble::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Calling an empty std::function would throw on the connection's thread, so an empty handler
  // restores the 404 answer.
  impl_->handler = handler ? std::move(handler) : Handler(NotFound);
}

// The queue is shared by all connections: whichever request asks first takes the front reply.
void HttpDouble::Enqueue(ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

std::string HttpDouble::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

int HttpDouble::Port() const { return impl_->connections.Port(); }

std::vector<RecordedRequest> HttpDouble::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpDouble::ConnectionCount() const { return impl_->connections.Accepted(); }

std::size_t HttpDouble::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// WaitForRequests counts from zero again after this; queued replies and the handler stay.
void HttpDouble::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

bool HttpDouble::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts all requests held, not just new ones, so it returns true at once when n are already
  // recorded.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace engram::testing
