#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace engram {

// A configuration error: a service used without what it needs (AI off, no session token,
// a recording started twice). The one exception type for such misuse.
class InvalidOperation : public std::runtime_error {
 public:
  explicit InvalidOperation(const std::string& what) : std::runtime_error(what) {}
};

// The text of a caught exception: what() of a std::exception, else fallback (also for null).
std::string MessageOf(const std::exception_ptr& error, const char* fallback = "unknown error");

}  // namespace engram
