// The pure pieces of processing: fallback, merge, tags, prompt and reply parsing.

#include <gtest/gtest.h>

#include <string>

#include "memory/memory_service.h"
#include "util/instant.h"
#include "util/text.h"

namespace engram {
namespace {

using M = MemoryService;

// i is not checked: it must stay below 5, the vocabulary size that NormalizeTagsTest asserts. The
// tests address categories by position, so reordering the vocabulary shifts their expectations.
const std::string& Vocab(std::size_t i) { return M::TagVocabulary()[i]; }

// Members are assigned in list order, so a key given twice keeps its last value, the same rule
// ParseAiAnswer follows for repeated members.
AiAnswer Answer(std::initializer_list<std::pair<const char*, AiAnswerValue>> members) {
  AiAnswer a;
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}
AiAnswerValue S(std::string s) { return {AiAnswerValue::Kind::kString, std::move(s), {}}; }
AiAnswerValue A(std::vector<std::string> v) {
  return {AiAnswerValue::Kind::kArray, {}, std::move(v)};
}
// A default-built value, used where Merge must meet a member that is neither a string nor a list.
AiAnswerValue Other() { return {}; }

// The title is the first sentence or line without its end mark, at most 42 UTF-16 units with the
// ellipsis. Sixty x's become 41 plus "…". In the compost text "tomato" ends at 38, and " beds"
// would reach 43, so the cut falls back to the word before. A file name counts only when the text
// is blank, and loses just its last extension. Text that opens with end marks gives the default
// title, not the words after them.
TEST(FallbackMetadataTest, TitleSummaryAndCategory) {
  std::string long_first(60, 'x');
  struct Case {
    std::string content;
    std::optional<std::string> file_name;
    std::string title;
    std::size_t category;
  };
  const Case cases[] = {
      {"Buy milk\nand bread", std::nullopt, "Buy milk", 1},
      {"  Call the client about the report. Then lunch", std::nullopt,
       "Call the client about the report", 0},
      {"Weekly meeting notes", std::nullopt, "Weekly meeting notes", 4},
      {"Read the paper on caches!", std::nullopt, "Read the paper on caches", 2},
      {"明天去医院体检。记得空腹", std::nullopt, "明天去医院体检", 3},
      {long_first + "\nrest", std::nullopt, std::string(41, 'x') + "…", 1},
      // Cut at the end of a word, and said to be cut.
      {"Remember to buy compost for the tomato beds and basil", std::nullopt,
       "Remember to buy compost for the tomato…", 1},
      {"", std::string("photo.jpg"), "photo", 1},
      {"   \n ", std::string("archive.tar.gz"), "archive.tar", 1},
      {"", std::nullopt, M::kDefaultTitle, 1},
      {"", std::string(".jpg"), M::kDefaultTitle, 1},
      {"!!! then text", std::nullopt, M::kDefaultTitle, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto m = M::FallbackMetadata(c.content, c.file_name);
    EXPECT_EQ(m.Title, c.title);
    ASSERT_EQ(m.Tags.size(), 1u);
    EXPECT_EQ(m.Tags[0], Vocab(c.category));
    EXPECT_TRUE(m.People.empty());
    EXPECT_EQ(m.EventDate, "");
    EXPECT_EQ(m.ExtractedText, "");
    // The expected summary is built with the same helpers, so this pins the 180 limit and the
    // trimming. The cut itself is checked with literal text in
    // CutsCountUtf16AndNeverSplitACodePoint.
    EXPECT_EQ(m.Summary, CutAtWord(Trim(c.content), 180));
  }
}

// Slashes, a T separator and single digits are normalised, so 2026-3-5 becomes 2026-03-05. An
// impossible day such as 2026-02-30 is passed over and the search goes on, while an impossible
// time such as 25:00 drops only the time. Digits touching the match rule it out, as in
// 12026-12-200.
TEST(FallbackMetadataTest, TheFirstRealDateIsTheEventDate) {
  struct Case {
    const char* content;
    const char* event_date;
  };
  const Case cases[] = {
      {"Pay the rent on 2026-12-20, remember to pay", "2026-12-20"},
      {"Dentist 2026-3-5 09:30 then lunch", "2026-03-05 09:30"},
      {"Flight 2026/12/20T07:05", "2026-12-20 07:05"},
      {"Not a day: 2026-02-30; the real one: 2026-02-28", "2026-02-28"},
      {"Time past the day: 2026-12-20 25:00", "2026-12-20"},
      {"Phone 0049-170-1234567 and part 12026-12-200", ""},
      {"A quiet afternoon", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M::FallbackMetadata(c.content, std::nullopt).EventDate, c.event_date) << c.content;
  }
}

TEST(FallbackMetadataTest, CutsCountUtf16AndNeverSplitACodePoint) {
  // 40 letters then an emoji (two UTF-16 units): with the ellipsis only the letters fit into 42.
  std::string text = std::string(40, 'a') + "\xF0\x9F\x98\x80" + "tail";
  auto m = M::FallbackMetadata(text, std::nullopt);
  EXPECT_EQ(m.Title, std::string(40, 'a') + "…");
  // 178 letters and the two-unit emoji fill 180, and the last letter makes 181. The ellipsis
  // leaves room for 179 units, which would split the emoji, so it is dropped whole.
  std::string summary_text(178, 'b');
  summary_text += "\xF0\x9F\x98\x80";
  summary_text += "b";
  EXPECT_EQ(M::FallbackMetadata(summary_text, std::nullopt).Summary, std::string(178, 'b') + "…");
  // Truncate counts UTF-16 units, not bytes: a limit of 1 keeps a whole three-byte character, and
  // no ellipsis is added.
  EXPECT_EQ(M::Truncate("\xE4\xB8\xAD\xE6\x96\x87", 1), "\xE4\xB8\xAD");
  EXPECT_EQ(M::Truncate("abc", 3), "abc");
}

TEST(FallbackMetadataTest, TodoIsTheFirstGroupOfTheTodoPattern) {
  struct Case {
    const char* content;
    const char* todo;
  };
  const Case cases[] = {
      {"Remember to renew the passport. It expires soon", "renew the passport"},
      {"TODO: send the invoice\nlater stuff", "send the invoice"},
      {"明天记得买牛奶。", "买牛奶"},
      {"A quiet afternoon", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M::FallbackMetadata(c.content, std::nullopt).Todo, c.todo) << c.content;
}

TEST(MergeTest, AiValuesOfTheRightKindWinOverTheFallback) {
  auto fb = M::FallbackMetadata("Buy milk tomorrow", std::nullopt);
  // No answer at all must hand back the fallback unchanged in every field that the comparison
  // covers.
  EXPECT_EQ(M::Merge(fb, std::nullopt), fb);

  auto m = M::Merge(fb, Answer({{"title", Other()},   // a number: not a string
                                {"summary", S(" ")},  // white space counts as given
                                {"tags", S("work")},  // a string: not a list
                                {"people", A({"Ann", " ", "", "Bo"})},
                                {"event_date", S("2025-03-01")},
                                {"todo", S("")},
                                {"extracted_text", S("receipt")}}));
  EXPECT_EQ(m.Title, fb.Title);
  EXPECT_EQ(m.Summary, " ");
  EXPECT_EQ(m.Tags, fb.Tags);
  // Blank names are filtered one by one; they do not make the whole list invalid.
  EXPECT_EQ(m.People, (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_EQ(m.EventDate, "2025-03-01");
  EXPECT_EQ(m.Todo, fb.Todo);
  EXPECT_EQ(m.ExtractedText, "receipt");

  auto empty = M::Merge(fb, AiAnswer{});
  EXPECT_EQ(empty.Title, fb.Title);
  EXPECT_EQ(empty.ExtractedText, "");
}

TEST(NormalizeTagsTest, KeepsVocabularyWordsOnceInFirstSeenOrder) {
  const auto& v = M::TagVocabulary();
  ASSERT_EQ(v.size(), 5u);
  // New tags come first: v[3] is kept, "urgent" and "misc" are unknown, v[0] matches once trimmed,
  // and the second v[3] is a repeat. Of the existing tags v[0] is already there, so just v[4] is
  // appended.
  EXPECT_EQ(M::NormalizeTags({v[3], "urgent", " " + v[0] + " ", v[3], "misc"}, {v[0], v[4]}),
            (std::vector<std::string>{v[3], v[0], v[4]}));
  // Only unknown words: the existing vocabulary tags stay, else the default category.
  EXPECT_EQ(M::NormalizeTags({"urgent"}, {v[2], "old-label"}), (std::vector<std::string>{v[2]}));
  EXPECT_EQ(M::NormalizeTags({"urgent"}, {}), (std::vector<std::string>{v[1]}));
  EXPECT_EQ(M::NormalizeTags({}, {}), (std::vector<std::string>{v[1]}));
  // Case matters.
  std::string upper = v[0];
  // This arithmetic needs the first vocabulary word to begin with a lowercase ASCII letter.
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  EXPECT_EQ(M::NormalizeTags({upper}, {}), (std::vector<std::string>{v[1]}));
}

TEST(PromptTest, CarriesLocalTimeCategoriesAndTheCutBody) {
  // Must run before the prompt is built. The instant below falls on different days in UTC and
  // Shanghai, so a prompt written in UTC would fail both the date and the weekday check.
  SetLocalTimeZone("Asia/Shanghai");
  // 2025-03-02 (a Sunday) 23:30 UTC is Monday 07:30 in Shanghai.
  Instant now = FromCivilUtc(CivilTime{2025, 3, 2, 23, 30, 0});
  std::string prompt = M::BuildExtractionPrompt("Lunch with Ann", now);
  EXPECT_NE(prompt.find("2025-03-03 07:30"), std::string::npos) << prompt;
  // The weekday in the prompt's own language.
  EXPECT_NE(prompt.find("2025-03-03 07:30 (Monday)"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\"extracted_text\""), std::string::npos);
  EXPECT_NE(prompt.find(Join(M::TagVocabulary(), ", ")), std::string::npos);
  EXPECT_NE(prompt.find(" 5 categories"), std::string::npos);
  // 14 is the length of "Lunch with Ann": the body closes the prompt, with nothing after it.
  EXPECT_EQ(prompt.substr(prompt.size() - 14), "Lunch with Ann");

  // The emoji takes units 4000 and 4001, across the limit of 4000, so it goes entirely and the
  // marker follows the z's. A body of exactly 4000 units, below, is not marked.
  std::string body = std::string(3999, 'z') + "\xF0\x9F\x98\x80" + "after";
  std::string cut = M::BuildExtractionPrompt(body, now);
  EXPECT_EQ(cut.find("after"), std::string::npos);
  EXPECT_NE(cut.find(std::string(3999, 'z') + "\n…(truncated)"), std::string::npos);
  EXPECT_TRUE(IsValidUtf8(cut));
  std::string exact(4000, 'q');
  EXPECT_EQ(M::BuildExtractionPrompt(exact, now).find("truncated"), std::string::npos);

  EXPECT_NE(M::BuildExtractionPrompt("", now).find("(no text; see the attached image)"),
            std::string::npos);
}

TEST(ParseAiAnswerTest, FindsTheObjectBetweenFirstAndLastBrace) {
  auto a = M::ParseAiAnswer(
      "Sure! Here it is:\n```json\n{\"title\": \"T\", \"tags\": [\"work\", 3, null, \"x\"],\n"
      "\"n\": 5, \"title\": \"Last\"}\n```\nAnything else?");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("title"), S("Last"));  // of repeated members the last wins
  // Elements that are not strings, here 3 and null, are skipped without rejecting the list.
  EXPECT_EQ(a->at("tags"), A({"work", "x"}));
  EXPECT_EQ(a->at("n").kind, AiAnswerValue::Kind::kOther);

  // Without an opening brace followed by a closing one there is no object, and the result is empty
  // rather than an error.
  EXPECT_FALSE(M::ParseAiAnswer("no braces at all"));
  EXPECT_FALSE(M::ParseAiAnswer("} backwards {"));
  EXPECT_FALSE(M::ParseAiAnswer(""));
  // Here both braces exist but the text between them is not valid JSON, so the parser throws;
  // callers must handle this apart from the empty result. Two objects fail alike, because the span
  // runs from the first brace of one to the last of the other.
  EXPECT_THROW(M::ParseAiAnswer("{\"title\": \"unterminated}"), std::exception);
  EXPECT_THROW(M::ParseAiAnswer("{\"a\":1} and {\"b\":2}"), std::exception);
  // An empty object is still an answer, distinct from none.
  EXPECT_TRUE(M::ParseAiAnswer("{}"));
}

}  // namespace
}  // namespace engram
