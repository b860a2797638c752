#include "settings/app_config.h"

namespace engram {

Settings::Settings() = default;

AppConfig::AppConfig() : current_(std::make_shared<const Settings>()) {}
AppConfig::AppConfig(Settings s) : current_(std::make_shared<const Settings>(std::move(s))) {}

std::shared_ptr<const Settings> AppConfig::Snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void AppConfig::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Settings>(*current_);
  change(*next);
  current_ = std::move(next);
}

}  // namespace engram
