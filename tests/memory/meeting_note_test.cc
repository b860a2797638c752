// A finished recording becomes one record: stored once per user and start time, titled by the
// summary's topic (or the transcript's first line), found by search.

#include <gtest/gtest.h>

#include "memory/record_fixture.h"
#include "search/search_service.h"
#include "storage/item_repository.h"

namespace engram::testing {
namespace {

class MeetingNoteTest : public RecordFixture {};

TEST_F(MeetingNoteTest, StoresTheTranscriptTitledByTheTopicAsAMeeting) {
  const Instant start = At(2025, 6, 2, 8, 30);  // 10:30 in Berlin
  std::string error = "stale";
  auto item = Service().IngestMeetingNote("  We planned the launch.\nBudget is fixed.  ",
                                          "Topic: **Launch planning**\n## Summary\n- plan", start, error);
  ASSERT_TRUE(item);
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(item->Title, "Launch planning");
  EXPECT_EQ(item->Content, "We planned the launch.\nBudget is fixed.");
  EXPECT_TRUE(item->Summary.empty());
  EXPECT_EQ(item->Tags, std::vector<std::string>{"meeting"});
  EXPECT_FALSE(item->Todo);
  EXPECT_EQ(item->Status, kStatusReady);
  EXPECT_EQ(item->Origin, MemoryService::kMeetingOrigin);
  EXPECT_EQ(item->SourceId, "meeting:20250602-103000");
  EXPECT_EQ(item->CreatedAt, start);
  EXPECT_EQ(item->UserId, std::optional<std::string>(kUser));
  EXPECT_EQ(item->Id, MemoryService::MeetingRecordId(std::string(kUser), "meeting:20250602-103000"));

  auto stored = Service().Repo().Get(item->Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "Launch planning");
  Settle();
  EXPECT_EQ(Service().Repo().Get(item->Id)->IndexStatus, kIndexIndexed);
  EXPECT_EQ(recorder_->Count("cache"), 1u);
  EXPECT_EQ(recorder_->Count("sync 2500"), 0u);  // a meeting note asks for no sync of its own
  EXPECT_EQ(ai_.ChatCount(), 0u);                 // and no AI extraction
}

TEST_F(MeetingNoteTest, TheSameRecordingIsStoredOncePerUser) {
  const Instant start = At(2025, 6, 2, 8, 30);
  std::string error;
  auto first = Service().IngestMeetingNote("Words of the meeting.", "Topic: Sync", start, error);
  ASSERT_TRUE(first);
  Settle();
  const auto embeddings = ai_.EmbeddingCount();
  auto again = Service().IngestMeetingNote("Other words.", "Topic: Other", start, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id, first->Id);
  EXPECT_EQ(again->Title, "Sync");
  Settle();
  EXPECT_EQ(ai_.EmbeddingCount(), embeddings);  // nothing vectorized again
  EXPECT_EQ(Service().Repo().All().size(), 1u);

  // Another account on this device recording at the same second gets a record of its own.
  SignIn(std::string("other-user"));
  auto theirs = Service().IngestMeetingNote("Their meeting.", "Topic: Theirs", start, error);
  ASSERT_TRUE(theirs);
  EXPECT_NE(theirs->Id, first->Id);
  EXPECT_EQ(theirs->Title, "Theirs");
  EXPECT_EQ(Service().Repo().All().size(), 1u);
  SignIn(std::string(kUser));
  EXPECT_EQ(Service().Repo().Get(first->Id)->Title, "Sync");
}

TEST_F(MeetingNoteTest, AnEmptyTranscriptIsRefused) {
  std::string error;
  EXPECT_FALSE(Service().IngestMeetingNote(std::nullopt, "Topic: x", At(2025, 1, 1), error));
  EXPECT_EQ(error, MemoryService::kMeetingEmptyTranscriptError);
  EXPECT_FALSE(Service().IngestMeetingNote(" \n ", std::nullopt, At(2025, 1, 1), error));
  EXPECT_TRUE(Service().Repo().All().empty());
}

TEST_F(MeetingNoteTest, TitleFallsBackToTheFirstTranscriptLine) {
  const std::string long_line(70, 'w');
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
  int minute = 0;
  for (const auto& c : cases) {
    std::string error;
    auto item = Service().IngestMeetingNote(c.transcript, c.summary, At(2025, 2, 1, 9, minute++), error);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->Title, c.title) << c.name;
  }
}

TEST_F(MeetingNoteTest, TopicAndTodoRules) {
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("## Topic:\n\n  **Quarterly review**  \n## Summary"), "Quarterly review");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic\uFF1A\u201CHiring\u201D"), "Hiring");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic: None\n\nRoadmap"), "Roadmap");  // the next line decides
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic: None\n- N/A\nRoadmap"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("Topic:\n\n  \n"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("No label here"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTopic("   "), "");

  EXPECT_EQ(MemoryService::ExtractMeetingTodo("## Summary\n- x\n## todo\n- Alice sends the report\n- Bob"), "Alice sends the report");
  EXPECT_EQ(MemoryService::ExtractMeetingTodo("todo: None\n- Book the room"), "Book the room");
  EXPECT_EQ(MemoryService::ExtractMeetingTodo("## todo\nNone\n## Decisions\n- ship it"), "");
  EXPECT_EQ(MemoryService::ExtractMeetingTodo("todo: call Carol"), "call Carol");

  EXPECT_EQ(MemoryService::CleanMarkdown("  ### **Bold** and `code` > "), "Bold and code >");
  EXPECT_EQ(MemoryService::FirstTranscriptLine("\n\n>> Speaker one? yes"), "Speaker one");

  for (const char* nothing : {"None", "none.", "(None)", "N/A", "-", "Not mentioned in the meeting", "Nothing to add",
                              "There is no clear topic", "No topic (none given)", "  ", "**"}) {
    EXPECT_TRUE(MemoryService::SaysNothing(nothing)) << "[" << nothing << "]";
    EXPECT_FALSE(MemoryService::IsTopic(nothing)) << "[" << nothing << "]";
  }
  for (const char* something : {"Budget review", "Nonetheless a plan", "NAS upgrade", "Known issues"}) {
    EXPECT_FALSE(MemoryService::SaysNothing(something)) << "[" << something << "]";
    EXPECT_TRUE(MemoryService::IsTopic(something)) << "[" << something << "]";
  }
  EXPECT_FALSE(MemoryService::IsTopic("x"));
  EXPECT_FALSE(MemoryService::IsTopic("a {b}"));
  EXPECT_TRUE(MemoryService::IsTopic("a | b"));
  EXPECT_TRUE(MemoryService::IsTodo(std::string(200, 'x')));
  EXPECT_FALSE(MemoryService::IsTodo(std::string(201, 'x')));
}

TEST_F(MeetingNoteTest, TheNoteIsFoundBySearch) {
  std::string error;
  auto item = Service().IngestMeetingNote("We decided to migrate the warehouse database to Postgres.",
                                          "Topic: Warehouse migration", At(2025, 6, 1, 9), error);
  ASSERT_TRUE(item);
  Settle();
  auto search = std::make_shared<SearchService>(Service().RepoPtr(), Service().VectorsPtr(), Service().AiPtr());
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
