// The sync request of the real engram-server process (POST /api/sync): per-stream round trips,
// which version wins, tombstones, repeated pushes, paging, file limits, sign-in and isolation
// between accounts, and refused bodies that store nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "server_fixture.h"
#include "storage/sqlite.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/http_client.h"
#include "util/instant.h"
#include "util/json.h"
#include "util/text.h"

namespace engram {
namespace {

using testing::Answer;
using testing::EngramServerProcess;
using testing::TempDir;

constexpr const char* kStreams[] = {"Items", "Chat", "Files", "Profile", "Relations"};
constexpr const char* kPositions[] = {"SinceSeqItems", "SinceSeqChat", "SinceSeqFiles",
                                      "SinceSeqProfile", "SinceSeqRelations"};

// "2026-12-17T10:00:00Z" moved on by the seconds given.
std::string At(int seconds) {
  char out[40];
  std::snprintf(out, sizeof out, "2026-12-17T%02d:%02d:%02dZ", 10 + seconds / 3600,
                seconds / 60 % 60, seconds % 60);
  return out;
}

Json Item(const std::string& id, const std::string& title, const std::string& updated) {
  Json j = Json::object();
  j["Id"] = id;
  j["Title"] = title;
  j["Content"] = "content of " + title;
  j["Summary"] = nullptr;
  j["Tags"] = Json::array({"a", "b"});
  j["People"] = nullptr;
  for (const char* k :
       {"EventDate", "Todo", "FileName", "StoredName", "MimeType", "Status", "Origin", "SourceId"})
    j[k] = nullptr;
  j["CreatedAt"] = At(0);
  j["UpdatedAt"] = updated;
  j["Deleted"] = false;
  j["DeletedAt"] = nullptr;
  j["EditedFields"] = nullptr;
  j["EditedAt"] = nullptr;
  return j;
}

// The version of a user's edit of the title: only such a version, made after a deletion, brings
// a deleted record back.
Json Edited(Json item) {
  item["EditedFields"] = Json::array({"title"});
  item["EditedAt"] = Json{{"title", item["UpdatedAt"]}};
  return item;
}

// A deletion as the app sends it: every time set to the moment of the deletion.
Json Deletion(const std::string& id, const std::string& when) {
  Json j = Item(id, "", when);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "Id") *it = nullptr;
  j["CreatedAt"] = when;
  j["UpdatedAt"] = when;
  j["Deleted"] = true;
  j["DeletedAt"] = when;
  return j;
}

Json Chat(const std::string& id, const std::string& content, const std::string& at) {
  return Json{{"Id", id}, {"Role", "user"}, {"Content", content}, {"CreatedAt", at}};
}

Json File(const std::string& id, const std::string& bytes, const std::string& updated) {
  return Json{{"Id", id},
              {"MimeType", "image/png"},
              {"DataBase64", Base64Encode(bytes)},
              {"UpdatedAt", updated}};
}

Json Relation(const std::string& id, const std::string& updated, bool deleted = false) {
  return Json{{"RelationId", id},     {"FromRecordId", "r1"},
              {"ToRecordId", "r2"},   {"RelationType", "related"},
              {"ProjectId", nullptr}, {"EventId", nullptr},
              {"CreatedAt", At(0)},   {"UpdatedAt", updated},
              {"Deleted", deleted},   {"DeletedAt", deleted ? Json(updated) : Json(nullptr)}};
}

// A WireRequest with every member; positions from a previous reply when given.
Json Request(const Json& positions = Json::object()) {
  Json j = Json::object();
  for (const char* p : kPositions) j[p] = positions.contains(p) ? positions[p] : Json(0);
  j["Items"] = Json::array();
  j["Chat"] = Json::array();
  j["Files"] = Json::array();
  j["Profile"] = nullptr;
  j["Relations"] = Json::array();
  return j;
}

// Everything a device has pulled, by stream and key (the last version received).
struct Pulled {
  std::map<std::string, std::map<std::string, Json>> streams;
  Json positions = Json::object();
  Json profile;
  int replies = 0;
  std::size_t Count(const char* stream) { return streams[stream].size(); }
};

class SyncServerTest : public ServerFixture {
 protected:
  Answer Send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& token) {
    HttpClientRequest r;
    r.method = method;
    r.url = url_ + path;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    HttpClientResponse response = sync_client_.Send(r);
    return Answer{.status = response.status,
                  .body = TryParseJson(response.body).value_or(Json()),
                  .text = response.body};
  }
  Answer Sync(const std::string& token, const Json& request) {
    return Send("POST", "/api/sync", DumpJson(request), token);
  }
  // Posts and expects a 200 reply that is a whole WireResponse.
  Json SyncOk(const std::string& token, const Json& request) {
    Answer a = Sync(token, request);
    EXPECT_EQ(a.status, 200) << a.text.substr(0, 500);
    ExpectWireResponse(a.body);
    return a.body;
  }

  // A new account; the token of its first session.
  std::string Account(const std::string& name) {
    return GetString(server_->Register(name, name + "@example.com"), "token").value_or("");
  }
  // A second session of the account: a second device.
  std::string Login(const std::string& name) {
    Answer a = Send("POST", "/api/auth/login",
                    DumpJson(Json{{"account", name}, {"password", "password 1"}}), "");
    EXPECT_EQ(a.status, 200) << a.text;
    return GetString(a.body, "token").value_or("");
  }

  // Rounds with nothing to push until the server has nothing more.
  Pulled PullAll(const std::string& token, Pulled from = {}) {
    for (int guard = 0; guard < 100; ++guard) {
      Json reply = SyncOk(token, Request(from.positions));
      ++from.replies;
      for (const char* p : kPositions) from.positions[p] = reply[p];
      for (const char* s : {"Items", "Chat", "Files", "Relations"})
        for (const Json& e : reply[s])
          from.streams[s][e.value(s == std::string("Relations") ? "RelationId" : "Id", "")] = e;
      if (!reply["Profile"].is_null()) from.profile = reply["Profile"];
      if (!reply["More"].get<bool>()) return from;
    }
    ADD_FAILURE() << "the server never ran out of pages";
    return from;
  }

  static void ExpectWireResponse(const Json& body) {
    ASSERT_TRUE(body.is_object());
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "SinceSeqItems", "SinceSeqChat", "SinceSeqFiles", "SinceSeqProfile",
                        "SinceSeqRelations", "Items", "Chat", "Files", "Profile", "Relations",
                        "More", "KeptItems", "KeptRelations", "ServerTime", "MaxEntryBytes",
                        "MaxFileBytes", "QuotaBytes", "UsedBytes", "FilesOverQuota"}));
    for (const char* p : kPositions) EXPECT_TRUE(body[p].is_number_integer()) << p;
    for (const char* s : {"Items", "Chat", "Files", "Relations", "KeptItems", "KeptRelations"})
      EXPECT_TRUE(body[s].is_array()) << s;
    EXPECT_TRUE(body["Profile"].is_null() || body["Profile"].is_object());
    EXPECT_TRUE(body["More"].is_boolean());
    EXPECT_TRUE(body["ServerTime"].is_string());
    EXPECT_TRUE(body["MaxEntryBytes"].is_number_integer());
    EXPECT_EQ(body["MaxFileBytes"], 12 * 1024 * 1024);
  }

  static void ExpectJsonError(const Answer& a, int status) {
    EXPECT_EQ(a.status, status) << a.text;
    ASSERT_TRUE(a.body.is_object()) << a.text;
    EXPECT_EQ(GetBool(a.body, "success"), false) << a.text;
    EXPECT_FALSE(GetString(a.body, "error").value_or("").empty()) << a.text;
  }

  std::int64_t StoredEntries() {
    Connection c((dir_.path() / "data" / "server.db").string(), true);
    return c.QueryInt64("SELECT COUNT(*) FROM sync_entries");
  }

  HttpClient sync_client_{std::chrono::seconds(120)};
};

TEST_F(SyncServerTest, EveryStreamTravelsToTheOtherDeviceAndNotBackToItsSender) {
  Start();
  std::string a = Account("ann");
  std::string b = Login("ann");
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\xff", 10) + "bytes";
  Json item = Item("r1", "Grüße \"quoted\" \\ line\nbreak", At(5));
  item["StoredName"] = "f1.png";
  item["Tags"] = Json::array({"x", "ü"});
  item["EditedFields"] = Json::array({"title", "todo"});
  item["EditedAt"] = Json{{"title", At(4)}, {"todo", At(5)}};
  Json push = Request();
  push["Items"].push_back(item);
  push["Chat"].push_back(Chat("c1", "hello", At(1)));
  push["Files"].push_back(File("f1.png", png, At(5)));
  push["Profile"] =
      Json{{"Username", "ignored"}, {"Email", "ann@example.com"}, {"DisplayName", nullptr},
           {"AvatarMime", nullptr}, {"AvatarBase64", nullptr},    {"UpdatedAt", At(2)}};
  push["Relations"].push_back(Relation("rel1", At(3)));
  push["IsEmpty"] = false;  // a member the server does not use
  Json reply = SyncOk(a, push);
  // The sender gets nothing of its own back, but the new positions and the profile.
  for (const char* s : {"Items", "Chat", "Files", "Relations"}) EXPECT_TRUE(reply[s].empty()) << s;
  for (const char* p : kPositions) EXPECT_EQ(reply[p], 1) << p;
  EXPECT_EQ(reply["More"], false);
  ASSERT_TRUE(reply["Profile"].is_object());
  EXPECT_EQ(reply["Profile"]["Username"], "ann") << "the account's name, not the pushed one";
  EXPECT_EQ(reply["Profile"]["Email"], "ann@example.com");

  // Its next round, from the new positions, is empty and carries no profile.
  Json positions = reply;
  Json idle = SyncOk(a, Request(positions));
  for (const char* s : {"Items", "Chat", "Files", "Relations"}) EXPECT_TRUE(idle[s].empty()) << s;
  EXPECT_TRUE(idle["Profile"].is_null());
  for (const char* p : kPositions) EXPECT_EQ(idle[p], 1) << p;

  // The second device receives each entry exactly as sent.
  Pulled got = PullAll(b);
  EXPECT_EQ(got.replies, 1);
  ASSERT_EQ(got.Count("Items"), 1u);
  EXPECT_EQ(got.streams["Items"]["r1"], item);
  EXPECT_EQ(got.streams["Chat"]["c1"], Chat("c1", "hello", At(1)));
  EXPECT_EQ(got.streams["Files"]["f1.png"], File("f1.png", png, At(5)));
  EXPECT_EQ(Base64Decode(got.streams["Files"]["f1.png"]["DataBase64"].get<std::string>()), png);
  EXPECT_EQ(got.streams["Relations"]["rel1"], Relation("rel1", At(3)));
  EXPECT_EQ(got.profile["Email"], "ann@example.com");
  EXPECT_EQ(got.profile["UpdatedAt"], At(2));
}

TEST_F(SyncServerTest, ALaterVersionWinsAndAnEqualOrEarlierOneIsPassedOver) {
  Start();
  std::string t = Account("ann");
  Json push = Request();
  push["Items"].push_back(Item("r1", "v10", At(10)));
  push["Files"].push_back(File("f.bin", "v10", At(10)));
  push["Relations"].push_back(Relation("rel", At(10)));
  SyncOk(t, push);

  struct Case {
    int seconds;
    const char* title;
    bool kept;
  };
  const Case cases[] = {{9, "older", false},
                        {10, "same time", false},
                        {11, "newer", true},
                        {11, "same again", false}};
  std::string expected = "v10";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Json p = Request();
    p["Items"].push_back(Item("r1", c.title, At(c.seconds)));
    p["Files"].push_back(File("f.bin", c.title, At(c.seconds)));
    Json rel = Relation("rel", At(c.seconds));
    rel["ToRecordId"] = c.title;
    p["Relations"].push_back(rel);
    SyncOk(t, p);
    if (c.kept) expected = c.title;
    Pulled got = PullAll(t);
    EXPECT_EQ(got.streams["Items"]["r1"]["Title"], expected);
    EXPECT_EQ(Base64Decode(got.streams["Files"]["f.bin"]["DataBase64"].get<std::string>()),
              expected);
    EXPECT_EQ(got.streams["Relations"]["rel"]["ToRecordId"], expected == "v10" ? "r2" : expected);
  }
  // Each kept version took the next number of its stream; the others took none.
  Pulled got = PullAll(t);
  EXPECT_EQ(got.positions["SinceSeqItems"], 2);
  EXPECT_EQ(got.positions["SinceSeqFiles"], 2);
  EXPECT_EQ(got.positions["SinceSeqRelations"], 2);
}

// A device that pushes a newer version of what another device sent meanwhile must not get the
// older one back in the same answer: it would write an old file over the new one it just sent.
TEST_F(SyncServerTest, ARoundDoesNotAnswerWithAnOlderVersionOfWhatItPushed) {
  Start();
  std::string a = Account("ann");
  std::string b = Login("ann");
  Json from_b = Request();
  from_b["Items"].push_back(Item("r1", "b's", At(1)));
  from_b["Files"].push_back(File("f.png", "b's", At(1)));
  from_b["Items"].push_back(Item("r2", "b's other", At(1)));
  SyncOk(b, from_b);
  Json from_a = Request();
  from_a["Items"].push_back(Item("r1", "a's", At(2)));
  from_a["Files"].push_back(File("f.png", "a's", At(2)));
  Json reply = SyncOk(a, from_a);
  ASSERT_EQ(reply["Items"].size(), 1u);
  EXPECT_EQ(reply["Items"][0]["Id"], "r2");
  EXPECT_TRUE(reply["Files"].empty());
  EXPECT_EQ(reply["SinceSeqItems"], 3);
  // An older push loses, and the answer carries the newer stored version instead.
  Json stale = Request();
  stale["Files"].push_back(File("f.png", "stale", At(0)));
  Json answer = SyncOk(b, stale);
  ASSERT_EQ(answer["Files"].size(), 1u);
  EXPECT_EQ(Base64Decode(answer["Files"][0]["DataBase64"].get<std::string>()), "a's");
}

// A device that pushes a version the server does not keep as sent gets, in the same answer,
// the version the server holds, even when it pulled that version long ago (its position is
// past it): otherwise it would keep its own for good while every other device holds the
// server's. A repeat of exactly the stored version needs no answer.
TEST_F(SyncServerTest, APushThatIsNotKeptAsSentIsAnsweredWithWhatTheServerKept) {
  Start();
  std::string a = Account("ann");
  std::string b = Login("ann");
  Json first = Request();
  Json with_file = Edited(Item("photo", "a's photo", At(20)));
  with_file["StoredName"] = "photo.png";
  first["Items"] =
      Json::array({Item("edited", "a's", At(20)), Deletion("deleted", At(20)), with_file});
  first["Files"].push_back(File("photo.png", "png bytes", At(20)));
  first["Relations"].push_back(Relation("rel", At(20)));
  SyncOk(a, first);
  Pulled seen = PullAll(b);  // b is past every entry

  Json stale = Request(seen.positions);
  stale["Items"] =
      Json::array({Item("edited", "b's older", At(10)), Item("deleted", "b's older", At(10)),
                   Deletion("photo", At(10)), Item("new", "b's", At(10))});
  stale["Relations"].push_back(Relation("rel", At(10), true));
  Json reply = SyncOk(b, stale);
  std::map<std::string, Json> kept;
  for (const Json& e : reply["KeptItems"]) kept[e["Id"].get<std::string>()] = e;
  ASSERT_EQ(kept.size(), 3u) << reply.dump();
  EXPECT_EQ(kept["edited"], seen.streams["Items"]["edited"]);
  EXPECT_EQ(kept["deleted"]["Deleted"], true);
  EXPECT_EQ(kept["photo"]["Title"], "a's photo");
  ASSERT_EQ(reply["KeptRelations"].size(), 1u);
  EXPECT_EQ(reply["KeptRelations"][0], seen.streams["Relations"]["rel"]);
  EXPECT_TRUE(reply["Items"].empty()) << reply.dump();
  // b removed the photo's file with its deletion: the file comes again with the record.
  ASSERT_EQ(reply["Files"].size(), 1u);
  EXPECT_EQ(Base64Decode(reply["Files"][0]["DataBase64"].get<std::string>()), "png bytes");

  // The same versions again, exactly as stored: nothing to answer.
  Json same = Request(reply);
  same["Items"] = Json::array({seen.streams["Items"]["edited"], seen.streams["Items"]["deleted"]});
  Json quiet = SyncOk(b, same);
  EXPECT_TRUE(quiet["KeptItems"].empty()) << quiet.dump();
  EXPECT_TRUE(quiet["Items"].empty()) << quiet.dump();
  // A version that differs from the stored one only by its times is the same version (a push
  // repeated after its answer was lost, say): not kept again, and answered with the stored times.
  Json retimed = Request(quiet);
  retimed["Items"].push_back(seen.streams["Items"]["edited"]);
  retimed["Items"][0]["UpdatedAt"] = At(30);
  Json answer = SyncOk(b, retimed);
  ASSERT_EQ(answer["KeptItems"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["KeptItems"][0], seen.streams["Items"]["edited"]);
  EXPECT_EQ(answer["SinceSeqItems"], quiet["SinceSeqItems"]);
}

// The server decides with its own clock: a time more than a moment ahead of it is stored as
// the server's now, and the pusher is told; so a device whose clock runs ahead cannot freeze a
// record against the changes that correct clocks make after it. A time within the moment
// stands as pushed.
TEST_F(SyncServerTest, ATimeAheadOfTheServersClockIsKeptAsTheServersNow) {
  Start();
  std::string a = Account("ann");
  std::string b = Login("ann");
  const Instant before = FloorToMicros(NowUtc());
  const std::string hour_ahead = FormatIsoUtc(before + std::chrono::hours(1));
  const std::string moment_ahead = FormatIsoUtc(before + std::chrono::seconds(1));
  Json push = Request();
  push["Items"] = Json::array({Item("ahead", "a's", hour_ahead), Item("close", "a's", moment_ahead),
                               Deletion("gone", hour_ahead)});
  push["Relations"].push_back(Relation("rel", hour_ahead));
  Json reply = SyncOk(a, push);
  const Instant after = FloorToMicros(NowUtc());
  std::map<std::string, Json> kept;
  for (const Json& e : reply["KeptItems"]) kept[e["Id"].get<std::string>()] = e;
  EXPECT_EQ(kept.size(), 2u) << reply.dump();
  EXPECT_FALSE(kept.count("close")) << "within the moment: kept as pushed";
  for (const Json* entry : {&kept["ahead"], &kept["gone"], &reply["KeptRelations"][0]}) {
    auto t = ParseIsoToUtc((*entry)["UpdatedAt"].get<std::string>());
    ASSERT_TRUE(t) << entry->dump();
    EXPECT_GE(*t, before) << entry->dump();
    EXPECT_LE(*t, after) << entry->dump();
  }
  EXPECT_EQ(kept["ahead"]["Title"], "a's");
  EXPECT_EQ(kept["gone"]["DeletedAt"], kept["gone"]["UpdatedAt"]);

  // A change made after it by a correct clock wins.
  Json later = Request();
  const std::string now = FormatIsoUtc(FloorToMicros(NowUtc()) + std::chrono::microseconds(1));
  later["Items"] =
      Json::array({Item("ahead", "b's later", now), Edited(Item("gone", "b's later", now))});
  SyncOk(b, later);
  Pulled got = PullAll(Login("ann"));
  EXPECT_EQ(got.streams["Items"]["ahead"]["Title"], "b's later");
  EXPECT_EQ(got.streams["Items"]["gone"]["Deleted"], false);
  EXPECT_EQ(ParseIsoToUtc(got.streams["Items"]["close"]["UpdatedAt"].get<std::string>()),
            ParseIsoToUtc(moment_ahead));
}

TEST_F(SyncServerTest, ADeletionWinsOverVersionsNotNewerAndStaysAsATombstone) {
  Start();
  std::string a = Account("ann");
  std::string b = Login("ann");
  Json push = Request();
  push["Items"] = Json::array(
      {Item("same", "x", At(10)), Edited(Item("later", "x", At(20))), Item("earlier", "x", At(5))});
  push["Relations"].push_back(Relation("rel", At(10)));
  SyncOk(a, push);
  Pulled seen = PullAll(b);

  Json del = Request();
  del["Items"] = Json::array({Deletion("same", At(10)), Deletion("later", At(15)),
                              Deletion("earlier", At(15)), Deletion("never-seen", At(15))});
  del["Relations"].push_back(Relation("rel", At(12), true));
  SyncOk(a, del);

  Pulled got = PullAll(b, seen);
  auto& items = got.streams["Items"];
  EXPECT_EQ(items["same"]["Deleted"], true) << "a deletion at the same time wins";
  EXPECT_EQ(items["earlier"]["Deleted"], true);
  EXPECT_EQ(items["later"]["Deleted"], false) << "an edit after the deletion stays";
  EXPECT_EQ(items["never-seen"]["Deleted"], true) << "a deletion of an unknown record is kept too";
  // A tombstone keeps the id and times but none of the record's text.
  EXPECT_TRUE(items["same"]["Title"].is_null());
  EXPECT_TRUE(items["same"]["Content"].is_null());
  EXPECT_TRUE(items["same"]["Tags"].is_null());
  EXPECT_EQ(items["earlier"]["DeletedAt"], At(15));
  // A relation's tombstone keeps its ends and type, which a device needs to apply it.
  EXPECT_EQ(got.streams["Relations"]["rel"]["Deleted"], true);
  EXPECT_EQ(got.streams["Relations"]["rel"]["FromRecordId"], "r1");
  EXPECT_EQ(got.streams["Relations"]["rel"]["RelationType"], "related");

  // A late push of an older version does not bring a record back, nor does a newer one that
  // background work made; a user's edit made after the deletion does.
  Json late = Request();
  late["Items"] = Json::array({Item("same", "stale", At(9)), Item("same", "processed", At(16)),
                               Edited(Item("earlier", "revived", At(16)))});
  SyncOk(a, late);
  got = PullAll(b, got);
  EXPECT_EQ(got.Count("Items"), 4u);
  EXPECT_EQ(got.streams["Items"]["same"]["Deleted"], true);
  EXPECT_EQ(got.streams["Items"]["earlier"]["Deleted"], false);
  EXPECT_EQ(got.streams["Items"]["earlier"]["Title"], "revived");
  // The tombstones are still there for a device that starts from nothing.
  EXPECT_EQ(PullAll(Login("ann")).streams["Items"]["same"]["Deleted"], true);
}

TEST_F(SyncServerTest, ARepeatedPushChangesNothing) {
  Start();
  std::string a = Account("ann");
  Json push = Request();
  push["Items"] = Json::array({Item("r1", "x", At(1)), Deletion("r2", At(2))});
  push["Chat"] = Json::array({Chat("c1", "hi", At(1)), Chat("c1", "hi again, same id", At(2))});
  push["Files"].push_back(File("f.png", "bytes", At(1)));
  push["Relations"].push_back(Relation("rel", At(1)));
  Json first = SyncOk(a, push);
  std::int64_t stored = StoredEntries();
  // The same request again, as after a lost answer: the same positions and nothing new kept.
  Json second = SyncOk(a, push);
  EXPECT_EQ(StoredEntries(), stored);
  for (const char* p : {"SinceSeqItems", "SinceSeqChat", "SinceSeqFiles", "SinceSeqRelations"})
    EXPECT_EQ(second[p], first[p]) << p;
  EXPECT_EQ(first["SinceSeqChat"], 1) << "a message is kept once per id";
  Pulled got = PullAll(Login("ann"));
  EXPECT_EQ(got.Count("Items"), 2u);
  EXPECT_EQ(got.Count("Chat"), 1u);
  EXPECT_EQ(got.streams["Chat"]["c1"]["Content"], "hi");
}

TEST_F(SyncServerTest, PullsArePagedAndTheLastPageSaysNoMore) {
  Start();
  std::string a = Account("ann");
  Json push = Request();
  for (int i = 0; i < 1203; ++i)
    push["Items"].push_back(Item("r" + std::to_string(i), "t", At(i % 3000)));
  for (int i = 0; i < 7; ++i) push["Chat"].push_back(Chat("c" + std::to_string(i), "m", At(i)));
  SyncOk(a, push);

  std::string b = Login("ann");
  Json positions = Json::object();
  std::vector<std::size_t> pages;
  std::set<std::string> ids;
  std::int64_t last_position = 0;
  for (bool more = true; more;) {
    Json reply = SyncOk(b, Request(positions));
    pages.push_back(reply["Items"].size());
    for (const Json& e : reply["Items"])
      EXPECT_TRUE(ids.insert(e["Id"].get<std::string>()).second) << e["Id"];
    EXPECT_GT(reply["SinceSeqItems"].get<std::int64_t>(), last_position);
    last_position = reply["SinceSeqItems"];
    positions = reply;
    more = reply["More"];
    ASSERT_LT(pages.size(), 10u);
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{500, 500, 203}));
  EXPECT_EQ(ids.size(), 1203u);
  EXPECT_EQ(last_position, 1203);
  EXPECT_EQ(positions["SinceSeqChat"], 7);
}

TEST_F(SyncServerTest, LargeFilesArePagedOneReplyBudgetAtATime) {
  Start();
  std::string a = Account("ann");
  // Three files of exactly the largest size: two would pass a reply's budget together.
  const std::size_t kMax = 12u * 1024 * 1024;
  Json push = Request();
  for (char c : {'a', 'b', 'c'})
    push["Files"].push_back(File(std::string(1, c) + ".bin", std::string(kMax, c), At(1)));
  SyncOk(a, push);

  std::string b = Login("ann");
  Pulled got;
  std::vector<std::size_t> pages;
  for (bool more = true; more && pages.size() < 10;) {
    Answer reply = Sync(b, Request(got.positions));
    ASSERT_EQ(reply.status, 200);
    EXPECT_LE(reply.text.size(), 36u * 1024 * 1024);
    pages.push_back(reply.body["Files"].size());
    for (const char* p : kPositions) got.positions[p] = reply.body[p];
    for (const Json& f : reply.body["Files"]) got.streams["Files"][f["Id"]] = f;
    more = reply.body["More"];
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{1, 1, 1}));
  for (char c : {'a', 'b', 'c'})
    EXPECT_EQ(
        Base64Decode(
            got.streams["Files"][std::string(1, c) + ".bin"]["DataBase64"].get<std::string>()),
        std::string(kMax, c));
}

// The per-entry limit is the server's setting; every reply states it, and a 413 names the
// entry that passed it, its size and the limit, so that a device can hold that one back.
TEST_F(SyncServerTest, ThePerEntryLimitIsStatedAndAnEntryOverItIsNamed) {
  Start({{"ENGRAM_SERVER_SYNC_ENTRY_KB", "4"}});
  std::string a = Account("ann");
  Json fits = Request();
  Json item = Item("fits", "", At(1));
  item["Content"] = "";
  item["Content"] = std::string(4096 - DumpJson(item).size(), 'f');
  ASSERT_EQ(DumpJson(item).size(), 4096u);
  fits["Items"].push_back(item);
  Json reply = SyncOk(a, fits);
  EXPECT_EQ(reply["MaxEntryBytes"], 4096);

  struct Case {
    const char* list;
    Json entry;
  } cases[] = {
      {"Items", Item("over", std::string(4096, 'o'), At(2))},
      {"Chat", Chat("c1", std::string(4096, 'c'), At(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Json over = Request();
    over[c.list].push_back(c.list == std::string("Items") ? Item("small", "s", At(2))
                                                          : Chat("c0", "s", At(2)));
    over[c.list].push_back(c.entry);
    Answer refused = Sync(a, over);
    ExpectJsonError(refused, 413);
    EXPECT_EQ(GetString(refused.body, "error"),
              "\"" + std::string(c.list) + "[1]\" is larger than 4 KiB.");
    EXPECT_EQ(refused.body["Entry"], std::string(c.list) + "[1]");
    EXPECT_EQ(refused.body["Id"], c.entry["Id"]);
    EXPECT_EQ(refused.body["Bytes"], DumpJson(c.entry).size());
    EXPECT_EQ(refused.body["MaxEntryBytes"], 4096);
  }
  EXPECT_EQ(StoredEntries(), 1) << "a refused request stores nothing";
}

TEST_F(SyncServerTest, FilesOverTheirLimitAreRefusedAndFilesOverTheQuotaAreNamed) {
  Start({{"ENGRAM_SERVER_SYNC_QUOTA_MB", "1"}});
  std::string a = Account("ann");
  Json big = Request();
  big["Items"].push_back(Item("r1", "x", At(1)));
  big["Files"].push_back(File("big.bin", std::string(12u * 1024 * 1024 + 1, 'x'), At(1)));
  ExpectJsonError(Sync(a, big), 413);
  EXPECT_EQ(StoredEntries(), 0) << "the record of a refused request is not kept either";

  Json first = Request();
  first["Files"].push_back(File("one.bin", std::string(600 * 1024, '1'), At(1)));
  Json stated = SyncOk(a, first);
  EXPECT_EQ(stated["QuotaBytes"], 1024 * 1024);
  EXPECT_EQ(stated["UsedBytes"], 600 * 1024);
  EXPECT_EQ(stated["FilesOverQuota"], Json::array());
  // A newer version of the same file replaces it within the quota.
  first["Files"][0] = File("one.bin", std::string(700 * 1024, '2'), At(2));
  SyncOk(a, first);
  // A file that does not fit is left out and named; the rest of the request is stored, a
  // smaller file after it included.
  Json second = Request();
  second["Items"].push_back(Item("r2", "x", At(1)));
  second["Files"].push_back(File("two.bin", std::string(400 * 1024, '3'), At(1)));
  second["Files"].push_back(File("three.bin", std::string(300 * 1024, '4'), At(1)));
  Json over = SyncOk(a, second);
  EXPECT_EQ(over["FilesOverQuota"], Json::array({Json{{"Id", "two.bin"}, {"Bytes", 400 * 1024}}}));
  EXPECT_EQ(over["UsedBytes"], 1000 * 1024);
  Pulled got = PullAll(Login("ann"));
  EXPECT_EQ(got.Count("Items"), 1u);
  ASSERT_EQ(got.Count("Files"), 2u);
  EXPECT_EQ(Base64Decode(got.streams["Files"]["one.bin"]["DataBase64"].get<std::string>()),
            std::string(700 * 1024, '2'));
  EXPECT_FALSE(got.streams["Files"].contains("two.bin"));
  // One record larger than an entry may be is refused too.
  Json huge = Request();
  huge["Items"].push_back(Item("huge", std::string(9u * 1024 * 1024, 'h'), At(1)));
  ExpectJsonError(Sync(a, huge), 413);
  Json long_mime = Request();
  Json file = File("m.bin", "m", At(1));
  file["MimeType"] = std::string(9u * 1024 * 1024, 'm');
  long_mime["Files"].push_back(file);
  ExpectJsonError(Sync(a, long_mime), 413);
  Json big_profile = Request();
  big_profile["Profile"] =
      Json{{"DisplayName", std::string(4u * 1024 * 1024, 'p')}, {"UpdatedAt", At(1)}};
  ExpectJsonError(Sync(a, big_profile), 413);
  // The sync path's larger body limit is its own: an account request keeps its 64 KiB.
  ExpectJsonError(Send("POST", "/api/auth/login",
                       DumpJson(Json{{"account", std::string(100 * 1024, 'a')}}), ""),
                  413);
  // Another account has its own quota.
  Json other = Request();
  other["Files"].push_back(File("one.bin", std::string(900 * 1024, '4'), At(1)));
  SyncOk(Account("bob"), other);
}

TEST_F(SyncServerTest, AFileThatNoLiveRecordNamesIsRemovedAndFreesItsQuota) {
  Start({{"ENGRAM_SERVER_SYNC_QUOTA_MB", "1"}});
  std::string a = Account("ann");
  auto with_file = [](const std::string& id, const std::string& name, int seconds) {
    Json i = Item(id, "x", At(seconds));
    i["StoredName"] = name;
    return i;
  };
  Json first = Request();
  first["Items"] =
      Json::array({with_file("r1", "one.bin", 1), with_file("shared1", "shared.bin", 1),
                   with_file("shared2", "shared.bin", 1), with_file("moved", "old.bin", 1)});
  first["Files"] = Json::array({File("one.bin", std::string(700 * 1024, '1'), At(1)),
                                File("shared.bin", "s", At(1)), File("old.bin", "o", At(1))});
  SyncOk(a, first);

  // Deleting r1 and sending a new file in the same round fits: r1's file goes with it.
  Json second = Request();
  second["Items"] = Json::array({Deletion("r1", At(2)), with_file("r2", "two.bin", 2),
                                 Deletion("shared1", At(2)), with_file("moved", "new.bin", 2)});
  second["Files"] = Json::array(
      {File("two.bin", std::string(700 * 1024, '2'), At(2)), File("new.bin", "n", At(2))});
  Answer fits = Sync(a, second);
  ASSERT_EQ(fits.status, 200) << fits.text;

  Pulled got = PullAll(Login("ann"));
  std::set<std::string> files;
  for (auto& [name, f] : got.streams["Files"]) files.insert(name);
  EXPECT_EQ(files, (std::set<std::string>{"two.bin", "shared.bin", "new.bin"}))
      << "one.bin and old.bin are named by no live record; shared.bin still is";
}

TEST_F(SyncServerTest, OnlyALiveSessionMaySync) {
  Start();
  std::string a = Account("ann");
  std::string body = DumpJson(Request());
  ExpectJsonError(Send("POST", "/api/sync", body, ""), 401);
  ExpectJsonError(Send("POST", "/api/sync", body, "not-a-token"), 401);
  ExpectJsonError(Send("POST", "/api/sync", "not json", ""), 401);  // the token is checked first
  std::string b = Login("ann");
  EXPECT_EQ(Send("POST", "/api/auth/logout", "", b).status, 200);
  ExpectJsonError(Send("POST", "/api/sync", body, b), 401);
  ExpectJsonError(Send("GET", "/api/sync", "", a), 405);
  EXPECT_EQ(Send("POST", "/api/sync", body, a).status, 200);
}

TEST_F(SyncServerTest, OneAccountNeverSeesOrChangesAnothersData) {
  Start();
  std::string ann = Account("ann");
  std::string bob = Account("bob");
  Json push = Request();
  push["Items"].push_back(Item("shared-id", "ann's", At(5)));
  push["Chat"].push_back(Chat("c1", "ann's", At(5)));
  push["Files"].push_back(File("f.png", "ann's", At(5)));
  push["Profile"] = Json{{"Email", "ann@example.com"}, {"UpdatedAt", At(5)}};
  push["Relations"].push_back(Relation("rel", At(5)));
  SyncOk(ann, push);

  Pulled bobs = PullAll(bob);
  for (const char* s : kStreams) EXPECT_EQ(bobs.Count(s), 0u) << s;
  EXPECT_TRUE(bobs.profile.is_null());
  for (const char* p : kPositions) EXPECT_EQ(bobs.positions[p], 0) << p;

  // Bob's newer and deleting pushes under the same ids leave Ann's data alone.
  Json his = Request();
  his["Items"].push_back(Deletion("shared-id", At(9)));
  his["Files"].push_back(File("f.png", "bob's", At(9)));
  his["Relations"].push_back(Relation("rel", At(9), true));
  SyncOk(bob, his);
  Pulled anns = PullAll(Login("ann"));
  EXPECT_EQ(anns.streams["Items"]["shared-id"]["Title"], "ann's");
  EXPECT_EQ(Base64Decode(anns.streams["Files"]["f.png"]["DataBase64"].get<std::string>()), "ann's");
  EXPECT_EQ(anns.streams["Relations"]["rel"]["Deleted"], false);
  EXPECT_EQ(anns.positions["SinceSeqItems"], 1);
}

TEST_F(SyncServerTest, ABadBodyIsRefusedWithAJsonErrorAndNothingOfItIsStored) {
  Start();
  std::string a = Account("ann");
  auto with = [](const char* stream, Json entry) {
    Json r = Request();
    r["Items"].push_back(Item("good", "kept only with a good request", At(1)));
    if (std::string(stream) == "Profile")
      r["Profile"] = std::move(entry);
    else
      r[stream].push_back(std::move(entry));
    return DumpJson(r);
  };
  auto item_with = [&](const char* key, Json value) {
    Json i = Item("bad", "x", At(2));
    if (value.is_discarded())
      i.erase(key);
    else
      i[key] = std::move(value);
    return with("Items", i);
  };
  Json no_time = Json(Json::value_t::discarded);
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", "{\"Items\": ["},
      {"an array", "[]"},
      {"a text", "\"sync\""},
      {"a list that is an object", R"({"Items": {"Id": "x"}})"},
      {"an entry that is not an object", R"({"Items": [1]})"},
      {"a position that is text", R"({"SinceSeqItems": "3"})"},
      {"a negative position", R"({"SinceSeqItems": -1})"},
      {"a fractional position", R"({"SinceSeqChat": 1.5})"},
      {"a title that is a number", item_with("Title", 5)},
      {"tags with a number", item_with("Tags", Json::array({"a", 1}))},
      {"deleted as text", item_with("Deleted", "yes")},
      {"a time that is no time", item_with("UpdatedAt", "yesterday")},
      {"edit times that are a list", item_with("EditedAt", Json::array({At(1)}))},
      {"an edit time that is no time", item_with("EditedAt", Json{{"title", "yesterday"}})},
      {"no UpdatedAt", item_with("UpdatedAt", no_time)},
      {"a blank id", item_with("Id", " ")},
      {"an id that is a number", item_with("Id", 7)},
      {"an over-long id", item_with("Id", std::string(201, 'x'))},
      {"an id with a path in it", item_with("Id", "zz/../../../../api/ai/ping?")},
      {"an id of dots", item_with("Id", "..")},
      {"an id with a space", item_with("Id", "a b")},
      {"a relation id with a path in it", with("Relations", Relation("../x", At(1)))},
      {"a chat entry without an id", with("Chat", Json{{"Content", "x"}})},
      {"a file name with a folder", with("Files", File("../x.png", "b", At(1)))},
      {"a file name of dots", with("Files", File("..", "b", At(1)))},
      {"a file name with a control character", with("Files", File("a\x01.png", "b", At(1)))},
      {"a file that is not Base64",
       with("Files", Json{{"Id", "f"}, {"DataBase64", "no base64!"}, {"UpdatedAt", At(1)}})},
      {"an empty file", with("Files", Json{{"Id", "f"}, {"DataBase64", ""}, {"UpdatedAt", At(1)}})},
      {"a file without UpdatedAt", with("Files", Json{{"Id", "f"}, {"DataBase64", "YQ=="}})},
      {"a profile that is a list", with("Profile", Json::array())},
      {"a profile without UpdatedAt", with("Profile", Json{{"Email", "a@b.cd"}})},
      {"a relation without an id", with("Relations", Json{{"UpdatedAt", At(1)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectJsonError(Send("POST", "/api/sync", c.body, a), 400);
  }
  EXPECT_EQ(StoredEntries(), 0);
  // Members it does not know, and nulls for lists, are fine.
  Answer ok = Send("POST", "/api/sync", R"({"Items": null, "Chat": null, "Unknown": {"x": 1}})", a);
  EXPECT_EQ(ok.status, 200) << ok.text;
}

TEST_F(SyncServerTest, InstantsAreReadAsTheMomentTheyDenoteAndWrittenInUtc) {
  Start();
  std::string a = Account("ann");
  Json push = Request();
  Json offset = Item("offset", "x", "2026-12-17T12:00:00.1234567+02:00");
  Json bare = Item("bare", "x", "2026-12-17T10:00:00.5");
  Json trailing = Item("trailing", "x", "2026-12-17T10:00:00.2500000Z");
  push["Items"] = Json::array({offset, bare, trailing});
  SyncOk(a, push);
  // The same moment written another way is not newer, so it is passed over.
  Json again = Request();
  Json same = Item("offset", "same moment", "2026-12-17T10:00:00.1234567Z");
  again["Items"].push_back(same);
  SyncOk(a, again);
  Pulled got = PullAll(Login("ann"));
  EXPECT_EQ(got.streams["Items"]["offset"]["UpdatedAt"], "2026-12-17T10:00:00.1234567Z");
  EXPECT_EQ(got.streams["Items"]["offset"]["Title"], "x");
  EXPECT_EQ(got.streams["Items"]["bare"]["UpdatedAt"], "2026-12-17T10:00:00.5Z");
  EXPECT_EQ(got.streams["Items"]["trailing"]["UpdatedAt"], "2026-12-17T10:00:00.25Z");
}

TEST_F(SyncServerTest, ConcurrentRoundsOfOneAccountLoseAndRepeatNothing) {
  Start();
  std::string name = "ann";
  Account(name);
  constexpr int kDevices = 4, kRounds = 8, kPerRound = 25;
  std::vector<std::string> tokens;
  for (int d = 0; d < kDevices; ++d) tokens.push_back(Login(name));
  std::vector<std::thread> threads;
  std::vector<std::vector<std::int64_t>> positions(kDevices);
  for (int d = 0; d < kDevices; ++d) {
    threads.emplace_back([&, d] {
      HttpClient client(std::chrono::seconds(60));
      Json pos = Json::object();
      for (int r = 0; r < kRounds; ++r) {
        Json req = Request(pos);
        for (int i = 0; i < kPerRound; ++i)
          req["Items"].push_back(
              Item("d" + std::to_string(d) + "-" + std::to_string(r * kPerRound + i), "x", At(r)));
        HttpClientRequest h;
        h.method = "POST";
        h.url = url_ + "/api/sync";
        h.body = DumpJson(req);
        h.headers.emplace_back("Authorization", "Bearer " + tokens[d]);
        h.headers.emplace_back("Content-Type", "application/json");
        auto reply = TryParseJson(client.Send(h).body).value_or(Json());
        if (!reply.is_object()) return;
        pos = reply;
        positions[d].push_back(reply["SinceSeqItems"]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int d = 0; d < kDevices; ++d)
    ASSERT_EQ(positions[d].size(), static_cast<std::size_t>(kRounds)) << d;
  Pulled got = PullAll(Login(name));
  EXPECT_EQ(got.Count("Items"), static_cast<std::size_t>(kDevices * kRounds * kPerRound));
  EXPECT_EQ(got.positions["SinceSeqItems"], kDevices * kRounds * kPerRound);
}

TEST_F(SyncServerTest, DeletingTheAccountDeletesItsSyncedData) {
  Start();
  std::string a = Account("ann");
  std::string bob = Account("bob");
  Json push = Request();
  push["Items"].push_back(Item("r1", "x", At(1)));
  push["Files"].push_back(File("f.png", "bytes", At(1)));
  SyncOk(a, push);
  SyncOk(bob, push);
  EXPECT_EQ(StoredEntries(), 4);
  Answer del = Send("POST", "/api/auth/delete", DumpJson(Json{{"password", "password 1"}}), a);
  ASSERT_EQ(del.status, 200) << del.text;
  EXPECT_EQ(StoredEntries(), 2) << "only bob's are left";
  EXPECT_EQ(PullAll(bob).Count("Items"), 1u);
}

}  // namespace
}  // namespace engram
