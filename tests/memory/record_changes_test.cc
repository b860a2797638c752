// Merges, edits, deletions, records and deletions pulled by sync, and the account wipe, over
// real SQLite files, real vector files and the fake AI server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "memory/record_fixture.h"
#include "storage/record_relation.h"
#include "storage/relation_repository.h"
#include "util/executor.h"
#include "util/json.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::FakeAiServer;
namespace fs = std::filesystem;

// Adds nothing to the fixture; it only gives the suite its name. The helpers and the members the
// tests share, such as ai_, recorder_, clock_, options_ and service_, are inherited.
class RecordChangesTest : public testing::RecordFixture {};

// ---- Merge ----

TEST_F(RecordChangesTest, MergeRefusesFewerThanTwoFoundRecordsAndWritesNothing) {
  Store("a1", "First", "one");
  Store("a2", "Second", "two");
  {
    // Another user's record never counts.
    ItemRepository other;
    // The scope is set on this repository object alone, so b1 is stored under someone-else while
    // the service goes on working as the signed-in user.
    other.SetScopeUserId("someone-else");
    Item theirs;
    theirs.Id = "b1";
    theirs.Title = "Theirs";
    theirs.CreatedAt = theirs.UpdatedAt = At(2025, 1, 1);
    other.Insert(theirs);
  }
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  // The last case has two real records, but the second stands sixth in the list and is not
  // counted. Five ids do merge, as the fallback test below shows, so the request is cut after the
  // fifth id.
  const Case cases[] = {
      {"no ids", {}},
      {"one id", {"a1"}},
      {"unknown ids", {"x", "y", "z"}},
      {"the same id twice", {"a1", "a1"}},
      {"another user's record", {"a1", "b1"}},
      {"the second record sixth", {"a1", "x1", "x2", "x3", "x4", "a2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Service().MergeAsync(c.ids));
  }
  Settle();
  // Two, not three: b1 exists in the same database but lies outside this user's scope.
  EXPECT_EQ(Service().Repo().Count(), 2);
  EXPECT_EQ(ai_.ChatCount(), 0u);
  EXPECT_EQ(Tombstones(kUser), 0);
  // An empty recorder means that a refused merge neither cleared the search cache nor asked for a
  // sync.
  EXPECT_TRUE(recorder_->calls.empty());
}

// Follows one merge from end to end: the request sent to the AI, the clean-up of its answer, the
// stored row, and the removal of the sources with their vectors and tombstones.
TEST_F(RecordChangesTest, MergeThroughTheAiStoresTheAnswerAndDeletesTheSources) {
  Item a = Store("a1", "Lunch plan", "Lunch with Ann on Friday", At(2025, 1, 10, 8));
  Item b = Store("a2", "Ann's book", "Bring Ann the book", At(2025, 1, 5, 7));
  Item c;
  c.Id = "a3";
  c.Title = "Photo";
  c.Content = "A photo of the menu";
  c.EventDate = "2025-01-17";
  c.Todo = "Book a table";
  c.People = {"Ann", "Bo"};
  c.CreatedAt = c.UpdatedAt = At(2025, 1, 12);
  // This source is built by hand because it needs an event date, a to-do and people. It also gets
  // no vectors below, so the removal of the sources has to cope with one that was never embedded.
  Service().Repo().Insert(c);
  Embed(kUser, "a1", a.SearchText());
  Embed(kUser, "a2", b.SearchText());

  // The reply is untidy on purpose: prose around the JSON object, an unknown and a repeated tag, a
  // repeated and a blank person, a blank date and a key nobody asked for. The merge has to take
  // the usable values and drop the rest.
  ai_.EnqueueChat(
      FakeAiServer::Chat("Merged: {\"title\":\"Lunch with Ann\",\"summary\":\"Friday "
                         "lunch\",\"content\":\"Lunch with Ann on "
                         "Friday; bring the book and a photo of the "
                         "menu\",\"tags\":[\"life\",\"bogus\",\"study\",\"life\"],"
                         "\"people\":[\"Ann\",\"Ann\",\" \"],\"event_date\":\"  \",\"todo\":\"Call "
                         "Ann\",\"extra\":1} Done."));
  recorder_->Clear();
  auto merged = Service().MergeAsync({"a1", "a2", "a3"});
  ASSERT_TRUE(merged);
  Settle();

  EXPECT_EQ(merged->Title, "Lunch with Ann");
  EXPECT_EQ(merged->Summary, "Friday lunch");
  // The AI's text is long enough to stand: it has 51 characters that are not white space, while
  // the three sources hold 20 + 15 + 15 = 50, half of which is 25.
  EXPECT_EQ(merged->Content, "Lunch with Ann on Friday; bring the book and a photo of the menu");
  // From life, bogus, study, life: the word outside the vocabulary goes, the repeat goes, and the
  // order of the answer stays.
  EXPECT_EQ(merged->Tags, (std::vector<std::string>{"life", "study"}));
  EXPECT_EQ(merged->People, (std::vector<std::string>{"Ann", "Ann"}));  // the AI's repeat stays
  EXPECT_EQ(merged->EventDate, "2025-01-17");  // blank from the AI: the first source date
  EXPECT_EQ(merged->Todo, "Call Ann");
  EXPECT_EQ(merged->CreatedAt, At(2025, 1, 5, 7));  // the earliest source
  EXPECT_EQ(merged->UpdatedAt, clock_->Now());
  EXPECT_EQ(merged->Origin, MemoryService::kMergedOrigin);
  // The source ids are kept in the order of the request, so the merged record still tells what it
  // was made from after the sources are gone.
  EXPECT_EQ(merged->SourceId, "merge:a1,a2,a3");
  EXPECT_FALSE(merged->HasFile());
  EXPECT_EQ(merged->Status, kStatusReady);

  auto stored = Service().Repo().Get(merged->Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "Lunch with Ann");
  EXPECT_EQ(stored->IndexStatus, kIndexIndexed);
  EXPECT_EQ(stored->UserId, kUser);
  // The sources are gone everywhere: rows, vectors; the server hears of them.
  EXPECT_EQ(Service().Repo().Count(), 1);
  EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{merged->Id});
  // One tombstone for each source, because each of the three is deleted for a signed-in account.
  EXPECT_EQ(Tombstones(kUser), 3);
  EXPECT_GE(recorder_->Count("cache"), 1u);
  EXPECT_GE(recorder_->Count("sync 2500"), 1u);
  EXPECT_EQ(recorder_->Count("tick 1500"), 0u);  // no reminder run for a merge

  // The request: JSON mode, the vocabulary in the instruction, one block per source with
  // local times (Berlin) where a source has no event date.
  auto chats = ai_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  Json body = Json::parse(chats[0].body);
  EXPECT_EQ(body["response_format"]["type"], "json_object");
  std::string system = body["messages"][0]["content"];
  std::string user = body["messages"][1]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_NE(system.find("work, life, study, health, meeting"), std::string::npos);
  for (const char* key : {"\"title\"", "\"summary\"", "\"content\"", "\"tags\"", "\"people\"",
                          "\"event_date\"", "\"todo\""})
    EXPECT_NE(system.find(key), std::string::npos) << key;
  // The record was created at 08:00, which is 09:00 in Berlin in January. Missing people leave the
  // line empty, while a missing to-do is written out as (none).
  EXPECT_NE(
      user.find("#1\nTitle: Lunch plan\nContent: Lunch with Ann on Friday\nTime: 2025-01-10 09:00\n"
                "People: \nTo-do: (none)"),
      std::string::npos)
      << user;
  // This source has an event date, so the date stands alone in the Time line and its creation time
  // is not sent.
  EXPECT_NE(
      user.find(
          "#3\nTitle: Photo\nContent: A photo of the menu\nTime: 2025-01-17\nPeople: Ann, Bo\n"
          "To-do: Book a table"),
      std::string::npos)
      << user;
}

// Whatever way the AI fails, the merge must still succeed and build each field from the sources by
// fixed rules. The same expectations hold for every case; only the index status depends on whether
// the AI is on.
TEST_F(RecordChangesTest, MergeFallsBackToRulesWhenTheAiGivesNothing) {
  struct Case {
    const char* name;
    bool ai_on;
    // Empty when the AI is off, so that no queued reply is left over for the next case.
    std::optional<FakeAiServer::Reply> reply;
  };
  const Case cases[] = {
      {"AI off", false, std::nullopt},
      {"AI error", true, FakeAiServer::Status(500)},
      {"no JSON in the reply", true, FakeAiServer::Chat("I cannot do that.")},
      {"broken JSON", true, FakeAiServer::Chat("{\"title\": ")},
      {"empty values", true,
       FakeAiServer::Chat("{\"title\":\" \",\"tags\":[],\"people\":[],\"todo\":\"\"}")},
  };
  const std::string long_text(150, 'x');
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseAi(c.ai_on);
    if (c.reply) ai_.EnqueueChat(*c.reply);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      // The round is part of the id, so the sources of one case never meet those of another in the
      // shared database.
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      Item item;
      item.Id = id;
      item.Title = "Title " + std::to_string(i);
      item.Content = i == 0 ? long_text : "part " + std::to_string(i);
      item.Tags = i == 0 ? std::vector<std::string>{"bogus", "health"}
                         : std::vector<std::string>{"health", "work"};
      // Both words are in the vocabulary, yet neither reaches the result: bogus, health and work
      // have already filled the three places when the fourth record is read.
      if (i == 3) item.Tags = {"study", "meeting"};
      // Gives P0, P1, P0, P1, P0, which the rules reduce to P0, P1. Repeats are removed here,
      // unlike in a list of people that the AI sends.
      item.People = {"P" + std::to_string(i % 2)};
      if (i >= 2) item.Todo = "todo " + std::to_string(i);
      // A blank to-do counts as none. Records 0 and 1 therefore offer nothing, and the first
      // usable value is that of record 2.
      if (i == 1) item.Todo = " ";
      // Only records 3 and 4 have a date, so the merged date must come from record 3, the first
      // source that has one.
      if (i >= 3) item.EventDate = "2025-02-0" + std::to_string(i);
      item.CreatedAt = item.UpdatedAt = At(2025, 1, 1 + i);
      Service().Repo().Insert(item);
      ids.push_back(id);
    }
    auto merged = Service().MergeAsync(ids);
    ASSERT_TRUE(merged);
    Settle();
    ai_.ClearRequests();
    // The rule for titles is the first source's title followed by the number of merged records.
    EXPECT_EQ(merged->Title, "Title 0 (merged 5)");
    EXPECT_EQ(merged->Content,
              long_text + "\n\n---\n\npart 1\n\n---\n\npart 2\n\n---\n\npart 3\n\n---\n\npart 4");
    // The cut ignores the structure of the text: 150 + 7 + 6 + 7 + 6 = 176 characters reach the
    // end of part 2, and the last 4 of the 180 fall inside the next separator.
    EXPECT_EQ(merged->Summary, merged->Content.substr(0, 180));
    // The first three distinct source tags are bogus, health, work; only vocabulary words stay.
    EXPECT_EQ(merged->Tags, (std::vector<std::string>{"health", "work"}));
    EXPECT_EQ(merged->People, (std::vector<std::string>{"P0", "P1"}));
    EXPECT_EQ(merged->Todo, "todo 2");
    EXPECT_EQ(merged->EventDate, "2025-02-03");
    EXPECT_EQ(merged->CreatedAt, At(2025, 1, 1));
    EXPECT_EQ(Service().Repo().GetByIds(ids).size(), 0u);
    // Without AI nothing is embedded and nothing failed: the merge is found by its text.
    auto stored = Service().Repo().Get(merged->Id);
    ASSERT_TRUE(stored);
    // A failed chat does not stop the embedding, so with the AI on the record is indexed even when
    // its text came from the rules.
    EXPECT_EQ(stored->IndexStatus, c.ai_on ? kIndexIndexed : kIndexPending);
    // The returned record has to agree with the stored row, so a caller can show its index status
    // without reading it again.
    EXPECT_EQ(merged->IndexStatus, stored->IndexStatus);
    ++round;
  }
}

// Fields fall back one by one: the answer parses and has tags, but no title, so the title comes
// from the rules while the tags end with the default word.
TEST_F(RecordChangesTest, MergeOfTagsWithoutVocabularyWordsEndsWithTheDefaultCategory) {
  Store("a1", "One", "one");
  Store("a2", "Two", "two");
  ai_.EnqueueChat(FakeAiServer::Chat("{\"tags\":[\"x\",\"y\"],\"people\":\"Ann\"}"));
  auto merged = Service().MergeAsync({"a1", "a2"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Tags, std::vector<std::string>{"life"});
  EXPECT_TRUE(merged->People.empty());  // a string is not a list: the sources had none
  EXPECT_EQ(merged->Title, "One (merged 2)");
}

// The length check guards against an answer that is valid JSON but has dropped the substance,
// since the sources are deleted after the merge. Only the content is replaced then; title and
// summary are still taken from the AI.
TEST_F(RecordChangesTest, MergeKeepsTheSourceTextsWhenTheAiContentFallsFarShort) {
  // The sources hold 20 + 15 characters that are not white space; the AI's content must
  // carry at least half of them (18), and half of each source's words, to replace their texts.
  const std::string joined = "Lunch with Ann on Friday\n\n---\n\nBring Ann the book";
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // Half of 35 is 17.5, so 18 characters are needed. "Lunch on Ann the book" has 5 + 2 + 3 + 3 + 4
  // = 17 and fails; the comma in the next case makes it 18. That text also keeps 3 of the 5 words
  // of the first source and 3 of the 4 of the second.
  const Case cases[] = {
      {"a bare acknowledgement", "ok", joined},
      {"white space around a word", "  ok \n ", joined},
      {"one character short of half", "Lunch on Ann the book", joined},
      {"exactly half", "Lunch on Ann, the book", "Lunch on Ann, the book"},
      {"spaces do not count", "Lunch   on   Ann   the   book", joined},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = "s" + std::to_string(round) + "a", b = "s" + std::to_string(round) + "b";
    Store(a, "Lunch plan", "Lunch with Ann on Friday");
    Store(b, "Ann's book", "Bring Ann the book");
    // Built through the JSON library so that the line break in one of the contents is escaped;
    // pasted in raw it would make the reply invalid JSON and test another path.
    Json answer = {{"title", "Lunch"}, {"summary", "Friday lunch"}, {"content", c.content}};
    ai_.EnqueueChat(FakeAiServer::Chat(answer.dump()));
    auto merged = Service().MergeAsync({a, b});
    ASSERT_TRUE(merged);
    Settle();
    EXPECT_EQ(merged->Content, c.expected);
    EXPECT_EQ(Service().Repo().Get(merged->Id)->Content, c.expected);
    EXPECT_EQ(merged->Title, "Lunch");  // the rest of the answer stays
    EXPECT_EQ(merged->Summary, "Friday lunch");
    // The sources go even when the AI's content was rejected, which is why the joined text has to
    // be complete.
    EXPECT_FALSE(Service().Repo().Get(a));
    ++round;
  }
}

// Crosses each kind of source with each kind of bad answer. Text sources must end up joined in the
// merged record; a source with a file must make the merge refuse, because the merged record holds
// no file.
TEST_F(RecordChangesTest, NoMergeLosesTheSourcesTextOrFiles) {
  struct Sources {
    const char* name;
    std::string first, second;  // contents
    bool second_has_file;
    std::string left_out;  // an AI content that carries the second source only
  };
  // The left_out texts are long enough to pass the check on total length, so only the check on
  // each source can reject them. In the first kind 51 characters stand against a half of 38, but
  // of the nine words about the flights only "the" appears.
  const Sources kinds[] = {
      {"text", "Flights to Lisbon booked for the ninth of May",
       "Pack the blue suitcase and the camera charger", false,
       "Pack the blue suitcase and the camera charger before the trip"},
      {"text without spaces", "明天下午三点开会讨论预算", "下班后去超市买牛奶和面包", false,
       "下班后去超市买牛奶和面包，记得带购物袋"},
      {"with a file", "Flights to Lisbon booked for the ninth of May", "", true,
       "Flights to Lisbon"},
  };
  struct Answer {
    const char* name;
    // Takes the sources because the last answer has to quote the second source of the kind at
    // hand.
    std::function<FakeAiServer::Reply(const Sources&)> reply;
  };
  const Answer answers[] = {
      {"no JSON",
       [](const Sources&) {
         return FakeAiServer::Chat("Here is the merged note, sorry, no JSON.");
       }},
      {"HTTP 500", [](const Sources&) { return FakeAiServer::Status(500); }},
      {"truncated",
       [](const Sources&) {
         // Cut off in the middle of the content string. The part that did arrive must not be
         // salvaged as the merged text.
         return FakeAiServer::Chat(R"({"title":"Trip","content":"Flights to Lis)");
       }},
      {"a source left out",
       [](const Sources& s) {
         return FakeAiServer::Chat(
             Json{{"title", "Trip"}, {"summary", "The trip"}, {"content", s.left_out}}.dump());
       }},
  };
  int round = 0;
  for (const auto& kind : kinds) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(kind.name) + ", " + answer.name);
      const std::string a = "m" + std::to_string(round) + "a",
                        b = "m" + std::to_string(round) + "b";
      ++round;
      Store(a, "First", kind.first);
      // Inserted by hand rather than through Store, since in one kind the record needs a stored
      // file name and has no text at all.
      Item second;
      second.Id = b;
      second.Title = "Second";
      second.Content = kind.second;
      second.CreatedAt = second.UpdatedAt = At(2025, 3, 2);
      if (kind.second_has_file) {
        second.StoredName = b + ".png";
        second.MimeType = "image/png";
        Upload(b + ".png");
      }
      Service().Repo().Insert(second);
      // Set as the default instead of queued: a refused merge never asks the AI, so a queued reply
      // would stay behind for the next round.
      ai_.SetDefaultChat(answer.reply(kind));
      ai_.ClearRequests();

      // A source with a file is refused whatever the AI would answer, so these rounds share one
      // set of expectations and skip the checks on a merged record.
      if (kind.second_has_file) {
        // Refused before anything is asked or written: the photo and both records stay.
        const int tombstones = Tombstones(kUser);
        // This refusal is an exception with a message of its own, which keeps it apart from the
        // empty result for too few records.
        try {
          Service().MergeAsync({a, b});
          // Reached only when MergeAsync returns without throwing; without this line such a round
          // would get past the try block unnoticed.
          ADD_FAILURE() << "merged a record holding a file";
        } catch (const MergeRefused& refused) {
          EXPECT_STREQ(refused.what(), MemoryService::kMergeFileRefusal);
        }
        Settle();
        EXPECT_TRUE(Service().Repo().Get(a));
        EXPECT_TRUE(Service().Repo().Get(b));
        EXPECT_TRUE(fs::exists(fs::path(Service().UploadsDir()) / (b + ".png")));
        EXPECT_EQ(ai_.ChatCount(), 0u);
        // Compared with the number read before the call and not with zero, because the merges of
        // the earlier kinds have already left tombstones for this user.
        EXPECT_EQ(Tombstones(kUser), tombstones);
        continue;
      }
      auto merged = Service().MergeAsync({a, b});
      ASSERT_TRUE(merged);
      Settle();
      // Every source's text is in the merged record: here the joined texts.
      EXPECT_EQ(merged->Content, kind.first + "\n\n---\n\n" + kind.second);
      EXPECT_EQ(Service().Repo().Get(merged->Id)->Content, merged->Content);
      EXPECT_FALSE(Service().Repo().Get(a));
      EXPECT_FALSE(Service().Repo().Get(b));
    }
  }
}

// The first id of the request supplies the title, the to-do and the date, and its text comes
// first. With the AI off the result depends on the rules alone.
TEST_F(RecordChangesTest, MergeTakesTheSourcesInTheOrderOfTheRequest) {
  UseAi(false);
  // Store takes no to-do or date, so they are written afterwards as an edit.
  auto store = [&](const std::string& id, const std::string& todo, const std::string& date) {
    Store(id, "Title " + id, "text of " + id);
    Service().Repo().UpdateEdited(id, {{"todo", todo}, {"event_date", date}});
  };
  store("a1", "todo a1", "2025-01-01");
  store("z1", "todo z1", "2025-03-03");
  store("a2", "todo a2", "2025-02-02");
  store("z2", "todo z2", "2025-04-04");
  // The first pair runs against both the order of insertion and the order of the ids, the second
  // runs with both. Together they rule out a result that merely follows the database's order.
  for (const auto& ids :
       {std::vector<std::string>{"z1", "a1"}, std::vector<std::string>{"a2", "z2"}}) {
    SCOPED_TRACE(ids.front());
    auto merged = Service().MergeAsync(ids);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->Title, "Title " + ids[0] + " (merged 2)");
    EXPECT_EQ(merged->Content, "text of " + ids[0] + "\n\n---\n\ntext of " + ids[1]);
    EXPECT_EQ(merged->Todo, "todo " + ids[0]);
    EXPECT_EQ(merged->EventDate, Service().Repo().Get(merged->Id)->EventDate);
    // The date of the first source, not the earliest one: z1 gives 2025-03-03 although a1 has
    // 2025-01-01.
    EXPECT_EQ(merged->EventDate, ids[0] == "z1" ? "2025-03-03" : "2025-02-02");
  }
}

// A link names its records by id, so a merge has to carry the links of the sources over to the new
// record. Links that become equal collapse into one, and a link between two sources disappears.
TEST_F(RecordChangesTest, MergingAndDeletingMoveOrEndTheRecordsRelations) {
  for (const char* id : {"a", "b", "x", "y"}) Store(id, id, std::string("text ") + id);
  RelationRepository relations;
  relations.SetScopeUserId(kUser);
  // Of the two links to x that become one, this one survives with its project p1; p2 goes with the
  // other. Direction, type, project and event are kept for each link that moves.
  relations.Add("a", "x", RelationTypes::kRelated, std::string("p1"));
  relations.Add("b", "x", RelationTypes::kRelated, std::string("p2"));  // the same link once merged
  relations.Add("x", "b", RelationTypes::kFollows, std::nullopt, std::string("e1"));
  relations.Add("a", "b", RelationTypes::kMentions);  // would link the merged record to itself
  relations.Add("y", "a", RelationTypes::kPartOf, std::string("p1"));
  UseAi(false);
  auto merged = Service().MergeAsync({"a", "b"});
  ASSERT_TRUE(merged);
  Settle();
  const std::string m = merged->Id;

  using Text = std::optional<std::string>;
  using Link = std::tuple<std::string, std::string, std::string, Text, Text>;
  // Returns plain tuples in sorted order, so that the comparisons depend neither on the order of
  // the query nor on fields such as times.
  auto links_of = [&](const std::string& id) {
    std::vector<Link> out;
    for (const auto& r : relations.ListFor(id))
      out.emplace_back(r.FromRecordId, r.ToRecordId, r.RelationType, r.ProjectId, r.EventId);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<Link> expected{{m, "x", RelationTypes::kRelated, "p1", std::nullopt},
                             {"x", m, RelationTypes::kFollows, std::nullopt, "e1"},
                             {"y", m, RelationTypes::kPartOf, "p1", std::nullopt}};
  // The merged record's id is generated, so its place among x and y is not known in advance and
  // the expected list needs sorting too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(links_of(m), expected);
  // The sources' own links are ended as a removal ends them, so sync carries it.
  EXPECT_TRUE(relations.ListFor("a").empty());
  EXPECT_TRUE(relations.ListFor("b").empty());
  // Ended links stay in the table with a deletion time. Each of the five links added above named a
  // or b, so five must be ended, including the one between a and b that has no successor.
  int ended = 0;
  for (const auto& r : relations.ListChangedSince(ZeroInstant(), 100))
    ended += r.DeletedAt.has_value();
  EXPECT_EQ(ended, 5);
  // Counts live links only: p1 is on the link to x and on the one from y. The project p2 has no
  // live link left and is not listed.
  EXPECT_EQ(relations.ListMeta().first, (std::vector<RelationRepository::MetaItem>{{"p1", 2}}));

  // Deleting x ends its links: the counts and the filters no longer see them.
  Service().Delete(*Service().Repo().Get("x"));
  // x stood on both sides, as the target of one link and the start of another, and both end. Only
  // the link from y remains.
  EXPECT_EQ(links_of(m), (std::vector<Link>{{"y", m, RelationTypes::kPartOf, "p1", std::nullopt}}));
  auto [projects, events] = relations.ListMeta();
  EXPECT_EQ(projects, (std::vector<RelationRepository::MetaItem>{{"p1", 1}}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(Service().Repo().ListByRelation(std::nullopt, std::string("e1"), 10, 0).Total, 0);
}

// ---- Deletions ----

TEST_F(RecordChangesTest, ARecordDeletedWhileItsFirstEmbeddingRunsGetsNoVectors) {
  // The hook has to be in place before Ingest gives out an id, so the id reaches it through shared
  // memory. The promise is fulfilled after the id is written, which keeps the hook from reading it
  // too early.
  auto id = std::make_shared<std::string>();
  auto id_ready = std::make_shared<std::promise<void>>();
  auto ready = id_ready->get_future().share();
  ai_.EnqueueChat(FakeAiServer::Chat(R"({"title":"Quokka","summary":"A quokka note"})"));
  // Only the first embedding request deletes the record; later ones pass straight through.
  auto once = std::make_shared<std::once_flag>();
  ai_.SetEmbeddingsHook([this, id, ready, once](const std::vector<std::string>&) {
    std::call_once(*once, [&] {
      // The deletion lands while the embedding is on the way: the row goes, and the removal
      // it starts finds nothing to remove yet.
      ready.wait();
      Service().Repo().Delete(*id);
      Service().Vectors().DeleteAsync(kUser, *id);
    });
  });
  std::string error;
  // Ingest has to return while the embedding is still open: the hook waits for the promise, and
  // that is fulfilled only after this call.
  auto item = Service().Ingest("A quokka smiled at me on Rottnest", std::nullopt, error);
  ASSERT_TRUE(item) << error;
  *id = item->Id;
  id_ready->set_value();
  Settle();
  EXPECT_FALSE(Service().Repo().Get(*id));
  auto ids = VectorIds(kUser);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), *id), ids.end());
  // Looks at the raw bytes as well, since text could remain in the file without being listed under
  // an id. A file that does not exist counts as empty.
  EXPECT_EQ(ReadFileBytes(Service().Vectors().VectorsPath(kUser)).value_or("").find("quokka"),
            std::string::npos);
}

// A tombstone tells the server about a deletion, so it is written only where there is an account
// to sync. Row, upload, vectors and cache are handled alike in the three cases.
TEST_F(RecordChangesTest, DeletionWritesATombstoneOnlyForASignedInAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    int tombstones;
  };
  const Case cases[] = {
      {"account", std::string("acct-1"), 1},
      {"built-in local user", std::string(MemoryService::kLocalUserId), 0},
      {"signed out", std::nullopt, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn(c.user);
    std::string id = "d" + std::to_string(n++);
    Item item;
    item.Id = id;
    item.Title = "To delete";
    item.Content = "delete me";
    item.StoredName = id + ".jpg";
    item.UserId = c.user.value_or("");
    item.CreatedAt = item.UpdatedAt = At(2025, 1, 1);
    Service().Repo().Insert(item);
    fs::path upload = Upload(*item.StoredName);
    // Asked for after each sign-in, because the vectors have to be placed where the service will
    // look for them in that state, signed out included.
    std::string workspace = Service().WorkspaceId();
    Embed(workspace, id, "delete me");
    recorder_->Clear();

    Service().Delete(item);
    Settle();
    EXPECT_FALSE(Service().Repo().Get(id));
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_TRUE(VectorIds(workspace).empty());
    EXPECT_EQ(recorder_->Count("cache"), 1u);
    EXPECT_EQ(recorder_->Count("sync 2500"), 1u);
    EXPECT_EQ(Tombstones(c.user.value_or("")), c.tombstones);
    // The count alone would not show what is sent, so the pending entry is read back the way an
    // upload would find it, with the record's id and the time of deletion.
    if (c.tombstones) {
      SyncStore store;
      store.SetScopeUserId(c.user);
      auto pending = store.PendingTombstones(10);
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].ItemId, id);
      EXPECT_EQ(pending[0].DeletedAt, clock_->Now());
    }
  }
}

// A stored name is data that may come from another device, so it must never steer a removal out of
// the uploads folder. Files outside it, the content of subfolders and the targets of links have to
// survive each case.
TEST_F(RecordChangesTest, RemovingAStoredFileStaysInsideTheUploadsFolder) {
  // Names a pulled record may carry. Only a plain file inside the uploads folder ever goes.
  fs::path outside = dir_.path() / "precious.txt";
  std::ofstream(outside) << "keep";
  fs::create_directories(fs::path(Service().UploadsDir()) / "folder");
  std::ofstream(fs::path(Service().UploadsDir()) / "folder" / "inner.txt") << "keep";
  fs::path linked = dir_.path() / "linked-target.txt";
  std::ofstream(linked) << "keep";
  fs::create_symlink(linked, fs::path(Service().UploadsDir()) / "link.png");

  struct Case {
    const char* name;
    std::string stored_name;
    std::optional<std::string> removed;  // the uploads file that goes, if any
  };
  // Only the last part of a name counts: "../precious.txt" and the absolute path both come down to
  // precious.txt inside the uploads folder. That file goes, while the one of the same name outside
  // stays. A name that leads to a folder or to nothing removes no file, but the record is still
  // deleted.
  const Case cases[] = {
      {"parent path", "../precious.txt", "precious.txt"},
      {"absolute path", outside.string(), "precious.txt"},
      {"a folder", "folder", std::nullopt},
      {"dot-dot", "..", std::nullopt},
      {"missing file", "missing.png", std::nullopt},
      {"a link", "link.png", "link.png"},
  };
  using Op = std::function<void(MemoryService&, const Item&)>;
  // Local deletion and deletion by sync are separate entries into the service, so both run through
  // the same names.
  const std::pair<const char*, Op> ops[] = {
      {"Delete", [](MemoryService& m, const Item& i) { m.Delete(i); }},
      {"ApplyRemoteDelete", [](MemoryService& m, const Item& i) { m.ApplyRemoteDelete(i.Id); }},
  };
  int n = 0;
  for (const auto& [op_name, op] : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op_name) + ": " + c.name);
      Item item;
      item.Id = "f" + std::to_string(n++);
      item.Title = "file";
      item.StoredName = c.stored_name;
      item.CreatedAt = item.UpdatedAt = At(2025, 1, 1);
      Service().Repo().Insert(item);
      // The cases before may have removed this file, so it is laid out anew each time; otherwise
      // its absence afterwards would prove nothing.
      if (c.removed && *c.removed == "precious.txt") Upload("precious.txt");
      op(Service(), item);
      EXPECT_FALSE(Service().Repo().Get(item.Id));
      if (c.removed) {
        // symlink_status looks at the entry itself and does not follow it, so a link left behind
        // would be noticed even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(Service().UploadsDir()) / *c.removed)));
      }
      EXPECT_EQ(ReadFileBytes(outside), "keep");
      EXPECT_EQ(ReadFileBytes(fs::path(Service().UploadsDir()) / "folder" / "inner.txt"), "keep");
      EXPECT_EQ(ReadFileBytes(linked), "keep");
      // The first operation has removed the link, and the second needs it again.
      if (std::string(c.name) == "a link")
        fs::create_symlink(linked, fs::path(Service().UploadsDir()) / "link.png");
    }
  }
  Settle();
}

// ---- Remote changes ----

// A pulled version replaces an older row, never undoes its processing.
TEST_F(RecordChangesTest, ApplyRemoteItemTakesANewerVersionButKeepsProcessingDone) {
  // The local row is ready and dated 1 January; the first three versions are turned away, so each
  // of the four is compared with this same row.
  Item local = Store("r1", "Local title", "local text", At(2025, 1, 1));
  recorder_->Clear();
  struct Case {
    const char* name;
    Instant updated;
    const char* status;
    bool written;
    bool embedded;
  };
  // An equal time does not win, so a version that comes back unchanged causes no write and no new
  // embedding. The pending one is newer but would replace a processed record with an unprocessed
  // one, and so it is refused too.
  const Case cases[] = {
      {"older", At(2024, 12, 31), kStatusReady, false, false},
      {"as old", At(2025, 1, 1), kStatusReady, false, false},
      {"newer but pending", At(2025, 1, 2), kStatusPending, false, false},
      {"newer", At(2025, 1, 3), kStatusReady, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai_.ClearRequests();
    Item pulled = local;
    pulled.Title = std::string("Pulled ") + c.name;
    pulled.Status = c.status;
    pulled.UpdatedAt = c.updated;
    pulled.UserId = "whoever";  // the local scope owns what sync writes
    // The return value says whether the row was written, which the checks below compare with the
    // row and the embedding requests.
    EXPECT_EQ(Service().ApplyRemoteItem(pulled), c.written);
    Settle();
    auto row = Service().Repo().Get("r1");
    ASSERT_TRUE(row);
    if (c.written) {
      EXPECT_EQ(row->Title, pulled.Title);
    }
    EXPECT_EQ(row->UserId, kUser);
    EXPECT_EQ(ai_.EmbeddingCount() > 0, c.embedded);
    if (c.embedded) {
      EXPECT_EQ(row->IndexStatus, kIndexIndexed);
      EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{"r1"});
    }
  }
  // A record new to this device.
  Item fresh;
  // With no local row there is nothing to compare against, so the record is simply stored.
  fresh.Id = "r2";
  fresh.Title = "From the server";
  fresh.UpdatedAt = fresh.CreatedAt = At(2025, 2, 1);
  EXPECT_TRUE(Service().ApplyRemoteItem(fresh));
  Settle();
  EXPECT_TRUE(Service().Repo().Get("r2"));
  // Sync's own writes ask for no sync and leave the search cache alone.
  EXPECT_TRUE(recorder_->calls.empty());
}

// The embedding task must read the row when it runs instead of carrying a copy from the time it
// was posted. Otherwise an edit made in between would be missing from the vectors.
TEST_F(RecordChangesTest, APulledRecordIsEmbeddedAsStoredWhenItsTaskRuns) {
  // One pool thread, held busy, so the embedding task runs only after a local edit.
  Executor pool(1, 1);
  // Set before the first use of the service in this test, so that its background work goes to this
  // pool.
  options_.executor = &pool;
  Store("r1", "Old", "old text", At(2025, 1, 1));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the only thread until release is set, so tasks posted meanwhile wait behind it.
  pool.Post([released] { released.wait(); });

  Item pulled = *Service().Repo().Get("r1");
  pulled.Title = "Pulled title";
  pulled.UpdatedAt = At(2025, 1, 2);
  ASSERT_TRUE(Service().ApplyRemoteItem(pulled));
  // Lands after the pulled version is stored and before its embedding task can start, which is the
  // gap this test is about.
  Service().Repo().UpdateField("r1", "title", std::string("Edited here"));
  release.set_value();
  Settle();

  auto inputs = ai_.EmbeddedInputs();
  ASSERT_FALSE(inputs.empty());
  // The texts are joined because the check is about what was sent at all, not about which request
  // or chunk carried it.
  std::string embedded;
  for (const auto& input : inputs)
    for (const auto& text : input) embedded += text;
  EXPECT_NE(embedded.find("Edited here"), std::string::npos) << embedded;
  EXPECT_EQ(embedded.find("Pulled title"), std::string::npos) << embedded;
  // The pool is a local variable and ends with the test body, while service_ belongs to the
  // fixture and would outlive it. Background work has to finish first, since it may still use the
  // pool.
  service_->WaitForBackgroundWork(20s);
  service_.reset();  // before the pool goes
}

// Pages pulled while the pool is busy: each page is written at once, and one embedding pass
// then takes the ready records of both pages, not a task per record.
TEST_F(RecordChangesTest, PulledPagesAreEmbeddedTogetherByOnePass) {
  Executor pool(1, 1);
  options_.executor = &pool;
  Store("p0", "Local", "newer here", At(2025, 1, 5));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Post([released] { released.wait(); });

  // The time is a parameter because it decides whether p0 is accepted; the status, ready unless
  // given, decides which way a record is embedded.
  auto pulled = [](const std::string& id, Instant updated, const char* status = kStatusReady) {
    Item i;
    i.Id = id;
    i.Title = "Pulled " + id;
    i.Content = "text of " + id;
    i.Status = status;
    i.CreatedAt = i.UpdatedAt = updated;
    return i;
  };
  std::vector<bool> first =
      Service().ApplyRemoteItems({pulled("p0", At(2025, 1, 1)), pulled("p1", At(2025, 1, 2)),
                                  pulled("p2", At(2025, 1, 2), kStatusPending)});
  std::vector<bool> second =
      Service().ApplyRemoteItems({pulled("p3", At(2025, 1, 3)), pulled("p4", At(2025, 1, 3))});
  // One flag per record, in the order of the page. p0 loses because the local row of 5 January is
  // newer than 1 January. p2 is pending but still written, as there is no processed row it could
  // undo.
  EXPECT_EQ(first, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(second, (std::vector<bool>{true, true}));
  // Read while the pool is still blocked, so the rows must have been written by the call itself
  // and not by a task.
  EXPECT_EQ(Service().Repo().Get("p0")->Title, "Local");
  EXPECT_EQ(Service().Repo().Get("p3")->Title, "Pulled p3");
  release.set_value();
  Settle();

  // The older copy of p0 changed nothing; the pending record is processed here, as a capture
  // is, and its processing embeds it.
  EXPECT_EQ(VectorIds(kUser), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  for (const char* id : {"p1", "p2", "p3", "p4"})
    EXPECT_EQ(Service().Repo().Get(id)->IndexStatus, kIndexIndexed) << id;
  EXPECT_EQ(Service().Repo().Get("p2")->Status, kStatusReady);
  // Three are p1, p3 and p4 from both pages. p2 is missing from the count because its own
  // processing embeds it, and a single log line shows that there was a single pass.
  EXPECT_EQ(CountIn(Log(), "[Sync] pulled records: embedded 3, failed 0, of 3 records"), 1u)
      << Log();
  // Sync's own writes ask for no sync; the one asked for sends p2's processed version.
  EXPECT_EQ(recorder_->Count("sync 2500"), 1u);
  service_->WaitForBackgroundWork(20s);
  service_.reset();  // before the pool goes
}

// The server already knows of this deletion, so it must not be reported back: no tombstone and no
// sync request, but otherwise the same removal as a local one.
TEST_F(RecordChangesTest, ApplyRemoteDeleteRemovesRowFileAndVectorsWithoutATombstone) {
  Item item;
  item.Id = "g1";
  item.Title = "Gone";
  item.Content = "gone soon";
  item.StoredName = "g1.png";
  item.CreatedAt = item.UpdatedAt = At(2025, 1, 1);
  Service().Repo().Insert(item);
  fs::path upload = Upload("g1.png");
  Embed(kUser, "g1", "gone soon");
  // Vectors of a second id show that the removal takes out one record's entries and not the whole
  // workspace.
  Embed(kUser, "keep", "another record");
  recorder_->Clear();

  // An id this user has no row for changes nothing at all.
  Service().ApplyRemoteDelete("unknown");
  Settle();
  EXPECT_TRUE(recorder_->calls.empty());
  // Both g1 and keep are still there after the unknown id.
  EXPECT_EQ(VectorIds(kUser).size(), 2u);

  Service().ApplyRemoteDelete("g1");
  Settle();
  EXPECT_FALSE(Service().Repo().Get("g1"));
  EXPECT_FALSE(fs::exists(upload));
  EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{"keep"});
  EXPECT_EQ(Tombstones(kUser), 0);
  EXPECT_EQ(recorder_->calls, std::vector<std::string>{"cache"});  // no sync request
}

// ---- Edits ----

TEST_F(RecordChangesTest, AnEditWritesTheEditableFieldsAndReEmbeds) {
  Item item = Store("e1", "Before", "old content", At(2025, 1, 1));
  // Gives the to-do a value first, so that clearing it by the edit can be seen.
  Service().Repo().UpdateField("e1", "todo", std::string("old todo"));
  recorder_->Clear();

  Item edited = *Service().Repo().Get("e1");
  edited.Title = "After";
  edited.Content = "new content";
  edited.Tags = {"work"};
  edited.People = {"Ann"};
  edited.EventDate = "2025-07-01";
  // An empty optional in an edit is a change like any other: it clears the stored value.
  edited.Todo.reset();
  // Fields outside the seven editable ones are never taken from the edit.
  edited.Status = kStatusPending;
  edited.Origin = "forged";
  edited.StoredName = "forged.png";
  edited.CreatedAt = At(2000, 1, 1);
  Service().Update(edited);
  Settle();

  auto row = Service().Repo().Get("e1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Title, "After");
  EXPECT_EQ(row->Content, "new content");
  // The summary was not touched by the edit and is not derived again from the new content.
  EXPECT_EQ(row->Summary, "old content");
  EXPECT_EQ(row->Tags, std::vector<std::string>{"work"});
  EXPECT_EQ(row->People, std::vector<std::string>{"Ann"});
  EXPECT_EQ(row->EventDate, "2025-07-01");
  EXPECT_FALSE(row->Todo);
  EXPECT_EQ(row->Status, kStatusReady);
  EXPECT_FALSE(row->Origin);
  EXPECT_FALSE(row->StoredName);
  EXPECT_EQ(row->CreatedAt, item.CreatedAt);
  EXPECT_GT(row->UpdatedAt, item.UpdatedAt);
  EXPECT_EQ(row->IndexStatus, kIndexIndexed);
  // Checks the stored chunk itself: an indexed status alone would not show that the vectors were
  // made from the new title.
  auto chunks = Service().Vectors().LoadAsync(kUser)->Items.at("e1");
  ASSERT_FALSE(chunks.empty());
  EXPECT_NE(chunks[0]->Text.find("After"), std::string::npos);
  // An edit asks for a sync and leaves the search cache alone.
  EXPECT_EQ(recorder_->calls, std::vector<std::string>{"sync 2500"});

  // An edit of a record deleted meanwhile writes nothing and embeds nothing.
  ai_.ClearRequests();
  // The same edit is sent again for a row that no longer exists. It must not bring the record
  // back.
  Service().Repo().Delete("e1");
  Service().Update(edited);
  Settle();
  EXPECT_FALSE(Service().Repo().Get("e1"));
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);
}

// A page holds a copy that may be out of date when it is saved. Only fields that differ from what
// the page had read may be written, or the save would undo what background processing stored in
// the meantime.
TEST_F(RecordChangesTest, AnEditNeverPutsBackFieldsItDidNotChange) {
  Store("e1", "Placeholder", "call Ann tomorrow", At(2025, 1, 1));
  // Stands for what the page read; it is passed along with the edit as the basis for the
  // comparison.
  Item original = *Service().Repo().Get("e1");
  Item edited = original;
  edited.Todo = "Call Ann";

  // Background processing stores its fields between the page's read and the edit.
  Item processed = original;
  processed.Title = "Call Ann";
  processed.Summary = "A call";
  processed.Tags = {"life"};
  // From here on the row is ahead of both copies, which still have the title Placeholder.
  Service().Repo().UpdateProcessed(processed);

  // The two copies differ only in the to-do, so that is the only field written. The old title is
  // in the edit as well but equals the original, and the processed title stays.
  Service().Update(edited, original);
  Settle();
  auto row = Service().Repo().Get("e1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Todo, "Call Ann");
  EXPECT_EQ(row->Title, "Call Ann");
  EXPECT_EQ(row->Summary, "A call");
  EXPECT_EQ(row->Tags, std::vector<std::string>{"life"});

  // The one-argument form writes only what differs from the row read just before writing.
  Item again = *Service().Repo().Get("e1");
  again.Summary = "Changed summary";
  Instant before = again.UpdatedAt;
  // No original is given here, so a caller with an outdated copy would have its old values taken
  // as changes. This copy was read just before, and only the summary differs.
  Service().Update(again);
  Settle();
  row = Service().Repo().Get("e1");
  EXPECT_EQ(row->Summary, "Changed summary");
  EXPECT_EQ(row->Title, "Call Ann");
  EXPECT_GT(row->UpdatedAt, before);
}

// ---- The search cache seam ----

TEST_F(RecordChangesTest, TheSearchCacheIsClearedByRemovalsAndMergesOnly) {
  // Each operation gets records of its own, and the account wipe stands last because it removes
  // what the others would need.
  struct Case {
    const char* name;
    std::function<void(MemoryService&)> op;
    bool clears;
  };
  auto item = [](const char* id) {
    Item i;
    i.Id = id;
    i.Title = id;
    i.Content = std::string("text of ") + id;
    i.CreatedAt = i.UpdatedAt = At(2025, 1, 1);
    return i;
  };
  for (const char* id : {"c1", "c2", "c3", "c4", "c5", "c6"}) {
    Item i = item(id);
    Service().Repo().Insert(i);
  }
  const Case cases[] = {
      {"edit from the page",
       [](MemoryService& m) {
         Item e = *m.Repo().Get("c1");
         e.Title = "edited";
         m.Update(e);
       },
       false},
      {"record applied by sync",
       [&](MemoryService& m) {
         Item p = item("c2");
         p.Title = "pulled";
         // Later than the stored 1 January; an older or equal time would be ignored and the case
         // would show nothing.
         p.UpdatedAt = At(2025, 2, 1);
         m.ApplyRemoteItem(p);
       },
       false},
      {"local deletion", [](MemoryService& m) { m.Delete(*m.Repo().Get("c3")); }, true},
      {"remote deletion", [](MemoryService& m) { m.ApplyRemoteDelete("c4"); }, true},
      {"merge",
       [](MemoryService& m) {
         m.MergeAsync({"c5", "c6"});
       },
       true},
      {"account wipe", [](MemoryService& m) { m.BurnAll(); }, true},
  };
  // The merge then takes the rules, so no reply has to be queued for it.
  UseAi(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Background work of the previous operation has to end before the recorder is cleared, or its
    // late calls would be counted for this one.
    Settle();
    recorder_->Clear();
    c.op(Service());
    Settle();
    EXPECT_EQ(recorder_->Count("cache") > 0, c.clears);
  }
}

// ---- Account wipe ----

TEST_F(RecordChangesTest, TheAccountWipeLeavesNoTextOfTheUserOnDisk) {
  // Signs in as an account, since that is the state in which single deletions write tombstones and
  // the wipe is expected to write none.
  SignIn("acct-1");
  for (const char* id : {"w1", "w2"}) {
    Item i;
    i.Id = id;
    i.Title = std::string("Secret ") + id;
    i.Content = "the secret plan";
    i.StoredName = std::string(id) + ".png";
    i.CreatedAt = i.UpdatedAt = At(2025, 1, 1);
    Service().Repo().Insert(i);
    Upload(*i.StoredName);
    Embed("acct-1", id, "the secret plan " + std::string(id));
  }
  // A leftover of an interrupted save holds the same text.
  fs::path leftover = Service().Vectors().Directory() / ".acct-1.vectors.bin.tmp-abcdef";
  // It has a temporary name and not that of the vector file, so a wipe that removed only the two
  // known paths would leave it behind.
  std::ofstream(leftover) << "the secret plan";
  // Another user's records and workspace stay.
  {
    ItemRepository other;
    other.SetScopeUserId("acct-2");
    Item theirs;
    theirs.Id = "o1";
    theirs.Title = "Other";
    theirs.CreatedAt = theirs.UpdatedAt = At(2025, 1, 1);
    other.Insert(theirs);
  }
  Embed("acct-2", "o1", "another user's words");
  recorder_->Clear();

  // The return value is the number of this user's records that were removed; the one of acct-2 is
  // not counted.
  EXPECT_EQ(Service().BurnAll(), 2);
  Settle();
  EXPECT_EQ(Service().Repo().Count(), 0);
  EXPECT_FALSE(fs::exists(fs::path(Service().UploadsDir()) / "w1.png"));
  EXPECT_FALSE(fs::exists(fs::path(Service().UploadsDir()) / "w2.png"));
  EXPECT_FALSE(fs::exists(Service().Vectors().VectorsPath("acct-1")));
  EXPECT_FALSE(fs::exists(Service().Vectors().MetaPath("acct-1")));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(VectorIds("acct-2"), std::vector<std::string>{"o1"});
  // Unlike a single deletion, the wipe leaves nothing for sync to send, and the recorder below
  // shows no sync request either.
  EXPECT_EQ(Tombstones("acct-1"), 0);
  EXPECT_EQ(recorder_->calls, std::vector<std::string>{"cache"});
  // Searches the whole test folder instead of known paths, so a copy of the text in a place nobody
  // thought of would fail the test too.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    // Every file besides the database's and the log: uploads, vectors and what else lies there.
    std::string name = entry.path().filename().string();
    // The test is on the start of the name, so files that SQLite keeps beside the database under
    // the same name are passed over as well.
    if (!entry.is_regular_file() || name.rfind("engram.db", 0) == 0 || name == "engram.log")
      continue;
    EXPECT_EQ(ReadFileBytes(entry.path()).value_or("").find("secret plan"), std::string::npos)
        << entry.path();
  }

  // With nothing left: 0, and the cache is still cleared.
  recorder_->Clear();
  EXPECT_EQ(Service().BurnAll(), 0);
  EXPECT_EQ(recorder_->Count("cache"), 1u);
}

// A wipe can finish while an embedding request is still open, and the answer then arrives for a
// record that is gone. Whatever that late answer writes must not remain.
TEST_F(RecordChangesTest, VectorsWrittenLateForAWipedRecordAreSweptAway) {
  SignIn("acct-1");
  Item i = Store("w1", "Secret", "the secret plan");
  // An edit's re-embedding that is still waiting for the AI when the wipe runs: the wipe runs
  // while the AI holds the request, and the vectors come back after it.
  auto burned = std::make_shared<std::promise<int>>();
  auto once = std::make_shared<std::once_flag>();
  // Runs the wipe from inside the AI's handling of the request. The flag limits it to the first
  // request, because fulfilling the promise a second time would throw.
  ai_.SetEmbeddingsHook([this, burned, once](const std::vector<std::string>&) {
    std::call_once(*once, [&] { burned->set_value(Service().BurnAll()); });
  });
  Service().Update(i);
  Settle();
  // The hook refers to this test, so it is taken out once the work has settled.
  ai_.SetEmbeddingsHook(nullptr);
  auto wiped = burned->get_future();
  // Asked without waiting: if no embedding was requested, the promise was never fulfilled and
  // get() would block for good instead of failing.
  ASSERT_EQ(wiped.wait_for(0s), std::future_status::ready) << "the edit asked for no embeddings";
  EXPECT_EQ(wiped.get(), 1);
  auto path = Service().Vectors().VectorsPath("acct-1");
  EXPECT_TRUE(VectorIds("acct-1").empty());
  // The list of ids could be empty while the text is still in the file, so the bytes are searched
  // as well.
  EXPECT_EQ(ReadFileBytes(path).value_or("").find("secret plan"), std::string::npos);
}

}  // namespace
}  // namespace engram
