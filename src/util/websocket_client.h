#pragma once
// A WebSocket client (ws:// and wss://) on Boost.Beast. Every connection lives on one shared
// Asio I/O context and parks no thread: each step (resolve, TCP connect, TLS handshake,
// upgrade, every read, every write, the close) runs with a deadline of its own, and wss://
// verifies the peer against the system's trust store (plus an optional extra CA file), sends
// SNI and checks the host name. One read and one write may be in flight at the same time;
// writes are queued and go out in the order given.
//
// Two forms of every operation: the asynchronous one takes a completion handler, which runs on
// the I/O thread (it must not block on another WebSocket operation); the blocking one waits for
// the asynchronous one on the calling thread, and a cancelled token aborts the connection and
// throws OperationCancelled.
//
// Failures of the blocking forms: WebSocketHandshakeRejected (the server answered the upgrade
// with another status), WebSocketClosed (a close frame arrived), HttpError for everything else
// (no connection, TLS refused, a deadline passed: TimedOut() true, a broken stream).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/cancellation.h"
#include "util/http_client.h"

namespace boost::asio {
class io_context;
}

namespace engram {

// The I/O context (one thread, for the life of the process) that every WebSocket client runs
// on. A server side that bridges to a client may run its own sockets there too.
boost::asio::io_context& WebSocketIo();

// The server refused the upgrade: its HTTP status and body.
class WebSocketHandshakeRejected : public HttpError {
 public:
  WebSocketHandshakeRejected(int status, std::string body);
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// The peer closed the connection with a close frame.
class WebSocketClosed : public HttpError {
 public:
  WebSocketClosed(int code, const std::string& reason);
  int Code() const { return code_; }

 private:
  int code_;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

// The outcome of an asynchronous operation: ok, or what went wrong.
struct WebSocketResult {
  enum class Kind { kOk, kCancelled, kTimedOut, kRejected, kClosed, kFailed };
  Kind kind = Kind::kOk;
  std::string message;  // for the log and the exception
  int status = 0;       // kRejected: the HTTP status; kClosed: the close code
  std::string body;     // kRejected: the response body
  bool ok() const { return kind == Kind::kOk; }
  // Throws the exception that the blocking forms throw for this result (nothing for kOk).
  void ThrowIfFailed() const;
};

class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{15'000};  // resolve + TCP + TLS + upgrade
    std::chrono::milliseconds write_timeout{30'000};    // one message
    std::chrono::milliseconds close_timeout{2'000};     // the closing handshake
    // A ping after this much silence; the connection fails when the peer stays silent for
    // twice as long (pongs count).
    std::chrono::seconds keep_alive{30};
    std::size_t max_message_bytes = 64 * 1024 * 1024;
    std::string extra_ca_file;  // PEM certificates trusted besides the system store
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Done = std::function<void(const WebSocketResult&)>;
  using Received = std::function<void(const WebSocketResult&, WebSocketMessage)>;

  static std::shared_ptr<WebSocketClient> Create(Options options);
  static std::shared_ptr<WebSocketClient> Create() { return Create(Options{}); }
  virtual ~WebSocketClient() = default;

  // url: ws://host[:port]/path or wss://...; headers go on the upgrade request.
  virtual void AsyncConnect(const std::string& url, Headers headers, Done done) = 0;
  // The bytes are shared, not copied, until the write is done.
  virtual void AsyncWrite(std::shared_ptr<const std::string> data, bool binary, Done done) = 0;
  void AsyncWrite(std::string data, bool binary, Done done) {
    AsyncWrite(std::make_shared<const std::string>(std::move(data)), binary, std::move(done));
  }
  // Reads one whole message (all its frames); no deadline when deadline is zero.
  virtual void AsyncRead(std::chrono::milliseconds deadline, Received done) = 0;
  // Sends a close frame (code 1000) and waits for the peer's, at most close_timeout; then the
  // socket is shut. Only an open connection sends one; done always runs.
  virtual void AsyncClose(const std::string& reason, std::function<void()> done) = 0;
  // Ends the connection at once; pending operations complete as cancelled. Any thread.
  virtual void Abort() = 0;
  // The upgrade succeeded and no close frame was sent or received yet.
  virtual bool IsOpen() const = 0;

  // Blocking forms.
  void Connect(const std::string& url, Headers headers, const CancellationToken& token);
  void Write(std::string data, bool binary, const CancellationToken& token);
  WebSocketMessage Read(std::chrono::milliseconds deadline, const CancellationToken& token);
  // Bounded by close_timeout; never throws.
  void Close(const std::string& reason);

 protected:
  WebSocketClient() = default;
};

}  // namespace engram
