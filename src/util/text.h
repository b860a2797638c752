#pragma once
// Unicode text helpers. Strings are UTF-8; lengths that users see are counted in UTF-16
// code units, cuts never split a code point, "blank" uses Unicode White_Space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engram {

// Number of UTF-16 code units the text would take. Invalid bytes count as one unit each.
std::size_t Utf16Length(std::string_view s);
// The longest prefix of at most max_units UTF-16 code units that ends on a code-point boundary.
std::string CutUtf16(std::string_view s, std::size_t max_units);
// The text when it has at most max_units UTF-16 code units; else a shorter cut that ends with
// "…" and fits them with it: at the end of a word when one ends in the second half (a cut in
// text without spaces falls between characters), without trailing white space or , ; :
std::string CutAtWord(std::string_view s, std::size_t max_units);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);
// The text of a file's bytes: UTF-8 (a leading byte-order mark dropped), or UTF-16 in the
// byte order its byte-order mark gives. Nothing for bytes in any other encoding, for broken
// UTF-16 and for text holding a NUL (no text file does).
std::optional<std::string> DecodeTextFile(std::string_view bytes);

bool IsBlank(std::string_view s);  // empty or only White_Space
std::string Trim(std::string_view s);
std::string TrimStart(std::string_view s);
std::string TrimEnd(std::string_view s);

// Invariant simple case mapping (ICU, root locale).
std::string ToLowerInvariant(std::string_view s);
std::string ToUpperInvariant(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Unicode full case folding (ICU's default fold): two texts that differ only in case, in any
// script, fold to the same text ("ΣΑΣ", "σας" and "σαΣ"; "SA" and "ſa"; "STRASSE" and
// "straße"). Invalid bytes become U+FFFD.
std::string FoldCase(std::string_view s);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix);
bool ContainsIgnoreCase(std::string_view s, std::string_view needle);
// Byte offset of the first case-insensitive match, or npos.
std::size_t FindIgnoreCase(std::string_view s, std::string_view needle);

// Code points of the text (invalid bytes become U+FFFD).
std::vector<char32_t> CodePoints(std::string_view s);
std::string FromCodePoints(const std::vector<char32_t>& cps);
void AppendUtf8(std::string& out, char32_t cp);
bool IsWhiteSpace(char32_t cp);
// A letter (Lu, Ll, Lt, Lm, Lo) or a decimal digit (Nd).
bool IsLetterOrDigit(char32_t cp);
// The words of the text for comparing texts, in order, lower-cased (invariant): runs of
// letters and digits with their combining marks, where each character of a script written
// without spaces (Han, kana, Thai, Lao, Khmer, Myanmar) is a word of its own.
std::vector<std::string> WordsOf(std::string_view s);
// Whether `word` occurs in `text` where a word begins (at the start, or after a character that
// is no letter or digit); with `whole`, also ending where that word ends. As with a regular
// expression's \b, an edge of `word` that is no letter or digit needs no boundary, and in a
// script written without spaces every character begins a word. Exact comparison: callers fold
// case first.
bool ContainsWord(std::string_view text, std::string_view word, bool whole);

std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Every run of white space or control characters becomes one space (the ends are not
// trimmed): how text shown on one line is cleaned, transcripts and the greeting's quotes alike.
std::string CollapseSpaceRuns(std::string_view s);
// Lowercase hexadecimal of the bytes.
std::string ToHex(std::string_view bytes);

}  // namespace engram
