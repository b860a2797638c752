// The projection every record leaves the API in, and the display check for edited texts.

#include "memory/public_item.h"

#include <gtest/gtest.h>

#include "support/time_zones.h"
#include "util/json.h"
#include "web/local_api_readers.h"

namespace engram {
namespace {

using testing::UtcAt;

// The limit of 80 counts UTF-16 units, neither bytes nor characters: the emoji is four bytes but
// two units, so 40 + 2 + 38 just fits and one more x does not. Markup characters, quotes and
// control characters fail at any length, while a missing or blank text passes.
TEST(PublicItem, SafeDisplay) {
  struct Case {
    std::optional<std::string> text;
    bool safe;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"   ", true},
      {"2025-05-01 10:00", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {std::string(40, 'x') + "\xF0\x9F\x98\x80" + std::string(38, 'x'), true},   // 80 UTF-16 units
      {std::string(40, 'x') + "\xF0\x9F\x98\x80" + std::string(39, 'x'), false},  // 81
      {"next <b>week</b>", false},
      {"Tom & Jerry", false},
      {"it's", false},
      {"say \"hi\"", false},
      {"a > b", false},
      {"line\nbreak", false},
      {"tab\there", false},
      {"del\x7F", false},
      {"c1 \xC2\x85 control", false},  // U+0085
      {"caf\xC3\xA9 \xE6\x98\x8E\xE5\xA4\xA9", true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> view;
    // A missing text stays nullopt, so it is tested apart from the empty string.
    if (c.text) view = *c.text;
    EXPECT_EQ(SafeDisplay(view, 80), c.safe) << c.text.value_or("<none>");
  }
}

// The last argument counts 100 ns ticks within the second, and the format cuts them to
// milliseconds without rounding. 9'999'999 ticks give .999; rounding up would carry the second
// case into the next year.
TEST(PublicItem, ApiTimeFormat) {
  EXPECT_EQ(FormatApiTime(UtcAt(2024, 5, 1, 8, 30, 0, 0)), "2024-05-01T08:30:00.000Z");
  EXPECT_EQ(FormatApiTime(UtcAt(2024, 12, 31, 23, 59, 59, 9'999'999)), "2024-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatApiTime(UtcAt(2024, 2, 29, 1, 2, 3, 1'234'567)), "2024-02-29T01:02:03.123Z");
}

// One item is projected twice: first with few optional values set, to show the defaults, then with
// a file, an origin and index data, to show what is derived from them.
TEST(PublicItem, Projection) {
  Item item;
  item.Id = "rec-1";
  item.Title = "Title";
  item.Content = "Body";
  item.Tags = {"work"};
  item.People = {"Ann"};
  item.EventDate = "tomorrow 10:00";
  item.Todo = "call Ann";
  item.Status = kStatusPending;
  item.IndexStatus = "  ";
  item.CreatedAt = UtcAt(2024, 5, 1, 8, 30, 0, 5'000'000);
  item.UpdatedAt = UtcAt(2024, 5, 2, 9, 0, 0, 0);
  item.UserId = "owner";

  PublicItem p = ToPublic(item);
  EXPECT_EQ(p.Id, "rec-1");
  EXPECT_EQ(p.RecordId, "rec-1");
  EXPECT_EQ(p.EventDate, "tomorrow 10:00");
  EXPECT_EQ(p.ContentType, kContentText);  // resolved: no stored file
  EXPECT_EQ(p.SourceType, kSourceManual);
  EXPECT_EQ(p.IndexStatus, kIndexPending);  // blank stored value
  EXPECT_FALSE(p.IndexedAt);
  EXPECT_FALSE(p.FileUrl);
  EXPECT_EQ(p.CreatedAt, "2024-05-01T08:30:00.500Z");

  // The stored text stays in the item, but markup fails the display check, so the projection
  // leaves the date empty, unlike "tomorrow 10:00" above.
  item.EventDate = "<script>";
  item.StoredName = "rec-1.png";
  item.MimeType = "image/png";
  item.Origin = "meeting:2024";
  item.IndexedAt = UtcAt(2024, 5, 3, 0, 0, 0, 0);
  item.IndexStatus = kIndexIndexed;
  item.EditedFields = {"title", "todo"};
  p = ToPublic(item);
  EXPECT_EQ(p.EditedFields, item.EditedFields);
  EXPECT_FALSE(p.EventDate);
  // The address is built from the record id; the stored name "rec-1.png" does not appear in it.
  EXPECT_EQ(p.FileUrl, "/api/records/rec-1/file");
  EXPECT_EQ(p.ContentType, kContentImage);
  EXPECT_EQ(p.SourceType, kSourceMeeting);
  EXPECT_EQ(p.IndexedAt, "2024-05-03T00:00:00.000Z");
  EXPECT_EQ(p.IndexStatus, kIndexIndexed);

  // Every key, in order; the owner's id is not among them.
  p.EditedFields.clear();
  // The list was emptied first so that the output shows an empty list written as [], not as null.
  // The key comparison also depends on Json keeping insertion order: sorted keys would put
  // "content" ahead of "id".
  Json j = api::ToJson(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",           "record_id",  "title",       "content",      "summary",
                      "tags",         "people",     "event_date",  "todo",         "file_name",
                      "stored_name",  "mime_type",  "status",      "content_type", "source_type",
                      "index_status", "indexed_at", "index_error", "created_at",   "updated_at",
                      "origin",       "source_id",  "file_url",    "edited_fields"}));
  EXPECT_TRUE(j["event_date"].is_null());
  EXPECT_EQ(j["edited_fields"], Json::array());
  EXPECT_TRUE(j["file_name"].is_null());
  // Searching the whole dump catches the user id under any key. This works because no other value
  // or key in the item contains "owner".
  EXPECT_EQ(DumpJson(j).find("owner"), std::string::npos);
}

TEST(PublicItem, RequestReaders) {
  auto body = [](const char* text) { return TryParseJson(text); };
  // A missing key, a null and an absent body all read as no value. A value of another type, or a
  // body that is not an object, throws instead.
  EXPECT_EQ(api::BodyString(body(R"({"a":"x"})"), "a"), "x");
  EXPECT_FALSE(api::BodyString(body(R"({"a":null})"), "a"));
  EXPECT_FALSE(api::BodyString(body(R"({})"), "a"));
  EXPECT_FALSE(api::BodyString(std::nullopt, "a"));
  EXPECT_THROW(api::BodyString(body(R"({"a":1})"), "a"), BodyShapeError);
  EXPECT_THROW(api::BodyString(body(R"(["a"])"), "a"), BodyShapeError);

  // Unlike the string reader, this one answers unusable values with the default, here 5. Text is
  // trimmed and parsed, so " -7 " counts. 4294967296 is 2^32, too large for 32 bits, and must not
  // wrap to 0.
  EXPECT_EQ(api::BodyInt(body(R"({"n":7})"), "n", 5), 7);
  EXPECT_EQ(api::BodyInt(body(R"({"n":" -7 "})"), "n", 5), -7);
  EXPECT_EQ(api::BodyInt(body(R"({"n":7.5})"), "n", 5), 5);
  EXPECT_EQ(api::BodyInt(body(R"({"n":4294967296})"), "n", 5), 5);
  EXPECT_EQ(api::BodyInt(body(R"({"n":true})"), "n", 5), 5);

  // In the string and number cases the default is the opposite of the expected result, so falling
  // back to it would fail the test. "yes" therefore reads as false and is not treated as missing;
  // only null or an absent body yields the default here.
  EXPECT_TRUE(api::BodyBool(body(R"({"b":" TRUE "})"), "b", false));
  EXPECT_FALSE(api::BodyBool(body(R"({"b":"yes"})"), "b", true));
  EXPECT_TRUE(api::BodyBool(body(R"({"b":2})"), "b", false));
  EXPECT_FALSE(api::BodyBool(body(R"({"b":0})"), "b", true));
  EXPECT_TRUE(api::BodyBool(body(R"({"b":null})"), "b", true));
  EXPECT_TRUE(api::BodyBool(std::nullopt, "b", true));
  EXPECT_THROW(api::BodyBool(body("3"), "b", true), BodyShapeError);
}

}  // namespace
}  // namespace engram
