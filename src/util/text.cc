/*
 * Decodes, cuts, trims, compares and splits UTF-8 text. Functions that look at single characters
 * walk forward with Next, which hands out code points and flags broken bytes, and AppendUtf8 is
 * the way back to bytes. Case is handled in two strengths: a one-to-one mapping per code point,
 * and the full fold of FoldCase, which may lengthen a text. WordsOf and ContainsWord share the
 * tests for letters and for scripts without spaces. Split, Join, ReplaceAll and ToHex work on
 * plain bytes.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "util/regex.h"

namespace engram {
namespace {

// Decodes one code point at i; advances i. Invalid bytes yield U+FFFD and advance by one.
char32_t Next(std::string_view s, std::size_t& i, bool* valid = nullptr) {
  // Callers must pass i < s.size(): U8_NEXT reads the first byte without checking the length.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, pos, len, c);
  i = static_cast<std::size_t>(pos);
  if (c < 0) {
    if (valid) *valid = false;
    return 0xFFFD;
  }
  if (valid) *valid = true;
  return static_cast<char32_t>(c);
}

template <typename Map>
std::string MapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    bool valid = true;
    char32_t c = Next(s, i, &valid);
    // Broken bytes are copied as they were, not turned into U+FFFD, so mapping case never alters
    // them. The flag is needed because a genuine U+FFFD in the text decodes to the same value.
    if (!valid) {
      out.append(s.substr(start, i - start));
      continue;
    }
    AppendUtf8(out, map(c));
  }
  return out;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(cp), err);
  // Set for values that are no encodable character, such as a lone surrogate 0xD800 or anything
  // above 0x10FFFF; U+FFFD is written in their place.
  if (err) {
    out.append("\xEF\xBF\xBD");
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

bool IsWhiteSpace(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Judged by general category, so the underscore is neither: WordsOf splits "foo_bar" in two,
// although \b in a regular expression would not.
bool IsLetterOrDigit(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

namespace {
// Scripts written without spaces between words.
bool UnspacedScript(char32_t cp) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(cp), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Letters collect in run until something ends it. "AB漢字c" gives "ab", "漢", "字", "c": each Han
// character closes the run before it and then its own.
std::vector<std::string> WordsOf(std::string_view s) {
  std::vector<std::string> words;
  std::string run;
  auto end_run = [&] {
    if (!run.empty()) words.push_back(ToLowerInvariant(run));
    run.clear();
  };
  for (char32_t cp : CodePoints(s)) {
    const auto type = u_charType(static_cast<UChar32>(cp));
    if (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
        type == U_ENCLOSING_MARK) {
      // With no run open, as after a space or a character of an unspaced script, the mark is
      // dropped.
      if (!run.empty()) AppendUtf8(run, cp);  // part of the letter before it
    } else if (!IsLetterOrDigit(cp)) {
      end_run();
    } else if (UnspacedScript(cp)) {
      end_run();
      AppendUtf8(run, cp);
      end_run();
    } else {
      AppendUtf8(run, cp);
    }
  }
  end_run();
  return words;
}

namespace {
// The code point that ends just before byte `at`.
char32_t PreviousCodePoint(std::string_view s, std::size_t at) {
  // Steps back over continuation bytes (10xxxxxx) and then over the lead byte. For "é" (C3 A9) and
  // at = 2, begin goes to 1 and then 0, where Next decodes the letter. `at` must be above zero.
  std::size_t begin = at;
  while (begin > 0 && (static_cast<unsigned char>(s[begin - 1]) & 0xC0) == 0x80) --begin;
  if (begin > 0) --begin;
  return Next(s, begin);
}
}  // namespace

// Tests the edges of every occurrence until one fits. "cat" in "scatter cat" fails at 1, after
// "s", and succeeds at 8. In "cats" it is found only without `whole`, because a letter follows.
bool ContainsWord(std::string_view text, std::string_view word, bool whole) {
  if (word.empty()) return false;
  std::size_t i = 0;
  const char32_t first = Next(word, i);
  const char32_t last = PreviousCodePoint(word, word.size());
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    // A word edge that is no letter or digit needs no boundary, as with \b.
    bool starts = at == 0 || UnspacedScript(first) || !IsLetterOrDigit(first);
    if (!starts) {
      const char32_t before = PreviousCodePoint(text, at);
      // A neighbour from an unspaced script is a word of its own, so a Latin word may begin right
      // after a Han character. The test behind the word follows the same rule.
      starts = !IsLetterOrDigit(before) || UnspacedScript(before);
    }
    if (!starts) continue;
    const std::size_t end = at + word.size();
    if (!whole || end == text.size() || UnspacedScript(last) || !IsLetterOrDigit(last)) return true;
    std::size_t j = end;
    const char32_t after = Next(text, j);
    if (!IsLetterOrDigit(after) || UnspacedScript(after)) return true;
  }
  return false;
}

std::size_t Utf16Length(std::string_view s) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    char32_t c = Next(s, i);
    // Code points above U+FFFF take a surrogate pair in UTF-16.
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::string CutUtf16(std::string_view s, std::size_t max_units) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = Next(s, i);
    std::size_t w = c > 0xFFFF ? 2 : 1;
    // A character that does not fit whole is left out, so the result may be shorter than the
    // limit: "a😀b" cut to 2 units is "a", as the emoji needs two.
    if (units + w > max_units) return std::string(s.substr(0, start));
    units += w;
  }
  return std::string(s);
}

// Example with 9 units: "hello world again" is first cut to 8, "hello wo". The next character is
// "r", so the cut goes back to "hello ", loses its space and becomes "hello…", 6 units.
std::string CutAtWord(std::string_view s, std::size_t max_units) {
  if (Utf16Length(s) <= max_units) return std::string(s);
  if (max_units == 0) return {};
  static constexpr char32_t kEllipsis = U'\u2026';
  std::vector<char32_t> all = CodePoints(s);
  // One unit is kept free for the ellipsis. The cut is a prefix on a code-point boundary, so
  // cut.size() is also the index in `all` of the first character left out.
  std::vector<char32_t> cut = CodePoints(CutUtf16(s, max_units - 1));
  // Unless the text goes on with white space, the last piece is part of a word: go back to the
  // white space before it, when that keeps at least half.
  if (cut.size() < all.size() && !IsWhiteSpace(all[cut.size()])) {
    std::size_t space = cut.size();
    while (space > 0 && !IsWhiteSpace(cut[space - 1])) --space;
    // Measured in code points. If the last space lies in the first half, the word is broken
    // instead, so that one long word does not empty the result.
    if (space > 0 && space >= cut.size() / 2) cut.resize(space);
  }
  while (!cut.empty() && (IsWhiteSpace(cut.back()) || cut.back() == U',' || cut.back() == U';' ||
                          cut.back() == U':'))
    cut.pop_back();
  cut.push_back(kEllipsis);
  return FromCodePoints(cut);
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    bool valid = true;
    Next(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

std::optional<std::string> DecodeTextFile(std::string_view bytes) {
  std::string text;
  const bool little = bytes.starts_with("\xFF\xFE");
  if (little || bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    // UTF-16 units are two bytes each, so an odd count means a broken file.
    if (bytes.size() % 2 != 0) return std::nullopt;
    auto unit = [&](std::size_t i) -> char32_t {
      const auto a = static_cast<unsigned char>(bytes[i]),
                 b = static_cast<unsigned char>(bytes[i + 1]);
      return little ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      char32_t cp = unit(i);
      // A low surrogate is valid only behind a high one, and that case is consumed below.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 2 >= bytes.size()) return std::nullopt;
        const char32_t low = unit(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra step of i skips the low unit.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      AppendUtf8(text, cp);
    }
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!IsValidUtf8(bytes)) return std::nullopt;
    text.assign(bytes);
  }
  // Checked on the decoded text, since the bytes of plain UTF-16 letters contain zeros. It also
  // turns away UTF-16 of ASCII text without a byte-order mark, which would pass as valid UTF-8.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::string SanitizeUtf8(std::string_view s) {
  // Valid text is returned as it is; only broken text is rebuilt.
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) AppendUtf8(out, Next(s, i));
  return out;
}

bool IsBlank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!IsWhiteSpace(Next(s, i))) return false;
  }
  return true;
}

std::string TrimStart(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (!IsWhiteSpace(Next(s, i))) return std::string(s.substr(start));
  }
  return {};
}

std::string TrimEnd(std::string_view s) {
  // Scans forward because Next decodes only in that direction; keep is the end of the last
  // character that is not white space, and stays 0 for blank text.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    char32_t c = Next(s, i);
    if (!IsWhiteSpace(c)) keep = i;
  }
  return std::string(s.substr(0, keep));
}

std::string Trim(std::string_view s) { return TrimEnd(TrimStart(s)); }

std::string ToLowerInvariant(std::string_view s) {
  return MapCodePoints(
      s, [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); });
}

std::string ToUpperInvariant(std::string_view s) {
  return MapCodePoints(
      s, [](char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); });
}

std::string FoldCase(std::string_view s) {
  std::u16string wide(s.size(), u'\0');  // UTF-16 never needs more units than UTF-8 has bytes
  int32_t wide_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  // ASCII text fills `wide` exactly and leaves no room for a terminator. ICU reports that as a
  // warning, which U_FAILURE does not count, so the lengths are carried separately.
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return ToLowerInvariant(s);
  // A full fold grows a text by at most three times (U+0390 folds to three code points).
  std::u16string folded(static_cast<std::size_t>(wide_len) * 3 + 1, u'\0');
  int32_t folded_len = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()),
                                     wide.data(), wide_len, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return ToLowerInvariant(s);
  // A UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<std::size_t>(folded_len) * 3, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, folded.data(), folded_len,
              &status);
  if (U_FAILURE(status)) return ToLowerInvariant(s);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// Upper-casing makes "σ" and "ς" equal, as both map to "Σ". The mapping is one-to-one, so "ß" does
// not equal "SS" here, unlike in FoldCase.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return ToUpperInvariant(a) == ToUpperInvariant(b);
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  std::string us = ToUpperInvariant(s), up = ToUpperInvariant(prefix);
  return us.compare(0, up.size(), up) == 0 && us.size() >= up.size();
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  std::string us = ToUpperInvariant(s), up = ToUpperInvariant(suffix);
  // The size test must come first: with a longer suffix the subtraction would wrap and compare
  // would throw.
  return us.size() >= up.size() && us.compare(us.size() - up.size(), up.size(), up) == 0;
}

std::size_t FindIgnoreCase(std::string_view s, std::string_view needle) {
  // Simple case mapping keeps UTF-8 lengths for almost every letter; map and compare per
  // code point so the offset refers to the original text.
  std::vector<char32_t> hay, pat;
  // offsets[k] is the byte where hay[k] starts in s. Searching an upper-cased copy would shift it:
  // in "ıb" the "b" is at byte 2, but in the mapped "IB" at byte 1.
  std::vector<std::size_t> offsets;
  std::size_t i = 0;
  while (i < s.size()) {
    offsets.push_back(i);
    hay.push_back(static_cast<char32_t>(u_toupper(static_cast<UChar32>(Next(s, i)))));
  }
  i = 0;
  while (i < needle.size())
    pat.push_back(static_cast<char32_t>(u_toupper(static_cast<UChar32>(Next(needle, i)))));
  // An empty needle is found at 0, even in an empty text.
  if (pat.empty()) return 0;
  if (pat.size() > hay.size()) return std::string_view::npos;
  for (std::size_t k = 0; k + pat.size() <= hay.size(); ++k) {
    bool match = true;
    for (std::size_t j = 0; j < pat.size(); ++j) {
      if (hay[k + j] != pat[j]) {
        match = false;
        break;
      }
    }
    if (match) return offsets[k];
  }
  return std::string_view::npos;
}

bool ContainsIgnoreCase(std::string_view s, std::string_view needle) {
  return FindIgnoreCase(s, needle) != std::string_view::npos;
}

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(Next(s, i));
  return out;
}

std::string FromCodePoints(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) AppendUtf8(out, c);
  return out;
}

// Empty parts are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and the loop would not end.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text, so replacing "a" with "aa" ends instead of matching its own output.
    pos += to.size();
  }
  return s;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside kHex. 0xAF gives 10 and 15,
  // "af".
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string CollapseSpaceRuns(std::string_view s) {
  // Compiled once, on the first call. Control characters count too, so "a \t\n b" becomes "a b".
  static const Regex space_runs(R"([\s\p{Cc}]+)");
  return space_runs.ReplaceAll(s, " ");
}

}  // namespace engram
