/*
 * Runs an HTTP proxy whose connection threads each sit in Serve: read a request, let Decide choose
 * an action, Forward it upstream, record the exchange, then send the answer whole, late, partly or
 * not at all. The queue, the weights, the random generator, the prefix and the records are shared
 * by all threads and the public methods under one mutex, which is not held during network calls.
 * Shutdown first sets stopping and wakes delayed answers, then stops the connections.
 */
#include "fault_proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "connection_threads.h"

namespace engram::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Beast's parsers have much lower default limits (1 MB for a request body, 8 MB for a response
// body), so both parsers are raised to these; otherwise a large transfer would fail in the proxy
// itself and look like a fault nobody chose.
constexpr std::uint64_t kBodyLimit = 512ull * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

}  // namespace

const char* FaultActionName(FaultAction action) {
  switch (action) {
    case FaultAction::kPass:
      return "pass";
    case FaultAction::kDrop:
      return "drop";
    case FaultAction::kRepeat:
      return "repeat";
    case FaultAction::kDelay:
      return "delay";
    case FaultAction::kCut:
      return "cut";
  }
  return "?";
}

// Each client connection gets a thread that reads a request, forwards it on its own upstream
// connection, and answers according to the chosen action.
struct FaultProxy::Impl {
  Impl(std::string host, int port, std::chrono::milliseconds delay)
      : target_host(std::move(host)), target_port(port), delay(delay) {}

  const std::string target_host;
  const int target_port;
  const std::chrono::milliseconds delay;

  // Nothing has to run this context: resolve, connect, read and write on the upstream sockets are
  // the blocking forms.
  asio::io_context io;  // for the upstream sockets

  // Guards the fields from stopping to exchanges. It is mutable so that the const readers
  // Exchanges and Count can lock it.
  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::deque<FaultAction> queue;
  FaultMix mix;
  std::mt19937_64 rng{1};
  std::string faulted_prefix;
  bool keep_bodies = false;
  std::vector<ProxiedExchange> exchanges;

  // Last: its threads use everything above.
  ConnectionThreads connections{[this](tcp::socket& client) { Serve(client); }};

  // The prefix test comes before the queue, so an exchange outside the prefix passes without using
  // up a scripted action. It is a plain text comparison: "/api" also matches "/apix", and an empty
  // prefix matches every target.
  FaultAction Decide(const std::string& target) {
    std::lock_guard lock(mutex);
    if (target.compare(0, faulted_prefix.size(), faulted_prefix) != 0) return FaultAction::kPass;
    if (!queue.empty()) {
      FaultAction a = queue.front();
      queue.pop_front();
      return a;
    }
    unsigned total = mix.pass + mix.drop + mix.repeat + mix.delay + mix.cut;
    // With a total of 0 the upper bound total - 1 below would wrap round to the largest unsigned
    // value.
    if (total == 0) return FaultAction::kPass;
    // The pick walks through the weights laid end to end. With pass 6, drop 2, delay 1, cut 1 the
    // total is 10; a pick of 7 is not below 6, becomes 1, and is below 2, so the action is kDrop.
    // A weight of 0 can't be chosen. The same seed gives the same picks in the order of the calls,
    // which between parallel connections depends on the threads.
    unsigned pick = std::uniform_int_distribution<unsigned>(0, total - 1)(rng);
    for (auto [weight, action] : {std::pair{mix.pass, FaultAction::kPass},
                                  {mix.drop, FaultAction::kDrop},
                                  {mix.repeat, FaultAction::kRepeat},
                                  {mix.delay, FaultAction::kDelay},
                                  {mix.cut, FaultAction::kCut}}) {
      if (pick < weight) return action;
      pick -= weight;
    }
    return FaultAction::kPass;
  }

  // Waits d or until shutdown; false when shutting down.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so a call made after shutdown began returns false
    // at once.
    return !stopped.wait_for(lock, d, [this] { return stopping; });
  }

  void Close(tcp::socket& socket) { connections.Close(socket); }

  // The upstream side of one client connection: kept alive between exchanges like a browser's
  // connection to a proxy would be.
  struct Upstream {
    explicit Upstream(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    bool reused = false;
  };

  // Leaves the socket ready for a first exchange, or returns false when the name does not resolve,
  // no endpoint accepts, or Track refuses the socket.
  bool Connect(Upstream& up) {
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(target_host, std::to_string(target_port), ec);
    if (ec) return false;
    asio::connect(up.socket, endpoints, ec);
    if (ec || !connections.Track(up.socket)) return false;
    // Bytes left from the previous connection would otherwise be parsed as the start of the new
    // server answer.
    up.buffer.clear();
    up.reused = false;
    return true;
  }

  // Sends the request and reads the whole answer. A kept-alive connection that the server
  // closed before answering a byte is replaced once, as an HTTP client would do.
  std::optional<Response> Forward(Upstream& up, const Request& req) {
    // Example: a reused connection turns out to be closed, so attempt 0 fails with no answer byte
    // and closes the socket; attempt 1 then connects anew, which sets reused to false, so a second
    // failure gives up.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!up.socket.is_open() && !Connect(up)) return std::nullopt;
      boost::system::error_code ec;
      http::write(up.socket, req, ec);
      http::response_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(kHeaderLimit);
      if (!ec) http::read(up.socket, up.buffer, parser, ec);
      if (!ec) {
        Response res = parser.release();
        if (res.keep_alive()) {
          up.reused = true;
        } else {
          // The server won't take another request on this connection, so the next Forward has to
          // open a new one.
          Close(up.socket);
        }
        return res;
      }
      // Once part of an answer came, or on a new connection, the failure is reported instead of
      // the request being sent again.
      bool retry = up.reused && !parser.got_some();
      Close(up.socket);
      if (!retry) return std::nullopt;
    }
    return std::nullopt;
  }

  void Serve(tcp::socket& client) {
    Upstream up(io);
    // Lives as long as the connection, because a read may take in bytes of the next request, which
    // the next parser must find here.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(kHeaderLimit);
      http::read(client, buffer, parser, ec);
      if (ec) break;
      Request req = parser.release();

      ProxiedExchange rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      const FaultAction action = Decide(rec.target);
      rec.action = action;
      std::optional<Response> answer;
      // For kRepeat the second answer replaces the first. If the second attempt fails, answer is
      // empty and the client gets nothing, while the record keeps forwarded = 1 and the status of
      // the first.
      for (int i = 0; i < (action == FaultAction::kRepeat ? 2 : 1); ++i) {
        answer = Forward(up, req);
        if (!answer) break;
        ++rec.forwarded;
        rec.upstream_status = answer->result_int();
      }
      rec.request_bytes = req.body().size();
      if (answer) rec.response_bytes = answer->body().size();
      {
        // Recorded before a byte goes to the client, so a test that has its answer already finds
        // the exchange in Exchanges().
        std::lock_guard lock(mutex);
        if (keep_bodies) {
          rec.request_body = req.body();
          if (answer) rec.response_body = answer->body();
        }
        exchanges.push_back(std::move(rec));
      }
      // An unreachable server looks to the client just like kDrop: the connection closes with no
      // answer. The record tells them apart by forwarded and upstream_status.
      if (!answer || action == FaultAction::kDrop) break;
      if (action == FaultAction::kDelay && !Wait(delay)) break;
      if (action == FaultAction::kCut) {
        std::ostringstream out;
        out << *answer;
        std::string bytes = out.str();
        // The head's length is what remains of the serialized answer without the body. With 220
        // bytes in all and a body of 100, head is 120 and cut is 120 + 50 = 170.
        std::size_t head = bytes.size() - answer->body().size();
        // Without a body, half the head is the only way to leave the answer unfinished.
        std::size_t cut = answer->body().empty() ? head / 2 : head + answer->body().size() / 2;
        asio::write(client, asio::buffer(bytes.data(), cut), ec);
        break;
      }
      http::write(client, *answer, ec);
      // Either side can end the connection; the answer's keep-alive is the upstream server's own
      // wish, passed on to the client.
      if (ec || !answer->keep_alive() || !req.keep_alive()) break;
    }
    Close(up.socket);
    Close(client);
  }
};

FaultProxy::FaultProxy(std::string target_host, int target_port, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>(std::move(target_host), target_port, delay)) {}

namespace {

std::pair<std::string, int> SplitBaseUrl(const std::string& url) {
  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("FaultProxy: no port in " + url);
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

}  // namespace

FaultProxy::FaultProxy(const std::string& target_base_url, std::chrono::milliseconds delay)
    : FaultProxy(SplitBaseUrl(target_base_url).first, SplitBaseUrl(target_base_url).second, delay) {
}

FaultProxy::~FaultProxy() {
  {
    // Set under the mutex so that a thread between testing stopping and falling asleep in Wait
    // can't miss the wake-up.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->connections.Stop();
}

std::string FaultProxy::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

int FaultProxy::Port() const { return impl_->connections.Port(); }

void FaultProxy::Enqueue(FaultAction action) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(action);
}

// Restarts the random sequence even for the same seed. Queued actions stay and are still used
// first.
void FaultProxy::SetRandomPlan(std::uint64_t seed, FaultMix mix) {
  std::lock_guard lock(impl_->mutex);
  impl_->rng.seed(seed);
  impl_->mix = mix;
}

void FaultProxy::PassAll() {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.clear();
  // A default FaultMix has pass = 1 and the rest 0, so each pick is kPass. The faulted prefix is
  // kept.
  impl_->mix = FaultMix{};
}

void FaultProxy::SetFaultedPathPrefix(std::string prefix) {
  std::lock_guard lock(impl_->mutex);
  impl_->faulted_prefix = std::move(prefix);
}

// The flag is read when an exchange is recorded, so a request already being forwarded follows the
// new setting.
void FaultProxy::SetKeepBodies(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_bodies = keep;
}

std::vector<ProxiedExchange> FaultProxy::Exchanges() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exchanges;
}

// Counts the action chosen, whether or not the server answered; exchanges outside the prefix count
// as kPass.
std::size_t FaultProxy::Count(FaultAction action) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& e : impl_->exchanges) n += e.action == action;
  return n;
}

}  // namespace engram::testing
