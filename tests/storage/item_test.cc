/*
 * Checks the parts of Item that need no database: its defaults, the JSON text used for its lists,
 * and the values it derives from its other fields. The content type, source type and search text
 * are computed from whatever fields are set, with an explicit value winning over a derived one.
 * The relation types are checked here too, since they are also plain values. Most tests run a
 * table of inputs through a single function.
 */
#include "storage/item.h"

#include <gtest/gtest.h>

#include "storage/record_relation.h"

namespace engram {
namespace {

TEST(ItemTest, NewItemDefaults) {
  Item item;
  EXPECT_EQ(item.Status, kStatusReady);
  EXPECT_EQ(item.IndexStatus, kIndexPending);
  // A new item carries no time of its own; zero marks it as not yet set.
  EXPECT_TRUE(IsZero(item.CreatedAt));
  item.Tags.push_back("x");
  EXPECT_TRUE(item.People.empty());
  EXPECT_FALSE(item.HasFile());
  item.StoredName = "";
  EXPECT_FALSE(item.HasFile());
  // Just an empty name means there is no file. A single space counts as a name, unlike the blank
  // checks used for types.
  item.StoredName = " ";
  EXPECT_TRUE(item.HasFile());
}

TEST(ItemTest, JsonListCodec) {
  // Wrong shapes give an empty list, not an error. One element that is not a string spoils the
  // whole list, so "a" is not rescued from ["a", 3].
  for (const char* bad :
       {"", "   ", "null", "{\"a\":1}", "[1,2]", "[\"a\", 3]", "[\"unterminated"}) {
    EXPECT_TRUE(Item::ParseJsonList(std::string(bad)).empty()) << bad;
  }
  EXPECT_TRUE(Item::ParseJsonList(std::optional<std::string>()).empty());
  // Blank entries are dropped on writing, but order and repeats stay.
  EXPECT_EQ(Item::ToJsonList({"a", " ", "", "b", "a"}), "[\"a\",\"b\",\"a\"]");
  EXPECT_EQ(Item::ToJsonList({}), "[]");
  // Non-ASCII letters and HTML characters are written as they are; just quotes and backslashes
  // need escaping here.
  EXPECT_EQ(Item::ToJsonList({"会议", "<b>&", "say \"hi\"\\"}),
            "[\"会议\",\"<b>&\",\"say \\\"hi\\\"\\\\\"]");
  // Dropping blanks does not mean trimming: " spaced " keeps its spaces through a round trip.
  std::vector<std::string> tags = {" spaced ", "会议", "x"};
  EXPECT_EQ(Item::ParseJsonList(Item::ToJsonList(tags)), tags);
  EXPECT_EQ(Item::ParseJsonList("[\"\\u4F1A\\u8BAE\"]"), std::vector<std::string>{"会议"});
  // Compact and spaced forms read alike; anything malformed reads as empty.
  struct Case {
    const char* text;
    std::vector<std::string> values;
  } cases[] = {
      {"[]", {}},
      {"[\"\"]", {""}},
      {"[\"a\",\"b\"]", {"a", "b"}},
      {" [ \"a\" , \"b\" ] ", {"a", "b"}},
      {"[\"a\",]", {}},
      {"[\"a\"]x", {}},
      {"[\"a\"", {}},
      {"[\"\xff\"]", {}},
      {"[\"tab\\there\"]", {"tab\there"}},
  };
  // Reading is looser than writing in two ways: an empty string inside a list is kept, and a raw
  // tab within a string is accepted. A byte that is not valid UTF-8 still empties the list.
  for (const auto& c : cases)
    EXPECT_EQ(Item::ParseJsonList(std::string(c.text)), c.values) << c.text;
}

TEST(ItemTest, ResolveContentType) {
  struct Case {
    std::optional<std::string> content_type, mime, stored;
    const char* expected;
  } cases[] = {
      {"audio", "image/png", std::nullopt, "audio"},
      {"  ", "image/png", "a.png", kContentImage},
      {std::nullopt, "IMAGE/JPEG", "a.jpg", kContentImage},
      {std::nullopt, "Audio/wav", "a.wav", kContentAudio},
      {std::nullopt, std::nullopt, std::nullopt, kContentText},
      {std::nullopt, std::nullopt, "", kContentText},
      {std::nullopt, "application/pdf", "a.pdf", kContentFile},
  };
  // An explicit type wins even against a contrary MIME type, and a blank one counts as unset.
  // After that the MIME prefix decides, in any letter case. Any other stored file is a plain file,
  // and with no stored name the result is text.
  for (const auto& c : cases) {
    Item item;
    item.ContentType = c.content_type;
    item.MimeType = c.mime;
    item.StoredName = c.stored;
    EXPECT_EQ(item.ResolveContentType(), c.expected);
  }
}

TEST(ItemTest, ResolveSourceType) {
  struct Case {
    std::optional<std::string> source_type, origin;
    const char* expected;
  } cases[] = {
      {"custom", "meeting", "custom"},
      {std::nullopt, "Meeting-Notes", kSourceMeeting},
      {std::nullopt, "meeting message", kSourceMeeting},
      {std::nullopt, "text MESSAGE", kSourceMessage},
      {std::nullopt, "web clipper", kSourceImport},
      {std::nullopt, "  ", kSourceManual},
      {" ", std::nullopt, kSourceManual},
  };
  // "meeting message" contains both words and gives meeting, so that word has to be tested first.
  // Any other origin that is not blank counts as an import, and a blank or missing one as manual.
  for (const auto& c : cases) {
    Item item;
    item.SourceType = c.source_type;
    item.Origin = c.origin;
    EXPECT_EQ(item.ResolveSourceType(), c.expected);
  }
}

TEST(ItemTest, SearchText) {
  Item only_tags;
  only_tags.Tags = {"a", "b"};
  // Empty parts add no line breaks, so tags alone give a single line.
  EXPECT_EQ(only_tags.SearchText(), "a b");
  Item item;
  item.Title = "T";
  item.Summary = " ";
  item.Content = "body";
  item.Todo = "call";
  // With a blank summary the title fills two lines, followed by content and to-do.
  EXPECT_EQ(item.SearchText(), "T\nT\nbody\ncall");
  EXPECT_EQ(Item().SearchText(), "");
}

TEST(RelationTypesTest, IsValid) {
  EXPECT_TRUE(RelationTypes::IsValid(RelationTypes::kRelated));
  for (const char* name : RelationTypes::kAll) EXPECT_TRUE(RelationTypes::IsValid(name));
  // Names must match exactly, with no trimming and no change of letter case.
  EXPECT_FALSE(RelationTypes::IsValid("related "));
  EXPECT_FALSE(RelationTypes::IsValid("Related"));
  EXPECT_FALSE(RelationTypes::IsValid(""));
  EXPECT_FALSE(RelationTypes::IsValid(std::optional<std::string>()));
  // The default type of a new relation is the first entry of kAll, so reordering that list would
  // change the default.
  EXPECT_EQ(RecordRelation().RelationType, RelationTypes::kAll[0]);
}

}  // namespace
}  // namespace engram
