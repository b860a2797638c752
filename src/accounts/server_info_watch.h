#pragma once
// Keeps the AI client told what the account server offers (GET /api/server/info: whether its AI
// and speech-to-text proxies have a service behind them), so that the app uses its rules, and
// says so, instead of sending every capture to a proxy that can only refuse. It asks when told
// to (start-up, a sign-in, saved settings) and, while the server's AI proxy is the one in use
// and it offers no AI, again every recheck interval: an AI turned on at the server is used
// within that time, without a restart.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "util/timers.h"

namespace engram {

class AiService;

struct ServerInfoWatchOptions {
  std::chrono::milliseconds recheck{30000};
};

class ServerInfoWatch : public std::enable_shared_from_this<ServerInfoWatch> {
 public:
  using Options = ServerInfoWatchOptions;

  // ai_usable runs (on a pool thread) after a check that left the AI usable where it was not.
  static std::shared_ptr<ServerInfoWatch> Create(std::shared_ptr<AiService> ai,
                                                 std::function<void()> ai_usable,
                                                 Options options = {});
  ~ServerInfoWatch();
  ServerInfoWatch(const ServerInfoWatch&) = delete;
  ServerInfoWatch& operator=(const ServerInfoWatch&) = delete;

  // Checks on the pool and returns at once; a check still waiting to start covers this one.
  void CheckSoon();
  // Asks the account server (AuthService::ServerBase) now, blocking for at most the account
  // server's request time-out. An answer sets the AI client's offers (what it leaves out stays
  // unknown); no server forgets them; a server that cannot be reached changes nothing.
  void CheckNow();
  // Cancels the recheck; nothing starts afterwards.
  void Stop();

 private:
  ServerInfoWatch(std::shared_ptr<AiService> ai, std::function<void()> ai_usable, Options options);
  void ScheduleRecheck();

  std::shared_ptr<AiService> ai_;
  std::function<void()> ai_usable_;
  Options options_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> unreachable_{false};  // the last check could not reach the server
  std::mutex mutex_;                      // guards the three below
  bool stopped_ = false;
  bool recheck_armed_ = false;
  TimerHandle recheck_;
};

}  // namespace engram
