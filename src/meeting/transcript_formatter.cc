/*
 * Cleans recognised pieces and joins them by looking at the last code point already written and
 * the first one of the new piece. Join folds the pieces through Append, which cleans each one
 * first: "Hi.", "you" and ", ok" give "Hi.", a line feed, then "you, ok".
 */
#include "meeting/transcript_formatter.h"

#include <unicode/uchar.h>

#include "util/text.h"

namespace engram {
namespace {

// The last code point of valid UTF-8 text; 0 for empty text.
char32_t LastCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, so just one character is
  // decoded however long the text has grown.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  auto cps = CodePoints(s.substr(i));
  return cps.empty() ? 0 : cps.back();
}

char32_t FirstCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  auto cps = CodePoints(s.substr(0, n));
  return cps.empty() ? 0 : cps.front();
}

}  // namespace

std::string TranscriptFormatter::Clean(std::string_view text) {
  if (IsBlank(text)) return "";
  std::string s = SanitizeUtf8(text);
  s = ReplaceAll(std::move(s), "\u200B", " ");
  return Trim(CollapseSpaceRuns(s));
}

void TranscriptFormatter::Append(std::string& builder, std::string_view text) {
  std::string t = Clean(text);
  if (t.empty()) return;
  if (builder.empty()) {
    builder += t;
    return;
  }
  char32_t last = LastCodePoint(builder);
  // Cleaned text is trimmed and cannot end in a line feed, so one found here was already in the
  // caller's builder.
  if (last == U'\n') {
    builder += t;
  } else if (IsSentenceEnd(last)) {
    // A sentence end wins over leading punctuation: "Hi." and ", ok" go on separate lines.
    builder += '\n';
    builder += t;
  } else if (IsPunctuation(FirstCodePoint(t))) {
    builder += t;
  } else {
    builder += ' ';
    builder += t;
  }
}

std::string TranscriptFormatter::Join(const std::vector<std::string>& parts) {
  std::string builder;
  for (const auto& part : parts) Append(builder, part);
  return builder;
}

bool TranscriptFormatter::IsSentenceEnd(char32_t c) {
  return c == U'!' || c == U'.' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool TranscriptFormatter::IsPunctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

}  // namespace engram
