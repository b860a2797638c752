/*
 * Checks the text helpers on short tables of inputs and expected results. The strings are UTF-8,
 * but lengths and cut limits are counted in UTF-16 units, so a limit may fall inside a character
 * and the cut has to step back. Later tests set case mapping against case folding, then cover
 * broken bytes, decoding of whole files, and word splitting and search in scripts with and without
 * spaces.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace engram {
namespace {

TEST(Text, Utf16LengthAndCut) {
  // A cut may come out shorter than cut_at. "a😀b" has 1 + 2 + 1 = 4 units: a limit of 2 has room
  // for only half the emoji and gives "a", while a limit of 3 takes it in.
  struct Case {
    std::string in;
    std::size_t units;
    std::size_t cut_at;
    std::string cut;
  } cases[] = {
      {"", 0, 3, ""},           {"abc", 3, 2, "ab"},
      {"日本語", 3, 2, "日本"}, {"a😀b", 4, 2, "a"},  // the emoji needs two units: never split
      {"a😀b", 4, 3, "a😀"},      {"é", 1, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Length(c.in), c.units) << c.in;
    EXPECT_EQ(CutUtf16(c.in, c.cut_at), c.cut) << c.in;
  }
}

TEST(Text, CutAtWordEndsAWordWithAnEllipsis) {
  // max includes the ellipsis, which is one unit. The compost sentence has 43 units, so 43 returns
  // it unchanged; 42 leaves 41 for text, which ends inside "beds", so the cut goes back to
  // "tomato", 38 units plus one. With 0 not even the ellipsis fits.
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"Remember to buy compost for the tomato beds", 43,
       "Remember to buy compost for the tomato beds"},
      {"Remember to buy compost for the tomato beds", 42,
       "Remember to buy compost for the tomato…"},
      {"Call Ann, then Bob", 10, "Call Ann…"},          // no comma before the ellipsis
      {"Call Ann then Bob", 9, "Call Ann…"},            // the cut fell on the end of a word
      {"Supercalifragilistic word", 10, "Supercali…"},  // no end of a word in the second half
      {"日本語のテキストです", 5, "日本語の…"},         // no spaces: between characters
      {"a😀😀😀", 4, "a😀…"},                               // never half an emoji
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    std::string out = CutAtWord(c.in, c.max);
    EXPECT_EQ(out, c.out) << c.in << " / " << c.max;
    EXPECT_LE(Utf16Length(out), c.max) << c.in;
  }
}

TEST(Text, BlankAndTrimUseUnicodeWhiteSpace) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\n\u3000\u00a0"));
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_EQ(Trim("\u3000 hello\u00a0\n"), "hello");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(TrimStart("  a b "), "a b ");
  EXPECT_EQ(TrimEnd("  a b "), "  a b");
}

TEST(Text, InvariantCaseMapping) {
  EXPECT_EQ(ToLowerInvariant("ÄBC"), "äbc");
  EXPECT_EQ(ToUpperInvariant("straße"), "STRAßE");  // simple mapping keeps ß
  EXPECT_TRUE(EqualsIgnoreCase("Image/PNG", "image/png"));
  EXPECT_TRUE(StartsWithIgnoreCase("IMAGE/png", "image/"));
  EXPECT_FALSE(StartsWithIgnoreCase("im", "image/"));
  EXPECT_EQ(FindIgnoreCase("Hello World", "WORLD"), 6u);
  EXPECT_TRUE(ContainsIgnoreCase("Ärger", "äR"));
}

TEST(Text, CaseFoldingMatchesCaseVariantsInEveryScript) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Strings match when their folds are equal. STRASSE and straße both fold to strasse, although
  // the simple upper-case mapping tested above leaves ß alone.
  const Case cases[] = {
      {"ΣΑΣ", "σας", true},         // final sigma
      {"SA", "ſa", true},           // long s
      {"STRASSE", "straße", true},  // full folding
      {"ǅemal", "ǆEMAL", true},     // title case
      {"Ann", "ann", true},        {"ann", "anne", false},
      {"İ", "i", false},  // the default fold keeps the dotted capital apart from i
  };
  for (const Case& c : cases)
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(FoldCase("ΣΑΣ"), "σασ");
  EXPECT_EQ(FoldCase(std::string("a") + char(0xFF)), "a\uFFFD");
  EXPECT_EQ(FoldCase(""), "");
}

TEST(Text, InvalidUtf8IsReplaced) {
  std::string bad = std::string("ok") + char(0xC3) + "x" + char(0xFF);
  EXPECT_FALSE(IsValidUtf8(bad));
  // 0xC3 opens a two-byte sequence that x cannot continue, so only that lead byte is replaced and
  // x survives. 0xFF never occurs in UTF-8.
  EXPECT_EQ(SanitizeUtf8(bad), "ok\uFFFDx\uFFFD");
  EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(bad)));
}

TEST(Text, TextFilesAreUtf8OrUtf16ByTheirMark) {
  struct Case {
    const char* what;
    // Bytes holding a NUL are built with an explicit length, since a bare literal would end at the
    // first NUL. Literals are split before a C or A that would otherwise be read as one more hex
    // digit of the escape.
    std::string bytes;
    // nullopt means the bytes are refused as a whole, not repaired as SanitizeUtf8 does. An empty
    // file still counts as text.
    std::optional<std::string> text;
  } cases[] = {
      {"plain UTF-8", "Caf\u00e9", "Caf\u00e9"},
      {"UTF-8 with a mark", "\xEF\xBB\xBFok", "ok"},
      {"UTF-16, little end first",
       std::string("\xFF\xFE"
                   "C\0\xE9\0",
                   6),
       "C\u00e9"},
      {"UTF-16, big end first, a surrogate pair", std::string("\xFE\xFF\0A\xD8\x3D\xDE\x00", 8),
       "A\U0001F600"},
      {"empty", "", ""},
      {"cp1252", "Caf\xE9", std::nullopt},
      {"a NUL", std::string("A\0B", 3), std::nullopt},
      {"UTF-16 of an odd length",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       std::nullopt},
      {"UTF-16 with a lone surrogate",
       std::string("\xFF\xFE\x3D\xD8"
                   "A\0",
                   6),
       std::nullopt},
      {"UTF-16 holding a NUL", std::string("\xFF\xFE\0\0", 4), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeTextFile(c.bytes), c.text) << c.what;
}

TEST(Text, WordsSplitAtEverythingButLettersDigitsAndMarks) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(WordsOf("Lunch with ANN, on 3rd-Friday!"),
            (Words{"lunch", "with", "ann", "on", "3rd", "friday"}));
  // Combining marks must stay inside a word, or the accent and the Devanagari vowel signs would
  // split it. The accent remains a code point of its own: nothing is composed.
  EXPECT_EQ(WordsOf("cafe\u0301 \u0928\u092E\u0938\u094D\u0924\u0947"),
            (Words{"cafe\u0301", "\u0928\u092E\u0938\u094D\u0924\u0947"}));
  // Scripts without spaces: each character is a word; a Latin run around them stays whole.
  EXPECT_EQ(WordsOf("明天开会with张三"), (Words{"明", "天", "开", "会", "with", "张", "三"}));
  EXPECT_EQ(WordsOf("カタカナ"), (Words{"カ", "タ", "カ", "ナ"}));
  EXPECT_TRUE(WordsOf(" \t-- ").empty());
}

TEST(Text, ContainsWordFindsWordsWhereTheyBegin) {
  struct Case {
    const char* text;
    const char* word;
    // When set, the match must also end at a word boundary; the boundary at its start is required
    // either way.
    bool whole;
    bool found;
  } cases[] = {
      {"another winter", "in", false, false},  // never inside a word
      {"in the kitchen", "in", true, true},
      {"inside", "in", true, false},  // a whole word must end there too
      {"inside", "in", false, true},
      {"water leaks", "leak", false, true},
      {"the leak.", "leak", true, true},
      {"(water)", "water", true, true},
      {"café-owner", "owner", true, true},
      {"明天开会", "开会", false, true},  // no spaces: any character begins a word
      {"say \"hi\"", "\"", true, true},   // an edge that is no letter needs no boundary
      {"", "in", false, false},
      {"in", "", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ContainsWord(c.text, c.word, c.whole), c.found) << c.text << " / " << c.word;
}

}  // namespace
}  // namespace engram
