/*
 * Asks the account server what it offers and hands the answer to the AI client. CheckSoon queues a
 * check on the shared pool, CheckNow makes the blocking request and stores the result, and
 * ScheduleRecheck arms a timer that leads back to CheckSoon. The pool and timer callbacks hold
 * weak pointers, so a pending one does not keep the watch alive.
 */
#include "accounts/server_info_watch.h"

#include "accounts/account_server_client.h"
#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "util/executor.h"
#include "util/json.h"
#include "util/log.h"

namespace engram {
namespace {

namespace as = account_server;

// A boolean member; nothing when absent or of another kind (a server that does not say).
std::optional<bool> Flag(const Json& root, std::string_view key) {
  const Json* m = Member(root, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::string Said(std::optional<bool> flag) { return flag ? (*flag ? "yes" : "no") : "not said"; }

}  // namespace

std::shared_ptr<ServerInfoWatch> ServerInfoWatch::Create(std::shared_ptr<AiService> ai,
                                                         std::function<void()> ai_usable,
                                                         Options options) {
  // The constructor is private, so make_shared cannot reach it; the shared_ptr must exist before
  // weak_from_this gives a usable pointer.
  return std::shared_ptr<ServerInfoWatch>(
      new ServerInfoWatch(std::move(ai), std::move(ai_usable), options));
}

ServerInfoWatch::ServerInfoWatch(std::shared_ptr<AiService> ai, std::function<void()> ai_usable,
                                 Options options)
    : ai_(std::move(ai)), ai_usable_(std::move(ai_usable)), options_(options) {}

ServerInfoWatch::~ServerInfoWatch() { recheck_.Cancel(); }

void ServerInfoWatch::CheckSoon() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  if (queued_.exchange(true)) return;
  std::weak_ptr<ServerInfoWatch> weak = weak_from_this();
  Executor::Shared().Post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the check runs: a request that comes in while it is under way queues another
    // check, which sees newer settings.
    self->queued_ = false;
    self->CheckNow();
  });
}

void ServerInfoWatch::CheckNow() {
  const bool was_usable = ai_->Enabled();
  const AccountServerOffers before = ai_->AccountServerOffersNow();
  AccountServerOffers offers;
  const std::string base = AuthService::ServerBase();
  if (!base.empty()) {
    try {
      HttpClientResponse reply = as::Send("GET", base, as::kServerInfoPath, std::nullopt);
      Json root = as::ParseReply(reply);
      // Without a success status both members stay empty, which counts as "not said", not as "no".
      if (reply.IsSuccess()) {
        offers.ai = Flag(root, as::kAiKey);
        offers.speech_to_text = Flag(root, as::kSpeechToTextKey);
      }
      unreachable_ = false;
    } catch (const std::exception& e) {
      // Unreachable for now: what it said last still holds, and it is asked again (said once).
      if (!unreachable_.exchange(true))
        LogInfo(std::string("[Server] the account server's information could not be read: ") +
                e.what());
      offers = before;
    }
  }
  ai_->SetAccountServerOffers(offers);
  if (offers != before) {
    LogInfo("[Server] the account server offers AI: " + Said(offers.ai) +
            ", speech-to-text: " + Said(offers.speech_to_text));
  }
  // Only the change from off to on is reported: a "no" that became "yes" runs the callback, a
  // repeated "yes" does not.
  if (!was_usable && ai_->Enabled() && ai_usable_) ai_usable_();
  ScheduleRecheck();
}

void ServerInfoWatch::ScheduleRecheck() {
  // Only while this server's answer is what keeps the AI off.
  if (ai_->WhyOff() != AiService::Off::kServerWithoutAi) return;
  std::lock_guard lock(mutex_);
  // One timer at a time. Its callback clears the flag before it calls CheckSoon, so the check that
  // follows can arm the next one.
  if (stopped_ || recheck_armed_) return;
  recheck_armed_ = true;
  std::weak_ptr<ServerInfoWatch> weak = weak_from_this();
  recheck_ = TimerService::Shared().Schedule(options_.recheck, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      self->recheck_armed_ = false;
    }
    self->CheckSoon();
  });
}

void ServerInfoWatch::Stop() {
  TimerHandle recheck;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The handle is copied so that Cancel runs without mutex_, which the timer's callback also
    // takes.
    recheck = recheck_;
  }
  recheck.Cancel();
}

}  // namespace engram
