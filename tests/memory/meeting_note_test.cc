// A finished recording becomes one record: stored once per recording, in the account that
// recorded it, titled by the summary's topic (or the transcript's first line), found by search.

#include <gtest/gtest.h>

#include <set>

#include "memory/record_fixture.h"
#include "search/search_service.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "util/regex.h"
#include "vectors/vector_store.h"

namespace engram::testing {
namespace {

class MeetingNoteTest : public RecordFixture {
 protected:
  // A recording of the signed-in account that starts at `start`.
  MemoryService::MeetingNoteOrigin Origin(Instant start) {
    // Each call makes a new key, even for the same start, so a test that stores one recording
    // twice must reuse a single origin.
    return {Service().CurrentOwnerId(), Service().NewMeetingKey(start), start};
  }
};

TEST_F(MeetingNoteTest, StoresTheTranscriptTitledByTheTopicAsAMeeting) {
  const Instant start = At(2025, 6, 2, 8, 30);  // 10:30 in Berlin
  const auto origin = Origin(start);
  EXPECT_EQ(origin.owner, std::optional<std::string>(kUser));
  EXPECT_EQ(origin.start, start);
  // Starts non-empty so that the check after the call proves that success clears it.
  std::string error = "stale";
  auto item =
      Service().IngestMeetingNote("  We planned the launch.\nBudget is fixed.  ",
                                  "Topic: **Launch planning**\n## Summary\n- plan", origin, error);
  ASSERT_TRUE(item);
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(item->Title, "Launch planning");
  EXPECT_EQ(item->Content, "We planned the launch.\nBudget is fixed.");
  // The summary text serves only to find the title; it is not stored, and the record is ready at
  // once because no AI processing follows.
  EXPECT_TRUE(item->Summary.empty());
  EXPECT_EQ(item->Tags, std::vector<std::string>{"meeting"});
  EXPECT_FALSE(item->Todo);
  EXPECT_EQ(item->Status, kStatusReady);
  EXPECT_EQ(item->Origin, MemoryService::kMeetingOrigin);
  EXPECT_EQ(item->SourceId, origin.key);
  EXPECT_EQ(item->CreatedAt, start);
  EXPECT_EQ(item->UserId, std::optional<std::string>(kUser));
  // The id is computed from owner and key, so saving the same recording again leads to the same
  // record.
  EXPECT_EQ(item->Id, MemoryService::MeetingRecordId(std::string(kUser), origin.key));

  auto stored = Service().Repo().Get(item->Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "Launch planning");
  Settle();
  EXPECT_EQ(Service().Repo().Get(item->Id)->IndexStatus, kIndexIndexed);
  EXPECT_EQ(recorder_->Count("cache"), 1u);
  EXPECT_EQ(recorder_->Count("sync 2500"), 0u);  // a meeting note asks for no sync of its own
  EXPECT_EQ(ai_.ChatCount(), 0u);                // and no AI extraction
}

TEST_F(MeetingNoteTest, TheSameRecordingIsStoredOncePerUser) {
  const auto origin = Origin(At(2025, 6, 2, 8, 30));
  std::string error;
  auto first = Service().IngestMeetingNote("Words of the meeting.", "Topic: Sync", origin, error);
  ASSERT_TRUE(first);
  Settle();
  // Counted after the first note has settled, so its own embeddings are not taken for work caused
  // by the second call.
  const auto embeddings = ai_.EmbeddingCount();
  // A repeat is not an error: the stored record comes back unchanged, and the new transcript and
  // topic are ignored.
  auto again = Service().IngestMeetingNote("Other words.", "Topic: Other", origin, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id, first->Id);
  EXPECT_EQ(again->Title, "Sync");
  Settle();
  EXPECT_EQ(ai_.EmbeddingCount(), embeddings);  // nothing vectorized again
  EXPECT_EQ(Service().Repo().All().size(), 1u);

  // A recording stored under a key of the earlier form is still found by it.
  auto old_origin = origin;
  // This form is the Berlin local start, 10:30:00 for 08:30 UTC, with no device id and no random
  // tail.
  old_origin.key = "meeting:20250602-103000";
  auto old = Service().IngestMeetingNote("Old meeting.", "Topic: Old", old_origin, error);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Id, MemoryService::MeetingRecordId(std::string(kUser), "meeting:20250602-103000"));
  EXPECT_EQ(Service().IngestMeetingNote("Again.", "Topic: Again", old_origin, error)->Title, "Old");
  // Two keys, two records: neither of the repeated calls added one.
  EXPECT_EQ(Service().Repo().All().size(), 2u);
}

TEST_F(MeetingNoteTest, RecordingsThatStartTogetherNeverShareAKey) {
  // Berlin falls back on 2025-10-26: 02:30 local happens at 00:30 and again at 01:30 UTC.
  const Instant first_half_past_two = At(2025, 10, 26, 0, 30);
  const Instant second_half_past_two = At(2025, 10, 26, 1, 30);
  // Checks the premise: local time cannot tell the two instants apart, so a key built from it
  // could not either. It holds only in a time zone that repeats this hour.
  ASSERT_EQ(FormatLocal(first_half_past_two), FormatLocal(second_half_past_two));
  // The parts are 12 hex digits for the device, the UTC start down to milliseconds, and 8 hex
  // digits that differ between calls. 00:30 UTC on 26 October gives 20251026T003000000Z.
  const Regex form(R"(^meeting:([0-9a-f]{12})-(\d{8}T\d{9}Z)-[0-9a-f]{8}$)");
  auto parts = [&](const std::string& key) {
    auto m = form.Find(key);
    EXPECT_TRUE(m) << key;
    return m ? std::pair{m->Group(1), m->Group(2)} : std::pair<std::string, std::string>{};
  };

  std::set<std::string> keys;
  for (int i = 0; i < 20; ++i)
    keys.insert(Service().NewMeetingKey(first_half_past_two));  // one second, one device
  EXPECT_EQ(keys.size(), 20u);
  const auto here = parts(*keys.begin());
  EXPECT_EQ(here.second, "20251026T003000000Z");
  EXPECT_EQ(parts(Service().NewMeetingKey(second_half_past_two)).second, "20251026T013000000Z");

  // Another device of the account has its own id; this one keeps its own.
  Service().Sync().SetMeta(MemoryService::kMeetingDeviceKey, "0123456789ab");
  // The device id is looked up in the stored metadata when a key is made, so the changed value
  // shows in the very next key.
  const auto there = parts(Service().NewMeetingKey(first_half_past_two));
  EXPECT_EQ(there.first, "0123456789ab");
  EXPECT_NE(here.first, there.first);
}

TEST_F(MeetingNoteTest, ANoteIsSavedToTheAccountThatRecordedItAfterASignOut) {
  const auto origin = Origin(At(2025, 6, 2, 8, 30));
  SignIn(std::nullopt);  // signed out while recording
  std::string error;
  // The owner comes from the origin, so saving works with nobody signed in and does not fall back
  // to an ownerless record.
  auto item =
      Service().IngestMeetingNote("Said before the sign-out.", "Topic: Kept", origin, error);
  ASSERT_TRUE(item) << error;
  EXPECT_EQ(item->UserId, std::optional<std::string>(kUser));
  Settle();
  EXPECT_TRUE(Service().Repo().All().empty());  // nothing shows for nobody
  SignIn(std::string("other-user"));
  EXPECT_TRUE(Service().Repo().All().empty());  // nor for the next account
  SignIn(std::string(kUser));
  auto mine = Service().Repo().Get(item->Id);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Title, "Kept");
  EXPECT_EQ(mine->IndexStatus, kIndexIndexed);
  EXPECT_FALSE(Service().Vectors().IsEmptyAsync(std::string(kUser)));
  // With nobody signed in the current workspace is the default one; vectors filed by session
  // instead of by owner would have ended up here.
  EXPECT_TRUE(Service().Vectors().IsEmptyAsync(MemoryService::kDefaultWorkspaceId));
}

TEST_F(MeetingNoteTest, AnEmptyTranscriptIsRefused) {
  std::string error;
  const auto origin = Origin(At(2025, 1, 1));
  EXPECT_FALSE(Service().IngestMeetingNote(std::nullopt, "Topic: x", origin, error));
  EXPECT_EQ(error, MemoryService::kMeetingEmptyTranscriptError);
  // Text that trims to nothing counts as no transcript, and in the call above even a usable topic
  // does not make up for that.
  EXPECT_FALSE(Service().IngestMeetingNote(" \n ", std::nullopt, origin, error));
  EXPECT_TRUE(Service().Repo().All().empty());
}

TEST_F(MeetingNoteTest, TitleFallsBackToTheFirstTranscriptLine) {
  const std::string long_line(70, 'w');
  // In the first row the blank line and the bare dash are skipped, the bullet is stripped and the
  // text ends at the first full stop, giving "Alice: hello there". A topic of 49 characters is
  // rejected whole, while a long first line is cut to 60.
  struct Case {
    const char* name;
    std::string summary, transcript, title;
  } cases[] = {
      {"no summary", "", "\n  - \n* Alice: hello there. More.\nNext", "Alice: hello there"},
      {"topic says nothing", "Topic: None", "First line. Second", "First line"},
      {"topic not mentioned", "Topic: (not mentioned)", "Line", "Line"},
      {"topic too long", "Topic: " + std::string(49, 'a'), "Fallback", "Fallback"},
      {"a table row", "Topic: | a | b |", "Fallback", "Fallback"},
      {"long first line is cut", "", long_line, long_line.substr(0, 60)},
      {"48 characters are fine", "Topic: " + std::string(48, 'b'), "x", std::string(48, 'b')},
  };
  // A repeated key would return an earlier case's record and title; Origin() gives each case a new
  // key, and the minute gives it a start of its own.
  int minute = 0;
  for (const auto& c : cases) {
    std::string error;
    auto item = Service().IngestMeetingNote(c.transcript, c.summary,
                                            Origin(At(2025, 2, 1, 9, minute++)), error);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->Title, c.title) << c.name;
  }
}

TEST_F(MeetingNoteTest, TopicAndTodoRules) {
  // The label is recognised behind heading marks, and when its own line holds no value the next
  // line with text is taken, without its bold marks.
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("## Topic:\n\n  **Quarterly review**  \n## Summary"),
            "Quarterly review");
  // The full-width colon works like the plain one, and curly quotes around the value are dropped.
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic\uFF1A\u201CHiring\u201D"), "Hiring");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic: None\n\nRoadmap"),
            "Roadmap");  // the next line decides
  // Just one further line is tried: N/A there ends the search, so Roadmap is not reached.
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic: None\n- N/A\nRoadmap"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic:\n\n  \n"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("No label here"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("   "), "");

  // The label matches in any case, and only the first task of the list is returned.
  EXPECT_EQ(MemoryService::ExtractMeetingTodo(
                "## Summary\n- x\n## todo\n- Alice sends the report\n- Bob"),
            "Alice sends the report");
  EXPECT_EQ(MemoryService::ExtractMeetingTodo("todo: None\n- Book the room"), "Book the room");
  EXPECT_EQ(MemoryService::ExtractMeetingTodo("## todo\nNone\n## Decisions\n- ship it"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTodo("todo: call Carol"), "call Carol");

  // A leading marker is removed, but the same sign at the end of the text stays.
  EXPECT_EQ(MemoryService::CleanMarkdown("  ### **Bold** and `code` > "), "Bold and code >");
  // A question mark ends the title just as a full stop does.
  EXPECT_EQ(MemoryService::FirstTranscriptLine("\n\n>> Speaker one? yes"), "Speaker one");

  for (const char* nothing :
       {"None", "none.", "(None)", "N/A", "-", "Not mentioned in the meeting", "Nothing to add",
        "There is no clear topic", "No topic (none given)", "  ", "**"}) {
    EXPECT_TRUE(MemoryService::SaysNothing(nothing)) << "[" << nothing << "]";
    EXPECT_FALSE(MemoryService::IsTopic(nothing)) << "[" << nothing << "]";
  }
  // These begin with or contain the letters of None, N/A or No, so a match on part of a word would
  // wrongly drop them.
  for (const char* something :
       {"Budget review", "Nonetheless a plan", "NAS upgrade", "Known issues"}) {
    EXPECT_FALSE(MemoryService::SaysNothing(something)) << "[" << something << "]";
    EXPECT_TRUE(MemoryService::IsTopic(something)) << "[" << something << "]";
  }
  EXPECT_FALSE(MemoryService::IsTopic("x"));
  EXPECT_FALSE(MemoryService::IsTopic("a {b}"));
  // One bar inside the text is fine; the row "| a | b |" in the title cases is refused.
  EXPECT_TRUE(MemoryService::IsTopic("a | b"));
  EXPECT_TRUE(MemoryService::IsTodo(std::string(200, 'x')));
  EXPECT_FALSE(MemoryService::IsTodo(std::string(201, 'x')));
}

TEST_F(MeetingNoteTest, TheNoteIsFoundBySearch) {
  std::string error;
  auto item =
      Service().IngestMeetingNote("We decided to migrate the warehouse database to Postgres.",
                                  "Topic: Warehouse migration", Origin(At(2025, 6, 1, 9)), error);
  ASSERT_TRUE(item);
  Settle();
  // Built on the service's own repository, vectors and AI, so it searches the very data the note
  // was saved to.
  auto search = std::make_shared<SearchService>(Service().RepoPtr(), Service().VectorsPtr(),
                                                Service().AiPtr());
  auto ids = Service().Repo().SearchFts("warehouse database", 10);
  EXPECT_EQ(ids, std::vector<std::string>{item->Id});
  auto result = search->AskAsync(std::string("warehouse migration"), 5);
  ASSERT_TRUE(result);
  bool found = false;
  for (const auto& source : result->Sources) found = found || source.Id == item->Id;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace engram::testing
