#pragma once
// Waiting in tests for what no event announces: polls a condition every few milliseconds until
// it holds or a generous time has passed, so that a slow machine only waits longer.

#include <chrono>
#include <thread>

namespace engram::testing {

// True once pred() holds; false when it still does not after `timeout`.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace engram::testing
