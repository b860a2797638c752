#include "search/keywords.h"

#include <unordered_set>
#include <utility>

#include "util/regex.h"
#include "util/text.h"

namespace engram {
namespace {

// One fixed character joins the haystack pieces; the term split never leaves it in a term.
constexpr char kHaystackSeparator = '\x1f';

const Regex& TermSplit() {
  static const Regex re(R"([\s\p{P}\p{S}]+)");
  return re;
}

bool IsIdeograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

}  // namespace

int Keywords::Relevance(const Item& item, const std::vector<std::string>& terms) {
  const std::string sep(1, kHaystackSeparator);
  std::string haystack = item.Title;
  haystack += sep;
  haystack += item.Content;
  haystack += sep;
  haystack += item.Summary;
  haystack += sep;
  haystack += Join(item.Tags, sep);
  haystack += sep;
  if (item.Todo) haystack += *item.Todo;
  haystack = ToLowerInvariant(haystack);
  const std::string title = ToLowerInvariant(item.Title);

  int score = 0;
  for (const auto& term : terms) {
    if (term.empty()) continue;
    const std::string lower = ToLowerInvariant(term);
    if (haystack.find(lower) == std::string::npos) continue;
    score += title.find(lower) != std::string::npos ? 4 : 1;
  }
  return score;
}

std::vector<std::string> Keywords::Terms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string term) {
    if (seen.insert(term).second) terms.push_back(std::move(term));
  };

  const std::string text(query);
  std::size_t start = 0;
  auto add_piece = [&](std::size_t begin, std::size_t end) {
    std::string_view piece(text.data() + begin, end - begin);
    if (Utf16Length(piece) >= 2) add(std::string(piece));
  };
  for (const auto& m : TermSplit().FindAll(text)) {
    add_piece(start, m.begin);
    start = m.end;
  }
  add_piece(start, text.size());

  // Windows over code points: a character outside the basic plane stays whole.
  const std::vector<char32_t> cps = CodePoints(text);
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    if (!IsIdeograph(cps[i]) && !IsIdeograph(cps[i + 1])) continue;
    add(FromCodePoints({cps[i], cps[i + 1]}));
  }
  return terms;
}

}  // namespace engram
