/*
 * Decides whether a text can serve as an account's user name or e-mail address. Both checks judge
 * a trimmed copy, test its length in UTF-16 units and then go through its code points.
 */
#include "util/account_names.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace engram {
namespace {

constexpr std::size_t kMinNameUnits = 2;
constexpr std::size_t kMaxNameUnits = 32;
constexpr std::size_t kMinEmailUnits = 6;
constexpr std::size_t kMaxEmailUnits = 254;
constexpr std::size_t kMinDomainUnits = 3;

// A character outside the basic plane is two UTF-16 units, neither of them a letter.
bool IsBasicLetterOrDigit(char32_t c) { return c <= 0xFFFF && IsLetterOrDigit(c); }

}  // namespace

bool IsValidAccountName(const std::string& name) {
  if (IsBlank(name)) return false;
  // The caller's string keeps its spaces: " ann " passes, so the caller has to trim before storing
  // or comparing.
  std::string trimmed = Trim(name);
  std::size_t units = Utf16Length(trimmed);
  if (units < kMinNameUnits || units > kMaxNameUnits) return false;
  for (char32_t c : CodePoints(trimmed)) {
    if (c != U'-' && c != U'.' && c != U'_' && !IsBasicLetterOrDigit(c)) return false;
  }
  return true;
}

bool IsValidEmailAddress(const std::string& address) {
  if (IsBlank(address)) return false;
  std::string a = Trim(address);
  std::size_t units = Utf16Length(a);
  if (units < kMinEmailUnits || units > kMaxEmailUnits) return false;
  std::vector<char32_t> cps = CodePoints(a);
  if (std::any_of(cps.begin(), cps.end(), IsWhiteSpace)) return false;
  auto at = std::find(cps.begin(), cps.end(), U'@');
  // The end test comes first because at + 1 is valid only when an '@' was found.
  if (at == cps.end() || at == cps.begin() || std::find(at + 1, cps.end(), U'@') != cps.end())
    return false;
  std::vector<char32_t> domain(at + 1, cps.end());
  std::size_t domain_units = 0;
  for (char32_t c : domain) domain_units += c > 0xFFFF ? 2 : 1;
  // The length test also guards front() and back(), which need a domain that is not empty.
  if (domain_units < kMinDomainUnits || domain.front() == U'.' || domain.back() == U'.')
    return false;
  bool has_dot = false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    char32_t c = domain[i];
    if (c == U'.') {
      has_dot = true;
      if (i + 1 < domain.size() && domain[i + 1] == U'.') return false;
      continue;
    }
    if (c != U'-' && c != U'_' && !IsBasicLetterOrDigit(c)) return false;
  }
  // "user@localhost" passes the tests above and fails here for want of a dot.
  return has_dot;
}

}  // namespace engram
