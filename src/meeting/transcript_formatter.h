#pragma once
// Normalises recognised text and joins transcript pieces into one readable text: a new line
// after sentence-ending punctuation, one space between other pieces, no space before
// punctuation. A piece is never dropped for repeating the text before it: a person may say the
// same sentence twice, and audio sent twice is trimmed by its position where it was sent.

#include <string>
#include <string_view>
#include <vector>

namespace engram {

class TranscriptFormatter {
 public:
  // Zero-width spaces become spaces, runs of white space and control characters one space
  // (the one-line cleaning the greeting's quotes use too), both ends trimmed; "" for blank
  // input.
  static std::string Clean(std::string_view text);
  // Appends the cleaned text to builder: nothing for an empty piece; after a line feed
  // directly, after a sentence end on a new line, a leading punctuation mark directly, else
  // after one space.
  static void Append(std::string& builder, std::string_view text);
  static std::string Join(const std::vector<std::string>& parts);
  // ! . ? and the ideographic full stop, fullwidth exclamation and question marks.
  static bool IsSentenceEnd(char32_t c);
  // Unicode punctuation (general categories Pc, Pd, Ps, Pe, Pi, Pf, Po).
  static bool IsPunctuation(char32_t c);
};

}  // namespace engram
