// Wraps a compiled PCRE2 pattern and turns its results into byte offsets and copied group strings.
// Find does the matching; IsMatch and FindAll call it, and ReplaceAll works through FindAll. The
// pattern and the match context are set up once in the constructor and only read afterwards, while
// each search has match data of its own. The width macro has to stand before pcre2.h, which picks
// the 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace engram {

// Owns both pointers but has no destructor of its own; ~Regex frees them.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

Regex::Regex(std::string_view pattern, bool ignore_case, bool multiline)
    : impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (ignore_case) options |= PCRE2_CASELESS;
  if (multiline) options |= PCRE2_MULTILINE;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &offset, nullptr);
  // A throw here skips ~Regex, but nothing leaks: neither pointer holds anything yet and impl_
  // frees itself.
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern: " + std::string(reinterpret_cast<char*>(buf)));
  }
  // The result is not checked, because pcre2_match falls back to the interpreter when there is no
  // JIT code.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  impl_->context = pcre2_match_context_create(nullptr);
  // A search that exceeds a limit ends with a negative code, which Find reports as no match.
  pcre2_set_match_limit(impl_->context, 1'000'000);
  pcre2_set_depth_limit(impl_->context, 10'000);
}

Regex::~Regex() {
  if (impl_->context) pcre2_match_context_free(impl_->context);
  if (impl_->code) pcre2_code_free(impl_->code);
}

std::optional<Regex::Match> Regex::Find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       start, 0, md, impl_->context);
  if (rc <= 0) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t count = pcre2_get_ovector_count(md);
  Match m;
  m.begin = ov[0];
  m.end = ov[1];
  // rc is one more than the highest group that took part. For (a)|(b), "a" gives rc 2, so group 2
  // is past it; "b" gives rc 3 with group 1 unset. Both become nullopt, so groups keeps one entry
  // per group.
  for (uint32_t i = 0; i < count; ++i) {
    if (i >= static_cast<uint32_t>(rc) || ov[2 * i] == PCRE2_UNSET) {
      m.groups.push_back(std::nullopt);
    } else {
      m.groups.push_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    }
  }
  pcre2_match_data_free(md);
  return m;
}

bool Regex::IsMatch(std::string_view subject) const { return Find(subject).has_value(); }

std::vector<Regex::Match> Regex::FindAll(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = Find(subject, pos);
    if (!m) break;
    // An empty match must still move on, or the loop would find it forever: a* on "baa" matches at
    // 0 (empty), 1 to 3, and 3 (empty), then pos 4 ends the loop.
    std::size_t next = m->end > m->begin ? m->end : m->end + 1;
    // Step over a whole UTF-8 sequence after an empty match.
    while (m->end == m->begin && next < subject.size() &&
           (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
      ++next;
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

std::string Regex::ReplaceAll(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : FindAll(subject)) {
    out.append(subject.substr(last, m.begin - last));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      // One digit is read, so "$12" is group 1 followed by "2". "$0" inserts the whole match, and
      // an unset group inserts nothing.
      if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
          replacement[i + 1] <= '9') {
        out.append(m.Group(static_cast<std::size_t>(replacement[i + 1] - '0')));
        ++i;
      } else {
        out.push_back(c);
      }
    }
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace engram
