#pragma once
// Normalises recognised text and joins transcript pieces into one readable text: a new line
// after sentence-ending punctuation, one space between other pieces, no space before
// punctuation, and no repetition of a piece that already ends the text.

#include <string>
#include <string_view>
#include <vector>

namespace engram {

class TranscriptFormatter {
 public:
  // Runs of white space become one space; the greeting's quote cleaning uses the same pair.
  static constexpr const char* kCleanPattern = "\\s+";
  static constexpr const char* kCleanReplacement = " ";

  // Zero-width spaces and line breaks become spaces, white-space runs one space, both ends
  // trimmed; "" for blank input.
  static std::string Clean(std::string_view text);
  // Appends the cleaned text to builder: nothing for an empty piece; a piece of 6 or more
  // UTF-16 units that already ends the builder is dropped; after a line feed directly, after
  // a sentence end on a new line, a leading punctuation mark directly, else after one space.
  static void Append(std::string& builder, std::string_view text);
  static std::string Join(const std::vector<std::string>& parts);
  // ! . ? and the ideographic full stop, fullwidth exclamation and question marks.
  static bool IsSentenceEnd(char32_t c);
  // Unicode punctuation (general categories Pc, Pd, Ps, Pe, Pi, Pf, Po).
  static bool IsPunctuation(char32_t c);
};

}  // namespace engram
