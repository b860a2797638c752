#pragma once
// The computer-use sidecar: a separate local program with an HTTP interface of its own that
// the API starts when allowed, health-checks, runs tasks on and passes some page requests to,
// and the AI relay through which the sidecar reaches the AI service without ever holding the
// user's session token or the page's local token.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_fwd.h"
#include "web/api_router.h"

namespace engram {

class ApiContext;
class AppConfig;

// Time limits of the sidecar and its relay; the defaults are the real values.
struct KadrixTimes {
  std::chrono::milliseconds exchange_timeout = std::chrono::seconds(20);
  // Each health check; a sidecar that accepts and never answers holds nobody for long.
  std::chrono::milliseconds health_timeout = std::chrono::seconds(2);
  // A start waits for health: this many attempts, each after this pause.
  int health_attempts = 30;
  std::chrono::milliseconds health_interval = std::chrono::milliseconds(500);
  std::chrono::milliseconds relay_timeout = std::chrono::seconds(300);
};

class SidecarRoutes {
 public:
  SidecarRoutes(const ApiContext& context, KadrixTimes times);
  ~SidecarRoutes();
  SidecarRoutes(const SidecarRoutes&) = delete;
  SidecarRoutes& operator=(const SidecarRoutes&) = delete;

  // The health route: never starts the sidecar.
  HttpResponse HealthAsync(const ApiCall& call) const;
  // The run route: makes sure a sidecar answers, then posts the page's task with the
  // settings' provider and model filled in.
  HttpResponse RunAsync(const ApiCall& call) const;
  // The sidecar's one action.
  HttpResponse ActionAsync(const ApiCall& call) const;
  // Its run status pages: the path after LocalApi::kKadrixRoutePrefix is what the sidecar serves.
  HttpResponse StatusAsync(const ApiCall& call) const;

  // One exchange with the sidecar at the settings' endpoint (its status and body come back
  // as they are; 400 when it is off or the endpoint is not on this machine, 502 when the
  // exchange fails). body may be null; timeout defaults to the exchange time-out.
  HttpResponse ProxyAsync(const std::string& method, const std::string& path, const Json* body,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // True when a sidecar answers, or when there is nothing to start (off, or no automatic
  // start). Otherwise starts one (one start at a time) and waits for its health; a sidecar
  // that never gets healthy is killed with its children. Throws std::system_error when the
  // program cannot be launched.
  bool EnsureAsync() const;
  // A sidecar program shipped beside the executable, or nothing (Engram ships none).
  static std::optional<std::string> FindBundled();
  // Kills the sidecar this object started, with its children, and ends a start's wait; the
  // destructor kills it too.
  void Stop() const;

  // The relay, outside the API and its gate: a loopback Host and the relay token, then the
  // request goes to the AI proxy with the session token and its answer comes back byte for
  // byte.
  HttpResponse AiRelayAsync(const HttpRequest& request) const;
  // The relay's own checks from the request head: a loopback Host with our port, then the
  // relay token. Nothing when the request passes.
  std::optional<HttpResponse> RelayGate(const HttpRequest& request) const;
  // The relay's bearer token, made once per object; never the local token.
  const std::string& RelayToken() const;

 private:
  enum class Start { kReady, kNotInstalled, kNotHealthy };
  Start EnsureCore() const;

  const ApiContext& context_;
  // The sidecar this object started, the relay token and the limits.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace engram
