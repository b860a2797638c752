#pragma once
// Keyword matching for search: the terms of a question and how well a record holds them. The
// fusion breaks ties with it, and a search that no index answers falls back to it.

#include <string>
#include <string_view>
#include <vector>

#include "storage/item.h"

namespace engram {

class Keywords {
 public:
  // The words of a question (pieces of at least two characters between blanks and
  // punctuation), without its weak words when it has any other, followed by its
  // two-character windows that hold a CJK ideograph, each once.
  static std::vector<std::string> Terms(std::string_view query);
  // The words of a question as Terms gives them, without the windows.
  static std::vector<std::string> Words(std::string_view query);
  // A word too short or too common to tell records apart (shorter than three characters in a
  // script written with spaces, or one of the most common English words). A weak word matches
  // only as a whole word.
  static bool IsWeak(std::string_view word);
  // Whether the term is in the text (both lower-cased) as words match: a weak term as a whole
  // word, any other term where a word begins (so "leak" finds "leaks", and "in" never finds
  // "winter").
  static bool Matches(std::string_view lower_text, std::string_view lower_term);
  // 4 for each term found in the title, 1 for each term found only elsewhere (content,
  // summary, tags, to-do); case-insensitive, as Matches finds them; empty terms count nothing.
  static int Relevance(const Item& item, const std::vector<std::string>& terms);
};

}  // namespace engram
