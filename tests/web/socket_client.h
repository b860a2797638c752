#pragma once
// A raw TCP client for server tests: what goes over the wire is exactly what the test wrote.

#include <chrono>
#include <string>
#include <string_view>

namespace engram::testing {

class SocketClient {
 public:
  // Connects to 127.0.0.1:port; throws when that fails.
  explicit SocketClient(int port);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  void Send(std::string_view bytes);
  // Ends our side of the stream.
  void ShutdownWrite();
  // Everything the server sends until it closes, or until the time is up.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();

 private:
  int fd_ = -1;
};

// Sends request and returns the whole answer.
std::string Exchange(int port, std::string_view request);

}  // namespace engram::testing
