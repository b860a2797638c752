/*
 * Turns wire text into an Instant and back; the util helpers do the calendar work, and only the
 * zone and the fraction are settled here.
 */
#include "wire_time.h"

#include <cstdio>

#include "util/text.h"

namespace engram::server {

std::optional<Instant> ParseWireInstant(const std::string& text) {
  std::string t = Trim(text);
  if (t.size() < 10) return std::nullopt;
  // The search starts past the ten date characters, whose hyphens would otherwise pass for an
  // offset sign.
  if (t.find_first_of("Zz+-", 10) == std::string::npos) t += 'Z';
  return ParseIsoToUtc(t);
}

std::string FormatWireInstant(Instant t) {
  CivilTime c = ToCivilUtc(t);
  char out[48];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string s(out, static_cast<std::size_t>(n));
  if (c.ticks != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%07lld", static_cast<long long>(c.ticks));
    // Ticks are nonzero here, so trimming stops at a digit: 5000000 gives .5000000, then .5.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s + "Z";
}

}  // namespace engram::server
