/*
 * Pins down how pieces of recognized text are joined into one transcript. Clean reduces a raw
 * piece to words parted by single spaces, Append adds a piece to a growing text and picks the
 * separator from the end of that text and the start of the piece, and Join turns a list of pieces
 * into one text. The character classes are checked separately, with ASCII and full-width forms.
 */
#include "meeting/transcript_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engram {
namespace {

TEST(TranscriptFormatterTest, CleanFlattensWhiteSpaceAndBlankInput) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  hello \n world\r\n again ", "hello world again"},
      {"\u200B\n\u200B\r\n", ""},
      {"   ", ""},
      {"", ""},
      {"a\tb   c", "a b c"},
      {"zero\u200Bwidth", "zero width"},
      {"bell\x07"
       "and\x1B"
       "escape",
       "bell and escape"},  // control characters, as in the greeting
  };
  for (const auto& c : cases) EXPECT_EQ(TranscriptFormatter::Clean(c.in), c.out) << c.in;
}

// A comma is no sentence end, so "one," and "two" get a space, while "Done." gets a newline. A
// text already ending in a newline gets no second separator, and a blank piece adds nothing.
TEST(TranscriptFormatterTest, AppendJoinsByTheEndOfTheText) {
  struct Case {
    std::string builder, piece, expected;
  } cases[] = {
      {"", ", starts with a comma", ", starts with a comma"},  // a first piece as it is
      {"Done.", "Next", "Done.\nNext"},
      {"Done\u3002", "next", "Done\u3002\nnext"},
      {"Really!", "yes", "Really!\nyes"},
      {"Why?", "because", "Why?\nbecause"},
      {"one,", "two", "one, two"},
      {"word", ", and more", "word, and more"},
      {"word", "\u300Cquoted\u300D", "word\u300Cquoted\u300D"},
      {"line\n", "next", "line\nnext"},
      // What was said twice stays twice, however long.
      {"we agreed on it", "agreed on it", "we agreed on it agreed on it"},
      {"Thank you all.", "Thank you all.", "Thank you all.\nThank you all."},
      {"say hi", "hi", "say hi hi"},
      {"text", "  \n ", "text"},
  };
  for (const auto& c : cases) {
    std::string b = c.builder;
    TranscriptFormatter::Append(b, c.piece);
    EXPECT_EQ(b, c.expected) << c.builder << " + " << c.piece;
  }
}

TEST(TranscriptFormatterTest, JoinOfNothingOrBlanksIsEmpty) {
  EXPECT_EQ(TranscriptFormatter::Join({}), "");
  EXPECT_EQ(TranscriptFormatter::Join({" ", "\n", "\u200B"}), "");
  EXPECT_EQ(TranscriptFormatter::Join({"Hello there.", "How are you?", "fine", ", thanks"}),
            "Hello there.\nHow are you?\nfine, thanks");
}

TEST(TranscriptFormatterTest, SentenceEndsAndPunctuation) {
  for (char32_t c : {U'!', U'.', U'?', U'\u3002', U'\uFF01', U'\uFF1F'})
    EXPECT_TRUE(TranscriptFormatter::IsSentenceEnd(c));
  // The full-width comma U+FF0C is punctuation in the loop below, yet it does not end a sentence.
  for (char32_t c : {U',', U';', U'a', U'\uFF0C'})
    EXPECT_FALSE(TranscriptFormatter::IsSentenceEnd(c));
  for (char32_t c : {U',', U'-', U'(', U')', U'\u201C', U'\u201D', U'_', U'\uFF0C'})
    EXPECT_TRUE(TranscriptFormatter::IsPunctuation(c)) << static_cast<int>(c);
  for (char32_t c : {U'a', U'1', U' ', U'+', U'$'})
    EXPECT_FALSE(TranscriptFormatter::IsPunctuation(c));
}

}  // namespace
}  // namespace engram
