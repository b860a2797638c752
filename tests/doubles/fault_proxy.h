#pragma once
// A TCP proxy on 127.0.0.1 (port chosen by the system) in front of a real HTTP/1.1 server,
// which spoils chosen exchanges the way a bad network does. Every exchange is first forwarded
// whole, so the server has applied the request whatever the client later sees:
//   kPass    the server's answer goes back unchanged;
//   kDrop    the answer is read from the server, then the client's connection is closed
//            without a byte of it;
//   kRepeat  the request reaches the server twice; the client gets the second answer;
//   kDelay   the answer goes back after the proxy's delay;
//   kCut     the head and half of the body go back (the full Content-Length announced), then
//            the connection is closed.
// The action of each exchange comes from a scripted queue while it holds any, then from a
// seeded random plan (default: always kPass). Exchanges whose path does not start with the
// faulted prefix always pass. Each client connection gets its own upstream connection and
// thread; every exchange is recorded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace engram::testing {

enum class FaultAction { kPass, kDrop, kRepeat, kDelay, kCut };

const char* FaultActionName(FaultAction action);

// Relative weights of the actions in a random plan; all zero means always pass.
struct FaultMix {
  unsigned pass = 1;
  unsigned drop = 0;
  unsigned repeat = 0;
  unsigned delay = 0;
  unsigned cut = 0;
};

struct ProxiedExchange {
  std::string method;
  std::string target;
  FaultAction action = FaultAction::kPass;
  // How often the request reached the server (2 for kRepeat), and the status of the last
  // answer the server gave; 0 when the server could not be reached or did not answer.
  int forwarded = 0;
  int upstream_status = 0;
  std::size_t request_bytes = 0;   // of the request body
  std::size_t response_bytes = 0;  // of the last answer's body
  // The bodies themselves, only while the proxy keeps them (SetKeepBodies).
  std::string request_body;
  std::string response_body;
};

class FaultProxy {
 public:
  FaultProxy(std::string target_host, int target_port,
             std::chrono::milliseconds delay = std::chrono::milliseconds(150));
  // In front of an "http://HOST:PORT" address.
  explicit FaultProxy(const std::string& target_base_url,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(150));
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string BaseUrl() const;  // "http://127.0.0.1:PORT"
  int Port() const;

  // Scripted actions, used in order, one per faulted exchange, before the random plan.
  void Enqueue(FaultAction action);
  void SetRandomPlan(std::uint64_t seed, FaultMix mix);
  // Empties the queue and passes every later exchange.
  void PassAll();
  // Only exchanges whose path starts with this are faulted ("" = all, the default).
  void SetFaultedPathPrefix(std::string prefix);
  // Records the request and answer bodies of later exchanges (off by default).
  void SetKeepBodies(bool keep);

  std::vector<ProxiedExchange> Exchanges() const;
  std::size_t Count(FaultAction action) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engram::testing
