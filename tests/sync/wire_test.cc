// The sync exchange's JSON text and the conversions between stored and wire records.

#include "sync/wire.h"

#include <gtest/gtest.h>

#include "storage/record_relation.h"
#include "sync/sync_service.h"
#include "util/json.h"

namespace engram {
namespace {

// The parsed result is dereferenced unchecked, so pass only literals that ParseIsoToUtc accepts.
// Expected instants come from that function rather than from ParseWireInstant, which keeps a wrong
// wire parser from agreeing with itself.
Instant At(const char* iso) { return *ParseIsoToUtc(iso); }

TEST(WireInstant, FormatsUtcWithTrimmedFraction) {
  // A tick is the seventh decimal of a second: .123456 plus 7 ticks gives .1234567. Trailing zeros
  // are left out, and a whole second has no decimal point at all. ZeroInstant is the first moment
  // of year 1 and has a text like the others.
  struct Case {
    Instant t;
    const char* text;
  } cases[] = {
      {At("2024-05-01T08:30:00Z"), "2024-05-01T08:30:00Z"},
      {At("2024-05-01T08:30:00.5Z"), "2024-05-01T08:30:00.5Z"},
      {At("2024-05-01T08:30:00.123456Z") + Ticks(7), "2024-05-01T08:30:00.1234567Z"},
      {ZeroInstant(), "0001-01-01T00:00:00Z"},
  };
  // Each case runs in both directions, so formatting and parsing stay inverses down to the last
  // tick.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatWireInstant(c.t), c.text);
    EXPECT_EQ(ParseWireInstant(c.text), c.t) << c.text;
  }
}

// An offset is taken off to reach UTC: 10:30 at +02:00 is 08:30, and 03:30 at -05:00 is also
// 08:30.
TEST(WireInstant, ReadsOffsetsAsTheirMomentAndZonelessAsUtc) {
  EXPECT_EQ(ParseWireInstant("2024-05-01T10:30:00+02:00"), At("2024-05-01T08:30:00Z"));
  EXPECT_EQ(ParseWireInstant("2024-05-01T03:30:00-05:00"), At("2024-05-01T08:30:00Z"));
  EXPECT_EQ(ParseWireInstant("2024-05-01T08:30:00"), At("2024-05-01T08:30:00Z"));
  // A lower-case z is accepted too, and all seven decimals count: .1234567 is 1234567 ticks.
  EXPECT_EQ(ParseWireInstant("2024-05-01T08:30:00.1234567z"),
            At("2024-05-01T08:30:00Z") + Ticks(1234567));
  // A date without a time is refused, as are month 13 and year 0. Bad text gives an empty result
  // here, and it is the message parser that turns it into a WireFormatError.
  for (const char* bad :
       {"", "yesterday", "2024-05-01", "2024-13-01T00:00:00Z", "0000-01-01T00:00:00Z"})
    EXPECT_FALSE(ParseWireInstant(bad)) << bad;
}

// Positions do not count as content: a request that only says how far the device has read is still
// empty.
TEST(WireJson, EmptyRequestCarriesPositionsEmptyListsAndNullProfile) {
  WireRequest r;
  r.SinceSeqItems = 7;
  r.SinceSeqRelations = 9;
  EXPECT_TRUE(r.IsEmpty());
  // The comparison is on the exact text, so member order, empty lists written as [] and the null
  // profile are all fixed by it. Reordering or omitting a member fails here.
  EXPECT_EQ(
      SerializeWireRequest(r),
      R"({"SinceSeqItems":7,"SinceSeqChat":0,"SinceSeqFiles":0,"SinceSeqProfile":0,"SinceSeqRelations":9,)"
      R"("Items":[],"Chat":[],"Files":[],"Profile":null,"Relations":[]})");
}

TEST(WireJson, EveryMemberIsWrittenInOrderWithNullsForAbsentValues) {
  WireItem item;
  item.Id = "a";
  item.Tags = std::vector<std::string>{"work"};
  item.UpdatedAt = At("2024-05-01T08:30:00Z");
  // Reading the keys back in written order depends on Json keeping members as they stand in the
  // text. A container sorted by name would put Chat-like names such as "Content" ahead of "Id" and
  // fail the check below.
  Json j = *TryParseJson(SerializeWireRequest(WireRequest{.Items = {item}}));
  std::vector<std::string> keys;
  for (auto it = j["Items"][0].begin(); it != j["Items"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "Id",           "Title",    "Content",    "Summary",    "Tags",     "People",
                "EventDate",    "Todo",     "FileName",   "StoredName", "MimeType", "Status",
                "Origin",       "SourceId", "CreatedAt",  "UpdatedAt",  "Deleted",  "DeletedAt",
                "EditedFields", "EditedAt", "MergedInto", "MergeSaw"}));
  // Unset values are written as null instead of being left out, while Deleted is a plain flag and
  // is written as false.
  EXPECT_TRUE(j["Items"][0]["Title"].is_null());
  EXPECT_TRUE(j["Items"][0]["People"].is_null());
  EXPECT_EQ(j["Items"][0]["Deleted"], false);
  EXPECT_EQ(j["Items"][0]["UpdatedAt"], "2024-05-01T08:30:00Z");
}

// Every structure is compared whole after serializing and parsing, so a member that only one of
// the two directions handles shows up as a difference, provided the sample gives it a value other
// than its default.
TEST(WireJson, RequestAndResponseSurviveTheirText) {
  WireRequest req;
  req.SinceSeqChat = 3;
  WireItem item;
  item.Id = "r1";
  // Quotes need escaping and the umlauts take several bytes in UTF-8; both have to come back
  // unchanged.
  item.Title = "Grüße \"quoted\"";
  item.People = std::vector<std::string>{"Ann", "李"};
  item.EditedFields = std::vector<std::string>{"title", "todo"};
  item.CreatedAt = At("2024-01-02T03:04:05.25Z");
  item.UpdatedAt = item.CreatedAt;
  item.EditedAt = std::map<std::string, Instant>{{"title", *item.CreatedAt},
                                                 {"todo", At("2024-01-02T03:04:00Z")}};
  WireItem merged_away;
  merged_away.Id = "r0";
  merged_away.Deleted = true;
  // All three times take the item's creation time.
  merged_away.DeletedAt = merged_away.UpdatedAt = merged_away.CreatedAt = item.CreatedAt;
  merged_away.MergedInto = "m1";
  merged_away.MergeSaw = std::map<std::string, Instant>{{"content", At("2024-01-01T00:00:00Z")}};
  req.Items = {item, merged_away};
  req.Chat = {
      WireChat{.Id = "c1", .Role = "assistant", .Content = "hi", .CreatedAt = item.CreatedAt}};
  req.Files = {WireFile{
      .Id = "f.png", .MimeType = "image/png", .DataBase64 = "AAEC", .UpdatedAt = item.CreatedAt}};
  req.Profile = WireProfile{.Email = "a@example.com", .UpdatedAt = item.CreatedAt};
  req.Relations = {WireRelation{.RelationId = "x",
                                .FromRecordId = "r1",
                                .ToRecordId = "r2",
                                .Deleted = true,
                                .DeletedAt = item.CreatedAt}};
  // The parsed side can be empty, and an empty result never equals req, so a refused text fails
  // here as well.
  EXPECT_EQ(ParseWireRequest(SerializeWireRequest(req)), req);

  WireResponse resp;
  resp.SinceSeqItems = 12;
  resp.Items = req.Items;
  resp.Chat = req.Chat;
  resp.Files = req.Files;
  resp.Profile = WireProfile{.Username = "ann", .Email = "b@example.com", .DisplayName = "Ann"};
  resp.Relations = req.Relations;
  // More is set to true because false is its default, and losing the member would go unnoticed.
  resp.More = true;
  EXPECT_EQ(ParseWireResponse(SerializeWireResponse(resp)), resp);
}

// A null member reads the same as a missing one, also for lists and numbers, and unknown members
// are skipped without an error.
TEST(WireJson, MissingAndNullMembersKeepDefaults) {
  for (const char* body :
       {R"({})", R"({"Items":null,"Chat":null,"Files":null,"Relations":null,"More":null,)"
                 R"("SinceSeqItems":null,"Profile":null,"Unknown":[1,2]})"}) {
    auto r = ParseWireResponse(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(*r, WireResponse{}) << body;
  }
  // The defaults apply inside list elements too: a chat message without a role becomes the user's,
  // and a record with only an Id equals a fresh WireItem with that Id.
  auto r = ParseWireResponse(R"({"Chat":[{"Id":"c","Content":"x"}],"Items":[{"Id":"i"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Chat[0].Role, "user");
  EXPECT_EQ(r->Items[0], WireItem{.Id = "i"});
  // A body that is just null gives an empty result without throwing, unlike an array, which is an
  // error in the table further down.
  EXPECT_FALSE(ParseWireResponse("null"));
}

// Names in another case count as unknown members, so they are skipped and the defaults stand.
TEST(WireJson, NamesAreCaseSensitive) {
  auto r = ParseWireResponse(R"({"more":true,"sinceSeqItems":5,"items":[{"Id":"a"}]})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->More);
  EXPECT_FALSE(r->SinceSeqItems);
  EXPECT_TRUE(r->Items.empty());
}

// One bad member fails the whole response, however deep it sits, so a caller gets no partly read
// one. Numbers are not coerced: 1.5 and "3" are both refused as a position.
TEST(WireJson, WrongTypesAndBrokenTextAreErrorsNamingTheMember) {
  struct Case {
    const char* body;
    const char* names;
  } cases[] = {
      {R"({"More":"yes"})", "More"},
      {R"({"SinceSeqItems":1.5})", "SinceSeqItems"},
      {R"({"SinceSeqItems":"3"})", "SinceSeqItems"},
      {R"({"Items":{}})", "Items"},
      {R"({"Items":[{"Id":5}]})", "Id"},
      {R"({"Items":[{"Id":"a","Tags":["x",1]}]})", "Tags"},
      {R"({"Items":[{"Id":"a","UpdatedAt":"soon"}]})", "UpdatedAt"},
      {R"({"Items":[{"Id":"a","EditedAt":["2024-01-02T03:04:00Z"]}]})", "EditedAt"},
      {R"({"Items":[{"Id":"a","EditedAt":{"title":"soon"}}]})", "EditedAt"},
      {R"({"Items":[7]})", "record"},
      {R"({"Profile":"me"})", "profile"},
      {R"([1,2])", "object"},
      {R"({"Items":[)", "JSON"},
      {"", "JSON"},
  };
  // The names column is a piece of text that the error message must contain, so the rest of the
  // wording is free to change. For a bad value inside a record it is the inner member, such as
  // Tags, and not the list around it.
  for (const auto& c : cases) {
    try {
      ParseWireResponse(c.body);
      // Reached only if the parse did not throw. An exception of another type passes the catch
      // below and fails the test as well.
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const WireFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
          << c.body << ": " << e.what();
    }
  }
}

// ---- conversions ----

TEST(SyncConversions, ItemToWireCopiesTheSyncedFieldsOnly) {
  Item item;
  item.Id = "r";
  item.Title = "T";
  item.Tags = {"work"};
  item.StoredName = "abc.png";
  item.ContentType = "image";
  item.UserId = "u1";
  item.IndexStatus = kIndexIndexed;
  item.CreatedAt = At("2024-01-01T00:00:00Z");
  item.UpdatedAt = At("2024-01-02T00:00:00Z");
  WireItem w = SyncService::ToWire(item);
  EXPECT_EQ(w.Id, "r");
  EXPECT_EQ(w.Title, "T");
  EXPECT_EQ(w.Tags, std::vector<std::string>{"work"});
  EXPECT_EQ(w.StoredName, "abc.png");
  // The item's status was not set above, so this is what goes out for a record left at its
  // default.
  EXPECT_EQ(w.Status, kStatusReady);
  EXPECT_EQ(w.CreatedAt, item.CreatedAt);
  EXPECT_EQ(w.UpdatedAt, item.UpdatedAt);
  EXPECT_FALSE(w.Deleted);
  EXPECT_FALSE(w.DeletedAt);
  // The search runs over the whole text, so the owner or the index status is found under whatever
  // member name it might leak. Sample values added above must not contain "u1" or "indexed"
  // themselves.
  std::string text = SerializeWireRequest(WireRequest{.Items = {w}});
  EXPECT_EQ(text.find("u1"), std::string::npos);
  EXPECT_EQ(text.find("indexed"), std::string::npos);
}

TEST(SyncConversions, DeletionCarriesOneInstantThrice) {
  Instant t = At("2024-03-03T03:03:03.123Z");
  WireItem w = SyncService::ToWireDeletion(Tombstone{"gone", t});
  // Comparing the whole struct also shows that a deletion carries no title, content or other field
  // of the record, and that an ordinary one names no merge.
  EXPECT_EQ(
      w, (WireItem{.Id = "gone", .CreatedAt = t, .UpdatedAt = t, .Deleted = true, .DeletedAt = t}));
  // A merge's deletion of a source also names the merged record and what the merge saw of it.
  const Instant edited = At("2024-03-01T00:00:00Z");
  w = SyncService::ToWireDeletion(Tombstone{"source", t, "merged", {{"title", edited}}});
  EXPECT_EQ(w.MergedInto, std::optional<std::string>("merged"));
  EXPECT_EQ(w.MergeSaw, (std::map<std::string, Instant>{{"title", edited}}));
}

// The sample role is "assistant" because a message without a role reads as "user", which would
// hide a lost one.
TEST(SyncConversions, ChatRowKeepsItsRole) {
  ChatRow row{"c", "assistant", "hello", At("2024-01-01T00:00:00Z"), ""};
  EXPECT_EQ(
      SyncService::ToWireChat(row),
      (WireChat{
          .Id = "c", .Role = "assistant", .Content = "hello", .CreatedAt = row.CreatedAtUtc}));
}

// The second argument stands in for times the wire record lacks, and a missing status becomes
// ready. The owner stays unset, since the wire record does not carry one.
TEST(SyncConversions, ToItemFillsAbsentValues) {
  Instant now = At("2025-06-01T12:00:00Z");
  Item item = SyncService::ToItem(WireItem{.Id = "x"}, now);
  EXPECT_EQ(item.Id, "x");
  EXPECT_EQ(item.Title, "");
  EXPECT_EQ(item.Content, "");
  EXPECT_TRUE(item.Tags.empty());
  EXPECT_EQ(item.Status, kStatusReady);
  EXPECT_EQ(item.CreatedAt, now);
  EXPECT_EQ(item.UpdatedAt, now);
  EXPECT_FALSE(item.StoredName);
  EXPECT_FALSE(item.EventDate);
  EXPECT_FALSE(item.UserId);

  // UpdatedAt falls back to now even though CreatedAt is given. Relations differ: theirs falls
  // back to CreatedAt.
  WireItem w{.Id = "y",
             .Title = "t",
             .Todo = "call",
             .Status = "pending",
             .CreatedAt = At("2024-01-01T00:00:00Z")};
  item = SyncService::ToItem(w, now);
  EXPECT_EQ(item.Title, "t");
  EXPECT_EQ(item.Todo, "call");
  EXPECT_EQ(item.Status, "pending");
  EXPECT_EQ(item.CreatedAt, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(item.UpdatedAt, now);

  // A marked field keeps its edit time; one marked without a time (an older peer's) counts
  // as written at the version's last change; a time of an unmarked field is dropped.
  w = WireItem{.Id = "z",
               .UpdatedAt = At("2024-02-01T00:00:00Z"),
               .EditedFields = std::vector<std::string>{"title", "todo"},
               .EditedAt = std::map<std::string, Instant>{{"title", At("2024-01-05T00:00:00Z")},
                                                          {"summary", now}}};
  item = SyncService::ToItem(w, now);
  EXPECT_EQ(item.EditedAt, (decltype(item.EditedAt){{"title", At("2024-01-05T00:00:00Z")},
                                                    {"todo", At("2024-02-01T00:00:00Z")}}));
  EXPECT_EQ(SyncService::ToWire(item).EditedAt,
            (std::map<std::string, Instant>{{"title", At("2024-01-05T00:00:00Z")},
                                            {"todo", At("2024-02-01T00:00:00Z")}}));
}

// Both kinds of slash separate components, and only what follows the last one is kept. If that is
// empty, "..", or holds a line break, the item gets no stored name, but the record itself is still
// converted.
TEST(SyncConversions, StoredNameFromTheServerKeepsOnlyASafeLastComponent) {
  struct Case {
    const char* sent;
    std::optional<std::string> kept;
  } cases[] = {
      {"abc.png", "abc.png"},      {"../../etc/passwd", "passwd"},
      {"/abs/dir/f.jpg", "f.jpg"}, {"dir\\win.gif", "win.gif"},
      {"..", std::nullopt},        {"a/..", std::nullopt},
      {"a/", std::nullopt},        {"", std::nullopt},
      {"bad\nname", std::nullopt},
  };
  for (const auto& c : cases) {
    Item item = SyncService::ToItem(WireItem{.Id = "x", .StoredName = c.sent}, ZeroInstant());
    EXPECT_EQ(item.StoredName, c.kept) << c.sent;
  }
}

TEST(SyncConversions, RelationRoundTripAndRefusals) {
  RecordRelation r;
  r.RelationId = "rel";
  r.UserId = "u";
  r.FromRecordId = "a";
  r.ToRecordId = "b";
  r.RelationType = RelationTypes::kFollows;
  r.ProjectId = "p";
  r.CreatedAt = At("2024-01-01T00:00:00Z");
  r.UpdatedAt = At("2024-01-02T00:00:00Z");
  r.DeletedAt = At("2024-01-02T00:00:00Z");
  WireRelation w = SyncService::ToWireRelation(r);
  EXPECT_TRUE(w.Deleted);
  auto back = SyncService::ToRelation(w, ZeroInstant());
  ASSERT_TRUE(back);
  // The wire relation does not carry the owner, so it is cleared before the comparison; all other
  // fields must survive the round trip.
  r.UserId.reset();
  EXPECT_EQ(*back, r);

  Instant now = At("2025-01-01T00:00:00Z");
  // An Id of spaces counts as empty. A blank type is refused too, although an absent one gets the
  // default, as the last check of this test shows.
  for (auto broken :
       {WireRelation{.RelationId = "", .FromRecordId = "a", .ToRecordId = "b"},
        WireRelation{.RelationId = "x", .FromRecordId = " ", .ToRecordId = "b"},
        WireRelation{.RelationId = "x", .FromRecordId = "a", .ToRecordId = ""},
        WireRelation{
            .RelationId = "x", .FromRecordId = "a", .ToRecordId = "b", .RelationType = " \t"}})
    EXPECT_FALSE(SyncService::ToRelation(broken, now));

  // A deletion sent without any times is dated now, so the relation still arrives as deleted and
  // not as a live one.
  auto deleted_now = SyncService::ToRelation(
      WireRelation{.RelationId = "x", .FromRecordId = "a", .ToRecordId = "b", .Deleted = true},
      now);
  ASSERT_TRUE(deleted_now);
  EXPECT_EQ(deleted_now->DeletedAt, now);
  EXPECT_EQ(deleted_now->CreatedAt, now);

  // The creation time is used for the missing UpdatedAt in preference to now, so an old relation
  // does not look freshly changed.
  Instant created = At("2024-02-02T00:00:00Z");
  auto only_created = SyncService::ToRelation(
      WireRelation{.RelationId = "x", .FromRecordId = "a", .ToRecordId = "b", .CreatedAt = created},
      now);
  ASSERT_TRUE(only_created);
  EXPECT_EQ(only_created->UpdatedAt, created);
  EXPECT_FALSE(only_created->DeletedAt);
  EXPECT_EQ(only_created->RelationType, RelationTypes::kDefault);
}

// The limit counts characters, not bytes. "äöü€x" is 2+2+2+3+1 = 10 bytes in UTF-8, and a limit of
// 4 keeps the first 9; cutting at 4 bytes would leave only "äö".
TEST(SyncConversions, TrimCutsWholeCharacters) {
  EXPECT_EQ(SyncService::Trim("abc", 5), "abc");
  EXPECT_EQ(SyncService::Trim("abcdef", 3), "abc");
  EXPECT_EQ(SyncService::Trim("äöü€x", 4), "äöü€");
  EXPECT_EQ(SyncService::Trim(std::string(500, 'x'), 200).size(), 200u);
}

}  // namespace
}  // namespace engram
