/*
 * Turns a question into search terms and scores a record against them. A query is first cut into
 * pieces at blanks and punctuation, then loses its weak words and repeats, and Terms adds
 * two-character windows for text written without spaces. Relevance takes such a term list,
 * lower-cases the terms and the record's fields, and counts hits through Matches. IsWeak links the
 * two halves: it decides which words are dropped from the query and how strictly a remaining term
 * must match.
 */
#include "search/keywords.h"

#include <algorithm>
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

// Covers U+4E00 to U+9FFF only, so kana, Hangul and the ideograph extension blocks count as
// ordinary characters in IsWeak and Terms.
bool IsIdeograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

constexpr std::size_t kMinStrongUnits = 3;

// The most common English words: in nearly every note, so a match says nothing.
const std::unordered_set<std::string>& CommonWords() {
  // Never deleted, so the set stays usable while other statics are being destroyed. Entries are
  // lower case because IsWeak lower-cases a word before the lookup.
  static const auto* words = new std::unordered_set<std::string>{
      "a",     "about", "after", "all",   "also",   "am",   "an",    "and",   "any",   "are",
      "as",    "at",    "be",    "been",  "before", "but",  "by",    "can",   "could", "did",
      "do",    "does",  "for",   "from",  "get",    "got",  "had",   "has",   "have",  "he",
      "her",   "here",  "him",   "his",   "how",    "i",    "if",    "in",    "into",  "is",
      "it",    "its",   "just",  "me",    "my",     "no",   "not",   "of",    "on",    "or",
      "our",   "out",   "over",  "she",   "should", "so",   "some",  "than",  "that",  "the",
      "their", "them",  "then",  "there", "these",  "they", "this",  "those", "to",    "too",
      "up",    "us",    "very",  "was",   "we",     "were", "what",  "whats", "when",  "where",
      "which", "who",   "whom",  "why",   "will",   "with", "would", "yes",   "you",   "your"};
  return *words;
}

// The pieces of the query between blanks and punctuation, at least two UTF-16 units long.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  auto add_piece = [&](std::size_t begin, std::size_t end) {
    std::string_view piece(text.data() + begin, end - begin);
    if (Utf16Length(piece) >= 2) pieces.emplace_back(piece);
  };
  // Each match is a run of separators, so the piece before it ends at m.begin and the next one
  // starts at m.end. A leading separator yields an empty piece, which the length check drops; the
  // text after the last separator is added behind the loop.
  for (const auto& m : TermSplit().FindAll(text)) {
    add_piece(start, m.begin);
    start = m.end;
  }
  add_piece(start, text.size());
  return pieces;
}

}  // namespace

// An empty word is weak. "go" has two units and is weak, while a two-ideograph word is strong
// although it is just as short.
bool Keywords::IsWeak(std::string_view word) {
  const std::vector<char32_t> cps = CodePoints(word);
  if (cps.empty()) return true;
  const std::string lower = ToLowerInvariant(word);
  if (CommonWords().count(lower)) return true;
  if (Utf16Length(word) >= kMinStrongUnits) return false;
  // Two characters of a script without spaces are a word of their own.
  return !std::any_of(cps.begin(), cps.end(), [](char32_t cp) { return IsIdeograph(cp); });
}

bool Keywords::Matches(std::string_view lower_text, std::string_view lower_term) {
  return ContainsWord(lower_text, lower_term, IsWeak(lower_term));
}

std::vector<std::string> Keywords::Words(std::string_view query) {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  const std::vector<std::string> pieces = Pieces(std::string(query));
  // Decided over all pieces before any is dropped: "the leak in it" keeps only "leak", but "what
  // is it" keeps all three words, so a question made of weak words still has something to search
  // for.
  const bool any_strong =
      std::any_of(pieces.begin(), pieces.end(), [](const std::string& p) { return !IsWeak(p); });
  for (const auto& piece : pieces) {
    if (any_strong && IsWeak(piece)) continue;
    if (seen.insert(piece).second) words.push_back(piece);
  }
  return words;
}

// The separator between the fields keeps a term from matching across the end of one and the start
// of the next. The title is part of the haystack, so one failed test there rules out every field.
// With the terms "leak" and "roof", a record titled "Leak report" that mentions a roof only in its
// content scores 4 + 1 = 5.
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
    if (!Matches(haystack, lower)) continue;
    score += Matches(title, lower) ? 4 : 1;
  }
  return score;
}

std::vector<std::string> Keywords::Terms(std::string_view query) {
  std::vector<std::string> terms = Words(query);
  std::unordered_set<std::string> seen(terms.begin(), terms.end());
  // Windows over code points: a character outside the basic plane stays whole.
  const std::vector<char32_t> cps = CodePoints(query);
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    // Skipped only when neither character is an ideograph. Three ideographs ABC give the windows
    // AB and BC after the word ABC; for a query of just AB the window equals the word, and the
    // seen set drops it.
    if (!IsIdeograph(cps[i]) && !IsIdeograph(cps[i + 1])) continue;
    std::string window = FromCodePoints({cps[i], cps[i + 1]});
    if (seen.insert(window).second) terms.push_back(std::move(window));
  }
  return terms;
}

}  // namespace engram
