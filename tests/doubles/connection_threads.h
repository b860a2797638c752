#pragma once
// The listening side of a test double: a socket on 127.0.0.1 (port chosen by the system) whose
// every connection is served on a thread of its own. Stop ends it from any thread: blocked
// threads wake because every tracked descriptor is shut down, then all of them are joined.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace engram::testing {

class ConnectionThreads {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Serves one accepted connection, which is tracked already; it ends by calling Close.
  using Serve = std::function<void(Socket&)>;

  explicit ConnectionThreads(Serve serve);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  std::size_t Accepted() const;
  // Tracks another socket of a connection (an upstream one), so that Stop wakes a thread
  // blocked on it; once stopping, closes it instead and answers false.
  bool Track(Socket& socket);
  // Stops tracking the socket, shuts it down and closes it; nothing when it is closed.
  void Close(Socket& socket);
  // Accepts nothing more, wakes and joins every thread. Idempotent.
  void Stop();

 private:
  void AcceptLoop();

  Serve serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::size_t accepted_ = 0;

  std::thread accept_thread_;
  std::list<std::thread> connection_threads_;
};

}  // namespace engram::testing
