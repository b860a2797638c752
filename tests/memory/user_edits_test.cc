// What the user wrote is never overwritten: an edit keeps its fields whenever it lands against
// the background writers (processing, the upgrade, recovery, the backfill), while the fields
// the user never touched take the AI's values.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "memory/record_fixture.h"
#include "util/cancellation.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::FakeAiServer;

constexpr const char* kAiAnswer =
    R"({"title":"AI title","summary":"AI summary","tags":["health","bogus"],"people":["Ann"],)"
    R"("event_date":"2025-05-01","todo":"AI todo"})";
constexpr const char* kNoJson = "I would rather not answer in JSON.";

class UserEditsTest : public testing::RecordFixture {
 protected:
  void SetUp() override {
    RecordFixture::SetUp();
    GiveEachStep(5s);
  }

  // The edit the page sends: title, tags (one of the user's own) and to-do.
  void EditAsUser(const std::string& id) {
    auto row = Service().Repo().Get(id);
    ASSERT_TRUE(row);
    Item edited = *row;
    edited.Title = "My title";
    edited.Tags = {"own tag"};
    edited.Todo = "my todo";
    Service().UpdateFields(edited, {"title", "tags", "todo"});
  }

  void ExpectEditKeptAndRestFromTheAi(const std::string& id) {
    auto row = Service().Repo().Get(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, "My title");
    EXPECT_EQ(row->Tags, std::vector<std::string>{"own tag"});
    EXPECT_EQ(row->Todo, "my todo");
    EXPECT_EQ(row->EditedFields, (std::vector<std::string>{"title", "tags", "todo"}));
    EXPECT_EQ(row->Summary, "AI summary");
    EXPECT_EQ(row->People, std::vector<std::string>{"Ann"});
    EXPECT_EQ(row->EventDate, "2025-05-01");
    EXPECT_EQ(row->Status, kStatusReady);
  }

  // A capture as a run that was cut short leaves it.
  std::string StorePending(const std::string& id) {
    Item item;
    item.Id = id;
    item.Title = MemoryService::kPlaceholderTitle;
    item.Content = "Call Ann about the dentist";
    item.Status = kStatusPending;
    item.CreatedAt = item.UpdatedAt = At(2025, 6, 1, 9);
    Service().Repo().Insert(item);
    return id;
  }
  std::string Capture() {
    std::string error;
    auto item = Service().Ingest("Call Ann about the dentist", std::nullopt, error);
    EXPECT_TRUE(item) << error;
    return item ? item->Id : std::string();
  }
  // Captures a record; the next chat request that the queue does not answer makes the edit
  // while the AI is thinking and is answered with the AI's values.
  std::string CaptureEditedDuringTheAnswer() {
    auto id = std::make_shared<std::promise<std::string>>();
    auto known = id->get_future().share();
    ai_.SetChatHandler(
        [this, known](const auto&, const auto&) -> std::optional<FakeAiServer::Reply> {
          EditAsUser(known.get());
          return FakeAiServer::Chat(kAiAnswer);
        });
    std::string captured = Capture();
    id->set_value(captured);
    return captured;
  }
};

TEST_F(UserEditsTest, EveryEditedFieldIsKeptWheneverTheEditLands) {
  struct Case {
    const char* name;
    // Scripts the AI and the moment of the edit, and starts the work; gives the record id.
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"during the first AI call", [this] { return CaptureEditedDuringTheAnswer(); }},
      {"after ready, before the upgrade reads the record",
       [this] {
         // The first answer holds no JSON: the rules fill the record, it reads ready, and the
         // upgrade asks again. The edit lands as the first pass announces the record.
         ai_.EnqueueChat(FakeAiServer::Chat(kNoJson));
         ai_.SetDefaultChat(FakeAiServer::Chat(kAiAnswer));
         auto once = std::make_shared<std::once_flag>();
         Service().ItemProcessed().Add([this, once](const std::string& id) {
           std::call_once(*once, [&] { EditAsUser(id); });
         });
         return Capture();
       }},
      {"during the upgrade's AI call",
       [this] {
         ai_.EnqueueChat(FakeAiServer::Hang());  // the first pass runs out of its budget
         options_.text_ai_budget = 200ms;
         return CaptureEditedDuringTheAnswer();
       }},
      {"before a restart, the record still in the capture status",
       [this] {
         std::string id = StorePending("left-pending");
         EditAsUser(id);
         ai_.EnqueueChat(FakeAiServer::Chat(kAiAnswer));
         EXPECT_EQ(Service().RecoverPendingAsync(CancellationToken::None()), 1);
         return id;
       }},
      {"during the backfill",
       [this] {
         ai_.EnqueueChat(FakeAiServer::Chat(kAiAnswer));
         std::string id = Capture();
         Settle();
         // Its vectors are missing, so the backfill embeds it; the edit lands meanwhile.
         Service().Vectors().DeleteAsync(kUser, id);
         auto once = std::make_shared<std::once_flag>();
         ai_.SetEmbeddingsHook([this, id, once](const std::vector<std::string>&) {
           std::call_once(*once, [&] { EditAsUser(id); });
         });
         Service().BackfillVectorsAsync();
         return id;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    options_.text_ai_budget = 5s;
    ai_.SetChatHandler(nullptr);
    ai_.SetEmbeddingsHook(nullptr);
    ai_.SetDefaultChat(FakeAiServer::Chat("ok"));
    std::string id = c.run();
    Settle();
    ExpectEditKeptAndRestFromTheAi(id);
    // The vectors hold the edited text, whichever writer came last.
    auto chunks = Service().Vectors().LoadAsync(kUser)->Items;
    ASSERT_TRUE(chunks.count(id));
    EXPECT_NE(chunks.at(id).at(0)->Text.find("My title"), std::string::npos);
    Service().StopBackground();
    Settle();
  }
}

}  // namespace
}  // namespace engram
