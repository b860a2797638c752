#pragma once
// Something for the page to say unasked: the greeting line that quotes one of the user's
// records, and the proactive message that the AI writes about a record now and then (at most
// once every three minutes, never while the user is chatting).

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "util/instant.h"
#include "web/api_router.h"

namespace engram {

class ApiContext;

class GreetingRoutes {
 public:
  // ai_timeout bounds the AI call of one proactive message.
  GreetingRoutes(const ApiContext& context, std::chrono::milliseconds ai_timeout)
      : context_(context), ai_timeout_(ai_timeout) {}

  HttpResponse Greeting(const ApiCall& call) const;
  HttpResponse ProactiveAsync(const ApiCall& call) const;

 private:
  const ApiContext& context_;
  std::chrono::milliseconds ai_timeout_;
  mutable std::mutex mutex_;  // the last message's time and record
  mutable Instant last_proactive_ = ZeroInstant();
  mutable std::optional<std::string> last_proactive_record_;
};

}  // namespace engram
