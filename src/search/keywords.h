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
  // punctuation) followed by its two-character windows that hold a CJK ideograph, each once.
  static std::vector<std::string> Terms(std::string_view query);
  // 4 for each term found in the title, 1 for each term found only elsewhere (content,
  // summary, tags, to-do); case-insensitive, empty terms count nothing.
  static int Relevance(const Item& item, const std::vector<std::string>& terms);
};

}  // namespace engram
