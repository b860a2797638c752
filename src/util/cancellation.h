#pragma once
// One cancellation type for the whole program: a token that blocking operations poll or
// wait on, and a source that cancels it by hand, after a deadline, or when a linked parent
// token is cancelled.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace engram {

class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("the operation was cancelled") {}
};

class CancellationToken {
 public:
  CancellationToken() = default;  // never cancelled
  explicit CancellationToken(std::stop_token t) : token_(std::move(t)) {}

  static CancellationToken None() { return {}; }
  bool IsCancellationRequested() const { return token_.stop_requested(); }
  bool CanBeCancelled() const { return token_.stop_possible(); }
  void ThrowIfCancelled() const {
    if (IsCancellationRequested()) throw OperationCancelled();
  }
  // Waits for d or until cancelled; true when the whole time passed.
  bool SleepFor(std::chrono::nanoseconds d) const;
  const std::stop_token& StopToken() const { return token_; }

 private:
  std::stop_token token_;
};

class CancellationSource {
 public:
  CancellationSource();
  ~CancellationSource();
  CancellationSource(CancellationSource&&) noexcept;
  CancellationSource& operator=(CancellationSource&&) noexcept;
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;

  // A source cancelled by itself or by any of the parents.
  static CancellationSource Linked(const std::vector<CancellationToken>& parents);
  // A source that cancels itself after d.
  static CancellationSource WithTimeout(std::chrono::nanoseconds d);

  CancellationToken Token() const { return CancellationToken(source_.get_token()); }
  void Cancel() { source_.request_stop(); }
  bool IsCancellationRequested() const { return source_.stop_requested(); }
  // Cancels after d (from now); a later call replaces nothing, the earliest deadline wins.
  void CancelAfter(std::chrono::nanoseconds d);

 private:
  struct Links;
  std::stop_source source_;
  std::unique_ptr<Links> links_;
};

}  // namespace engram
