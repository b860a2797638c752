/*
 * Serves loopback TCP connections with blocking calls, one thread accepting and one more for each
 * connection. Stop wakes blocked threads by shutting their sockets down, then joins them. A mutex
 * guards the stop flag, open descriptors and accepted count.
 */
#include "connection_threads.h"

#include <sys/socket.h>

#include <memory>

namespace engram::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ConnectionThreads::ConnectionThreads(Serve serve) : serve_(std::move(serve)) {
  // Port 0 lets the system choose a free port, which is known only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ConnectionThreads::~ConnectionThreads() { Stop(); }

void ConnectionThreads::AcceptLoop() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // Locking before the check means a connection accepted during Stop gets no thread.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (ec) continue;
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    open_fds_.insert(shared->native_handle());
    ++accepted_;
    connection_threads_.emplace_back([this, shared] { serve_(*shared); });
  }
}

std::size_t ConnectionThreads::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// Registers a further socket so that Stop can wake its user too.
bool ConnectionThreads::Track(Socket& socket) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return false;
  }
  open_fds_.insert(socket.native_handle());
  return true;
}

void ConnectionThreads::Close(Socket& socket) {
  if (!socket.is_open()) return;
  std::lock_guard lock(mutex_);
  // Removed before closing, since the system may reuse the number.
  open_fds_.erase(socket.native_handle());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void ConnectionThreads::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, which AcceptLoop needs to finish.
  accept_thread_.join();
  // No new connection threads start once stopping is set.
  for (auto& t : connection_threads_) t.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace engram::testing
