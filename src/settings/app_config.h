#pragma once
// Placeholder until the settings object lands: the registry needs a default-constructible type.
namespace engram {
class AppConfig {
 public:
  AppConfig() = default;
};
}  // namespace engram
