/*
 * Turns a stored exception into text by rethrowing it, the portable way to reach its object.
 */
#include "util/error.h"

namespace engram {

std::string MessageOf(const std::exception_ptr& error, const char* fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return fallback;
  }
}

}  // namespace engram
