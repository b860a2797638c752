// Record routes over HTTP: the paged and filtered list, tags, relation meta, and per record
// read, edit (only the named fields), delete, context, relations and the stored file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "memory/memory_service.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "util/files.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Puts all records of this file on one morning in UTC, told apart by the minute alone: Minute(1)
// is read back below as "2024-05-01T08:01:00.000Z". A higher minute means a newer record.
Instant Minute(int n) { return FromCivilUtc(CivilTime{2024, 5, 1, 8, n, 0, 0, 0}); }

// Adds shortcuts for setting up data to the API fixture. Records and links go straight into the
// repositories, with no capture request and no AI processing, so a test fixes their ids, times and
// tags exactly and then checks what the routes make of them.
class RecordsTest : public ApiTest {
 protected:
  // Stores a ready record created at the given minute.
  std::string Add(const std::string& id, const std::string& title, int minute,
                  std::vector<std::string> tags = {},
                  std::optional<std::string> todo = std::nullopt) {
    // The status is not set here, so the record is as ready as a default Item is.
    Item item;
    item.Id = id;
    item.Title = title;
    item.Content = "content of " + title;
    item.Tags = std::move(tags);
    item.Todo = std::move(todo);
    // Both times are the same, so the expected order holds whichever of the two a route sorts by.
    item.CreatedAt = item.UpdatedAt = Minute(minute);
    memory_->Repo().Insert(item);
    return id;
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // selection. An entry without an id becomes an empty string and shows up as a mismatch.
  std::vector<std::string> Ids(const Json& list) {
    std::vector<std::string> ids;
    for (const Json& item : list) ids.push_back(item.value("id", ""));
    return ids;
  }
  // The scope has to be set before the repository is used: links are stored under a user, and the
  // routes under test work for kApiUser.
  RelationRepository Relations() {
    RelationRepository r;
    r.SetScopeUserId(std::string(kApiUser));
    return r;
  }
};

// The five records differ in just what the filters look at. "b" alone has a to-do, two titles hold
// "groceries", two records are tagged "work", and one link puts both of its ends, "a" and "d",
// into the project "garden".
TEST_F(RecordsTest, ListPagesAndFilters) {
  Add("a", "alpha groceries", 1, {"personal"});
  Add("b", "bravo report", 2, {"work", " urgent "}, "send it");
  Add("c", "charlie groceries", 3, {"work"});
  Add("d", "delta", 4);
  Add("e", "echo", 5);
  ASSERT_TRUE(Relations().Add("a", "d", "related", std::string("garden")));

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    // Counts the matches before paging, so it stays 5 on a page of two.
    int total;
    // True while records remain after this page. With limit=2, offset 2 ends at 4 of 5, so there
    // is more; offset 4 ends at 5 of 5, so there is not.
    bool has_more;
  } cases[] = {
      {"", {"e", "d", "c", "b", "a"}, 5, false},
      {"?limit=2", {"e", "d"}, 5, true},
      {"?limit=2&offset=2", {"c", "b"}, 5, true},
      {"?limit=2&offset=4", {"a"}, 5, false},
      {"?limit=2&offset=-5", {"e", "d"}, 5, true},
      {"?limit=0", {"e"}, 5, true},
      {"?limit=abc&offset=x", {"e", "d", "c", "b", "a"}, 5, false},
      {"?q=groceries", {"c", "a"}, 2, false},
      {"?tag=work", {"c", "b"}, 2, false},
      {"?tag=todo", {"b"}, 1, false},
      {"?tag=all", {"e", "d", "c", "b", "a"}, 5, false},
      {"?project_id=garden&q=nothing-matches", {"d", "a"}, 2, false},
      {"?event_id=none", {}, 0, false},
  };
  for (const auto& c : cases) {
    ApiReply reply = Get("/api/records" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    Json j = reply.json();
    EXPECT_EQ(Ids(j["items"]), c.ids) << c.query;
    EXPECT_EQ(j["total"], c.total) << c.query;
    EXPECT_EQ(j["has_more"], c.has_more) << c.query;
  }
  // The page size is clamped to 200.
  for (int i = 0; i < 205; ++i) Add("bulk-" + std::to_string(i), "bulk", 10);
  // The 205 bulk records and the 5 from above make 210, more than one page of the largest size can
  // hold, so has_more must be true here.
  Json big = Get("/api/records?limit=500").json();
  EXPECT_EQ(big["items"].size(), 200u);
  EXPECT_EQ(big["total"], 210);
  EXPECT_EQ(big["has_more"], true);
}

TEST_F(RecordsTest, TagsAndRelationMeta) {
  // The padded " garden " is listed trimmed, while "Garden" stays an entry of its own: this list
  // tells letter case apart, though an edit over HTTP would treat the two as one tag.
  Add("a", "a", 1, {"work", " garden ", "Garden"});
  Add("b", "b", 2, {"garden", "work"});
  // The link with event "e1" joins two records but is expected to count 1, so the meta route
  // counts links and not the records at their ends. Both links name "p1", hence 2 there.
  ASSERT_TRUE(Relations().Add("a", "b", "related", std::string("p1"), std::string("e1")));
  ASSERT_TRUE(Relations().Add("b", "a", "follows", std::string("p1")));

  std::vector<std::string> categories = Get("/api/tags").json()["categories"];
  // The built-in tags come first, in their own order, then the ones found on records, once each.
  // "work" is not appended although both records have it, because the vocabulary already holds it.
  std::vector<std::string> expected = MemoryService::TagVocabulary();
  expected.push_back("garden");
  expected.push_back("Garden");
  EXPECT_EQ(categories, expected);

  // Compares the raw text, so the order of the keys is part of what is checked.
  EXPECT_EQ(Get("/api/relations/meta").body,
            R"({"projects":[{"id":"p1","count":2}],"events":[{"id":"e1","count":1}]})");
}

TEST_F(RecordsTest, ReadUnderBothPrefixes) {
  Add("rec-1", "one", 1);
  ApiReply reply = Get("/api/records/rec-1");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["title"], "one");
  EXPECT_EQ(reply.json()["created_at"], "2024-05-01T08:01:00.000Z");
  // The other prefix and a slash at the end lead to the same route: the bodies must be equal to
  // the byte.
  EXPECT_EQ(Get("/api/items/rec-1/").body, reply.body);
  ApiReply missing = Get("/api/records/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], LocalApi::kRecordNotFoundMessage);
  // The record exists, so these two refusals are about the method and not about the id. The POST
  // also brings a JSON content type and a valid body, to leave nothing else to object to.
  EXPECT_EQ(Send("PUT", "/api/records/rec-1").status, 405);
  EXPECT_EQ(Send("POST", "/api/records/rec-1", "Content-Type: application/json\r\n", "{}").status,
            405);
}

// All cases edit the same record, one after another, and successful edits stay. The refusals
// therefore come first, while the fields still hold the values set here; a new refusal belongs
// among them or must expect what earlier cases have left.
TEST_F(RecordsTest, PatchRules) {
  Add("r", "Original", 1, {"work"}, "old todo");
  // Add takes no summary or event date, so they are written field by field. The refusals need
  // values here to prove that nothing was overwritten.
  memory_->Repo().UpdateField("r", "summary", std::string("Original summary"));
  memory_->Repo().UpdateField("r", "event_date", std::string("Friday"));
  // Ten characters over what a title may hold: it is cut to 120 and accepted. An event date of 81
  // characters is refused instead of cut.
  const std::string long_title(130, 't');

  // A field of the wrong type counts as not named, so "tags" given as text leaves nothing to
  // change. One bad field refuses the whole edit: the new summary sent with the event date "<b>"
  // is not stored. Blank list entries are dropped before the limit is applied, so of ten tags and
  // a blank the first eight tags stay; people stop at 20. A blank summary becomes an empty text, a
  // blank event date or to-do becomes null.
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string field;     // checked after the request
    // Kept as JSON text so that null and an empty string remain different.
    std::string expected;  // its JSON text
  } cases[] = {
      {"", 400, "Invalid JSON body.", "title", R"("Original")"},
      {"not json", 400, "Invalid JSON body.", "title", R"("Original")"},
      {"{}", 400, "Nothing to change.", "title", R"("Original")"},
      {R"({"color":"red"})", 400, "Nothing to change.", "title", R"("Original")"},
      {R"({"tags":"work"})", 400, "Nothing to change.", "tags", R"(["work"])"},
      {R"({"title":"   ","summary":"ignored"})", 400, "Title must not be empty.", "summary",
       R"("Original summary")"},
      {R"({"title":null})", 400, "Title must not be empty.", "title", R"("Original")"},
      {R"({"summary":"new","event_date":"<b>"})", 400,
       "Event date contains characters that cannot be shown.", "summary", R"("Original summary")"},
      {R"({"event_date":"a\nb"})", 400, "Event date contains characters that cannot be shown.",
       "event_date", R"("Friday")"},
      {R"({"event_date":")" + std::string(81, 'd') + R"("})", 400,
       "Event date contains characters that cannot be shown.", "event_date", R"("Friday")"},
      {R"({"title":")" + long_title + R"("})", 200, "", "title",
       "\"" + std::string(120, 't') + "\""},
      {R"({"title":"  Clean title  "})", 200, "", "title", R"("Clean title")"},
      {R"({"tags":[" x ","",null,"y"]})", 200, "", "tags", R"(["x","y"])"},
      // A repeat, in any case, is one tag; the first spelling stays.
      {R"({"tags":["life","errands"," ","Life","LIFE "]})", 200, "", "tags",
       R"(["life","errands"])"},
      {R"({"people":["Ann"," ann","Bo","ANN"]})", 200, "", "people", R"(["Ann","Bo"])"},
      {R"({"tags":["1","2","3","","4","5","6","7","8","9","10"]})", 200, "", "tags",
       R"(["1","2","3","4","5","6","7","8"])"},
      {R"({"people":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t","u","v"]})",
       200, "", "people",
       R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t"])"},
      {R"({"summary":"  "})", 200, "", "summary", R"("")"},
      {R"({"content":"  new body  "})", 200, "", "content", R"("new body")"},
      {R"({"event_date":" next Monday "})", 200, "", "event_date", R"("next Monday")"},
      {R"({"event_date":""})", 200, "", "event_date", "null"},
      {R"({"todo":"  call Ann "})", 200, "", "todo", R"("call Ann")"},
      {R"({"todo":" "})", 200, "", "todo", "null"},
  };
  for (const auto& c : cases) {
    ApiReply reply = PatchJson("/api/records/r", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.json().value("error", ""), c.error) << c.body;
    } else {
      // The answer to an edit is the record after it, already trimmed and cut.
      EXPECT_EQ(DumpJson(reply.json()[c.field]), c.expected) << c.body;
    }
    // Reads the record again for refusals too, which shows that the store agrees with the answer
    // and that a refused edit left the field alone.
    EXPECT_EQ(DumpJson(Get("/api/records/r").json()[c.field]), c.expected) << c.body;
  }
  // The body is a valid edit, so the 404 comes from the id.
  EXPECT_EQ(PatchJson("/api/records/missing", R"({"title":"x"})").status, 404);
}

// An edit while processing runs: the page's title survives, and processing's fresh values
// for the fields the page did not name land.
TEST_F(RecordsTest, EditDuringProcessingKeepsBothSides) {
  // The AI's reply is held back for 300 ms to leave a gap in which the edit can arrive while
  // processing still waits.
  ai_.EnqueueChat(FakeAiServer::Delayed(
      FakeAiServer::Chat(
          R"({"title":"AI title","summary":"AI summary","tags":["work"],"people":["Bo"],)"
          R"("event_date":"","todo":""})"),
      300ms));
  ApiReply captured = Capture(CaptureBody("Quarterly report draft for the team"));
  ASSERT_EQ(captured.status, 202);
  std::string id = captured.json().value("id", "");
  // The edit may be sent once the AI has the request. Sent earlier, it could be over before
  // processing began, and the two would not overlap.
  ASSERT_TRUE(ai_.WaitForRequests(1));
  ApiReply edited = PatchJson("/api/records/" + id, R"({"title":"My own title"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  // From here on the AI's reply has been applied, so the record shows the outcome of both writers.
  ASSERT_TRUE(WaitForBackground());

  Json record = Get("/api/records/" + id).json();
  EXPECT_EQ(record["title"], "My own title");
  EXPECT_EQ(record["summary"], "AI summary");
  EXPECT_EQ(record["people"], Json::parse(R"(["Bo"])"));
  EXPECT_EQ(record["status"], "ready");
  // The record keeps the names of the fields edited by hand; the title is listed, and the AI's
  // title did not replace it.
  EXPECT_EQ(record["edited_fields"], Json::parse(R"(["title"])"));
}

TEST_F(RecordsTest, DeleteRemovesRecordAndFile) {
  // The PNG signature and 24 filler bytes: it starts like a picture without being one that can be
  // drawn. The length is given because the bytes are binary data.
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, '\x01');
  ApiReply captured = Capture(CaptureBody("photo", std::make_pair(std::string("p.png"), png)));
  ASSERT_EQ(captured.status, 202);
  ASSERT_TRUE(WaitForBackground());
  Json record = Get("/api/records/" + captured.json().value("id", "")).json();
  // The file's place has to be worked out before the delete, since the record that names it cannot
  // be read afterwards.
  fs::path stored = fs::path(memory_->UploadsDir()) / record.value("stored_name", "");
  // Without this check the test could pass for a file that was never stored.
  ASSERT_TRUE(fs::exists(stored));
  // Taken after the background work of the capture is done, so that a sync asked for by the
  // capture is not mistaken for one from the delete.
  std::size_t syncs = sync_->Count();

  ApiReply deleted = Delete("/api/records/" + record.value("id", ""));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  // Work that the delete leaves to the background has to end before the file and the sync count
  // are looked at.
  ASSERT_TRUE(WaitForBackground());
  EXPECT_EQ(Get("/api/records/" + record.value("id", "")).status, 404);
  // Deleting twice is not quietly accepted: the second time the record is unknown.
  EXPECT_EQ(Delete("/api/records/" + record.value("id", "")).status, 404);
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(Get("/api/records").json()["total"], 0);
  EXPECT_GT(sync_->Count(), syncs);
}

TEST_F(RecordsTest, ContextAndRelations) {
  // Nine records a minute apart put "r5" in the middle with four on either side, one more than the
  // three neighbours the context shows. That is why "r1" is missing from "before" below.
  for (int i = 1; i <= 9; ++i) Add("r" + std::to_string(i), "record " + std::to_string(i), i);
  std::size_t syncs = sync_->Count();

  ApiReply added =
      PostJson("/api/records/r5/relations",
               R"({"to_record_id":"r1","relation_type":"follows","project_id":"garden"})");
  ASSERT_EQ(added.status, 200) << added.body;
  // The answer describes the link as seen from "r5": "record" is the other end, and an event id
  // that was not given comes back as null.
  Json rel = added.json();
  EXPECT_EQ(rel["relation_type"], "follows");
  EXPECT_EQ(rel["project_id"], "garden");
  EXPECT_TRUE(rel["event_id"].is_null());
  EXPECT_EQ(rel["record"]["id"], "r1");
  // Adding a link asks for exactly one sync, and has done so by the time the reply is here.
  EXPECT_EQ(sync_->Count(), syncs + 1);
  // The same link again: the same id, with the project and event ids it is added with now.
  Json again =
      PostJson(
          "/api/records/r5/relations/",
          R"({"to_record_id":"r1","relation_type":"follows","project_id":"orchard","event_id":"spring"})")
          .json();
  // Links are matched by their two ends and their type. Adding one again updates it, so "garden"
  // gives way to "orchard" and must not show up in the meta counts further down.
  EXPECT_EQ(again["relation_id"], rel["relation_id"]);
  EXPECT_EQ(again["project_id"], "orchard");
  EXPECT_EQ(again["event_id"], "spring");
  ASSERT_EQ(
      PostJson("/api/records/r8/relations", R"({"to_record_id":"r5","relation_type":"mentions"})")
          .status,
      200);
  ASSERT_EQ(PostJson("/api/records/r9/relations",
                     R"({"to_record_id":"r5","relation_type":"related","event_id":"e9"})")
                .status,
            200);
  // The event selects both ends of its link, "r9" and "r5". This has to be seen before the delete,
  // or the total of 0 afterwards would prove nothing.
  ASSERT_EQ(Get("/api/records?event_id=e9").json()["total"], 2);
  ASSERT_EQ(Delete("/api/records/r9").status, 200);
  // A deleted record's links are ended: counted nowhere, selecting nothing.
  EXPECT_EQ(Get("/api/relations/meta").body,
            R"({"projects":[{"id":"orchard","count":1}],"events":[{"id":"spring","count":1}]})");
  EXPECT_EQ(Get("/api/records?event_id=e9").json()["total"], 0);

  ApiReply context = Get("/api/records/r5/context");
  ASSERT_EQ(context.status, 200) << context.body;
  Json c = context.json();
  EXPECT_EQ(c["record"]["id"], "r5");
  // Both sides are the nearest neighbours, oldest first. With "r9" deleted, exactly three are left
  // after "r5".
  EXPECT_EQ(Ids(c["before"]), (std::vector<std::string>{"r2", "r3", "r4"}));
  EXPECT_EQ(Ids(c["after"]), (std::vector<std::string>{"r6", "r7", "r8"}));
  ASSERT_EQ(c["relations"].size(), 2u);  // the link to the deleted r9 is left out
  // Keyed by the record at the other end, so the order of the links in the reply does not matter.
  std::map<std::string, std::string> directions;
  for (const Json& r : c["relations"])
    directions[r["record"].value("id", "")] = r.value("direction", "");
  EXPECT_EQ(directions,
            (std::map<std::string, std::string>{{"r1", "outgoing"}, {"r8", "incoming"}}));
  // Any method reaches the context; an id ending like the suffix is the context route.
  EXPECT_EQ(Delete("/api/items/r5/context").status, 200);
  EXPECT_EQ(Get("/api/records/missing/context").status, 404);

  // The first two bodies are well formed and fail when the link is added: a record cannot be
  // linked to itself or to one that does not exist. The next three fail earlier, when the body is
  // read; relation types are case-sensitive, so "Related" is not valid. For an unknown source
  // record the reply is 404 whatever the target.
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/records/r5/relations", R"({"to_record_id":"r5","relation_type":"related"})", 400,
       "The relation could not be added."},
      {"/api/records/r5/relations", R"({"to_record_id":"missing","relation_type":"related"})", 400,
       "The relation could not be added."},
      {"/api/records/r5/relations", R"({"to_record_id":"r1","relation_type":"Related"})", 400,
       "A target record and a valid relation type are required."},
      {"/api/records/r5/relations", R"({"to_record_id":"  ","relation_type":"related"})", 400,
       "A target record and a valid relation type are required."},
      {"/api/records/r5/relations", R"({"relation_type":"related"})", 400,
       "A target record and a valid relation type are required."},
      {"/api/records/r5/relations",
       R"({"to_record_id":"r1","relation_type":"related","event_id":"<x>"})", 400,
       "Project or event id contains characters that cannot be shown."},
      {"/api/records/r5/relations", "", 400, "Invalid JSON body."},
      {"/api/records/missing/relations", R"({"to_record_id":"r1","relation_type":"related"})", 404,
       "Record not found."},
  };
  for (const auto& k : cases) {
    ApiReply reply = PostJson(k.target, k.body);
    EXPECT_EQ(reply.status, k.status) << k.body << ": " << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), k.error) << k.body;
  }
  EXPECT_EQ(Get("/api/records/r5/relations").status, 405);

  // The id from the first reply still works, because adding the link again kept it.
  std::string relation_path = "/api/relations/" + rel.value("relation_id", "");
  EXPECT_EQ(Get(relation_path).status, 405);
  EXPECT_EQ(Delete(relation_path).body, R"({"deleted":true})");
  EXPECT_EQ(Delete(relation_path).status, 404);
  EXPECT_EQ(Delete("/api/relations/never-existed").json()["error"], "Relation not found.");
  // Of the two links the one with "r8" remains, which also shows that the refused requests added
  // none.
  EXPECT_EQ(Get("/api/records/r5/context").json()["relations"].size(), 1u);
}

TEST_F(RecordsTest, AttachmentStaysInsideTheUploadsFolder) {
  fs::path uploads = memory_->UploadsDir();
  WriteFileAtomic(uploads / "doc.pdf", "%PDF-1.4 test");
  // A real file just outside the folder, so that a route which followed the stored path would find
  // something to serve.
  WriteFileAtomic(dir_.path() / "secret.txt", "secret");
  // Inserts the record directly, so that the stored name is handed over as written, including
  // names with ".." or a full path.
  auto add_file = [&](const std::string& id, std::optional<std::string> stored,
                      std::optional<std::string> mime) {
    Item item;
    item.Id = id;
    item.Title = id;
    item.StoredName = std::move(stored);
    item.MimeType = std::move(mime);
    item.CreatedAt = item.UpdatedAt = Minute(1);
    memory_->Repo().Insert(item);
  };
  add_file("pdf", "doc.pdf", "application/pdf");
  // Shares its file with "pdf" but has no type, which makes the route fall back to
  // application/octet-stream.
  add_file("untyped", "doc.pdf", std::nullopt);
  add_file("none", std::nullopt, std::nullopt);
  add_file("climb", "../secret.txt", "text/plain");
  add_file("absolute", (dir_.path() / "secret.txt").string(), "text/plain");
  // Names a file that nobody writes: the record is fine, the file is not there.
  add_file("gone", "missing.png", "image/png");

  ApiReply pdf = Get("/api/records/pdf/file");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body, "%PDF-1.4 test");
  EXPECT_EQ(pdf.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.Header("Content-Disposition"), "attachment");  // not a picture: a download
  // A header that is absent converts to false, so these two lines check that it was not sent.
  EXPECT_FALSE(pdf.Header("Content-Security-Policy"));
  EXPECT_FALSE(pdf.Header("Set-Cookie"));
  EXPECT_EQ(Get("/api/items/untyped/file").Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Send("DELETE", "/api/records/pdf/file").status, 200);  // any method reads it

  // A record without a file and an unknown id get the same message; a record whose file is gone
  // gets another. Paths with "..", plain or percent-encoded, name no record either and end in that
  // first message.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"/api/records/none/file", "This record has no stored file."},
      {"/api/records/missing/file", "This record has no stored file."},
      {"/api/records/gone/file", "Stored file not found."},
      {"/api/records/../../secret.txt/file", "This record has no stored file."},
      {"/api/records/..%2F..%2Fsecret.txt/file", "This record has no stored file."},
  };
  for (const auto& c : cases) {
    ApiReply reply = Get(c.target);
    EXPECT_EQ(reply.status, 404) << c.target;
    EXPECT_EQ(reply.json().value("error", ""), c.error) << c.target;
  }
  // Stored names that climb out or are absolute resolve to their last component inside the
  // folder, which does not hold them: never the file outside.
  for (const char* id : {"climb", "absolute"}) {
    ApiReply reply = Get(std::string("/api/records/") + id + "/file");
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.body.find("secret\""), std::string::npos);
  }
}

// The count the page watches moves with every write to records, whoever makes it (here the
// repository itself, as sync and the collector write), and stays put while nothing is written.
TEST_F(RecordsTest, TheChangeCountMovesWithEveryWriteOfRecords) {
  // Reads the count over HTTP, as the page does. The number is opaque: the tests below compare it
  // only for equal or greater, not for how far one write moves it.
  auto count = [&] {
    ApiReply reply = Get("/api/changes");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["changes"].get<std::uint64_t>();
  };
  const std::uint64_t start = count();
  EXPECT_EQ(count(), start) << "reading changes nothing";
  Add("a", "alpha", 1);
  const std::uint64_t added = count();
  EXPECT_GT(added, start);
  ASSERT_EQ(PatchJson("/api/records/a", R"({"title": "alpha two"})").status, 200);
  const std::uint64_t edited = count();
  EXPECT_GT(edited, added);
  ASSERT_EQ(Delete("/api/records/a").status, 200);
  // A delete moves the count forward as well, so the page learns of a removed record just as it
  // does of a new one.
  EXPECT_GT(count(), edited);
}

}  // namespace
}  // namespace engram::testing
