/*
 * Holds the services the API routes share, along with the values and hooks that are set after
 * construction. The services are fixed by the constructor and read without a lock, while the
 * origin, port, ports to later services and hooks are guarded by one mutex. Getters for the
 * guarded values return copies, so a caller uses what it got with the mutex released, and a later
 * setter call does not affect that copy.
 */
#include "web/api_context.h"

#include <optional>
#include <stdexcept>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "storage/item_repository.h"
#include "web/local_api.h"
#include "web/request_parser.h"

namespace engram {
namespace {

// The port of "scheme://host:port/...".
std::optional<int> PortOfOrigin(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = origin.find('/', start);
  std::string_view authority =
      origin.substr(start, end == std::string_view::npos ? origin.npos : end - start);
  std::size_t colon = authority.rfind(':');
  // The last colon of a bare IPv6 host lies inside its brackets: "[::1]" leaves ":1]" and has no
  // port, whereas "[::1]:80" leaves ":80".
  if (colon == std::string_view::npos ||
      authority.substr(colon).find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view digits = authority.substr(colon + 1);
  // Five digits are enough for 65535 and keep the number well inside an int. The loop below
  // refuses signs and spaces; 0 and 70000 fail the range check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto port = ParseInt32(digits);
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  return port;
}

}  // namespace

ApiContext::ApiContext(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
                       std::shared_ptr<ItemRepository> repo, std::shared_ptr<AppConfig> config,
                       std::shared_ptr<Clock> clock, const std::string& origin)
    : memory_(std::move(memory)),
      search_(std::move(search)),
      repo_(std::move(repo)),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock::System()) {
  // Tests the members because the parameters have been moved from. The settings may stay null,
  // since Config falls back to App::Config().
  if (!memory_ || !search_ || !repo_)
    throw std::invalid_argument("LocalApi needs the memory and search services");
  review_ = std::make_unique<WeeklyReview>(*memory_, clock_, [this] { return Reminders(); });
  SetOrigin(origin);
}

std::shared_ptr<AppConfig> ApiContext::Config() const { return config_ ? config_ : App::Config(); }

// The scope is copied into a new repository, so an object kept across a change of scope still has
// the old one.
RelationRepository ApiContext::Relations() const {
  RelationRepository relations;
  relations.SetScopeUserId(repo_->ScopeUserId());
  return relations;
}

std::string ApiContext::Origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

int ApiContext::Port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void ApiContext::SetOrigin(const std::string& origin) {
  // Parsed before the lock and before any write, so a refused origin leaves the old origin and
  // port in place. Both are then stored under one lock and always belong together.
  auto port = PortOfOrigin(origin);
  if (!port) throw std::invalid_argument("origin without a port: " + origin);
  std::lock_guard lock(mutex_);
  origin_ = origin;
  port_ = *port;
}

void ApiContext::SetReminders(std::shared_ptr<ReminderPort> reminders) {
  std::lock_guard lock(mutex_);
  reminders_ = std::move(reminders);
}

std::shared_ptr<ReminderPort> ApiContext::Reminders() const {
  std::lock_guard lock(mutex_);
  return reminders_;
}

std::string_view ApiContext::ReminderMode() const {
  return memory_->Ai().Enabled() ? LocalApi::kReminderModeAi : LocalApi::kReminderModeRules;
}

void ApiContext::SetReminderSettings(ReminderSettingsFn configure) {
  std::lock_guard lock(mutex_);
  reminder_settings_ = std::move(configure);
}

ApiContext::ReminderSettingsFn ApiContext::ReminderSettings() const {
  std::lock_guard lock(mutex_);
  return reminder_settings_;
}

void ApiContext::SetAiSettingsSaved(std::function<void()> saved) {
  std::lock_guard lock(mutex_);
  ai_settings_saved_ = std::move(saved);
}

std::function<void()> ApiContext::AiSettingsSaved() const {
  std::lock_guard lock(mutex_);
  return ai_settings_saved_;
}

void ApiContext::SetSync(std::shared_ptr<SyncPort> sync) {
  std::lock_guard lock(mutex_);
  sync_ = std::move(sync);
}

std::shared_ptr<SyncPort> ApiContext::Sync() const {
  std::lock_guard lock(mutex_);
  return sync_;
}

}  // namespace engram
