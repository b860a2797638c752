// What the user wrote on one device survives what other devices do meanwhile: their AI
// results, their deletions, their clocks, their edits of other fields. Two or three devices of
// one account against the real account server, with the AI stand-in answering the devices'
// processing.

#include <future>
#include <memory>

#include "doubles/fake_ai_server.h"
#include "support/wait_until.h"
#include "sync_fixture.h"

namespace engram::testing {
namespace {

constexpr int kRecordsStream = 0;
constexpr const char* kNoJsonAnswer = "I would rather not answer in JSON.";
constexpr const char* kAiValues =
    R"({"title":"AI-T 2","summary":"AI summary","tags":["work"],"people":["Ann"]})";

class EditsAcrossDevicesTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    config_->Update([&](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "sk-test";
      s.BaseUrl = ai_.Origin();
      s.Model = "chat-model";
      s.VisionModel = "";
      s.VisionApiKey = "";
      s.EmbeddingModel = "embed-model";
    });
    ai_.SetDefaultChat(FakeAiServer::Chat(kAiValues));
    StartServer();
    session_ = Register("dana");
  }

  Device& NewDevice(const std::string& name, Ticks clock_ahead = Ticks{0}) {
    SyncServiceOptions o = ExplicitRunsOnly();
    if (clock_ahead != Ticks{0}) o.clock = std::make_shared<OffsetClock>(clock_ahead);
    return AddDevice(name, devices_.empty() ? session_ : Login("dana"), std::move(o));
  }
  void Sync(Device& d) {
    Use(d).Settle();
    ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
    d.Settle();
  }
  // A capture whose first AI answer holds no JSON: the rules fill it, and the AI's second
  // pass finds nothing either, so that the test runs that pass later itself.
  std::string CaptureByRules(Device& d) {
    ai_.EnqueueChat(FakeAiServer::Chat(kNoJsonAnswer));
    ai_.EnqueueChat(FakeAiServer::Chat(kNoJsonAnswer));
    std::string error;
    auto item = Use(d).Memory().Ingest("Call Ann about the quarterly report", std::nullopt, error);
    EXPECT_TRUE(item) << error;
    d.Settle();
    return item ? item->Id : std::string();
  }
  // The AI's second pass over the record on this device, now answering with its values.
  void SecondPass(Device& d, const std::string& id) {
    Use(d).Memory().UpgradeAsync(id);
    d.Settle();
  }
  void Edit(Device& d, const std::string& id, const std::string& field, const std::string& value) {
    Item edited = *Use(d).Memory().Repo().Get(id);
    if (field == "title") edited.Title = value;
    if (field == "summary") edited.Summary = value;
    d.Memory().UpdateFields(edited, {field});
  }
  std::optional<Item> Record(Device& d, const std::string& id) {
    return Use(d).Memory().Repo().Get(id);
  }
  void ExpectSameEverywhere(std::initializer_list<Device*> devices) {
    auto first = Use(**devices.begin()).State();
    for (Device* d : devices) EXPECT_EQ(Use(*d).State(), first);
  }

  FakeAiServer ai_;
  ServerSession session_;
};

TEST_F(EditsAcrossDevicesTest, AnotherDevicesAiResultNeverReplacesTheUsersEdit) {
  Device& a = NewDevice("a");
  Device& b = NewDevice("b");
  const std::string id = CaptureByRules(a);
  Sync(a);
  Sync(b);
  Edit(b, id, "title", "Dana's own title");
  Sync(b);
  SecondPass(a, id);  // lands after the edit, stamped later, on a device that has not seen it
  Sync(a);
  Sync(b);
  Sync(a);

  for (Device* d : {&a, &b}) {
    auto row = Record(*d, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, "Dana's own title");
    EXPECT_EQ(row->EditedFields, std::vector<std::string>{"title"});
    EXPECT_EQ(row->Summary, "AI summary");  // the AI's values fill the fields nobody edited
  }
  EXPECT_EQ(GetString(*ServerEntry(session_.user_id, kRecordsStream, id), "Title"),
            "Dana's own title");
  ExpectSameEverywhere({&a, &b});
}

// A deletion stands against every later version a background writer makes, and falls only to
// a user's edit made after it.
TEST_F(EditsAcrossDevicesTest, ADeletionIsUndoneOnlyByALaterUserEdit) {
  struct Case {
    const char* name;
    bool user_edit;  // A's later change is the user's edit, not the AI's second pass
  };
  for (const Case& c : {Case{"the AI's second pass", false}, Case{"the user's edit", true}}) {
    SCOPED_TRACE(c.name);
    Device& a = NewDevice(std::string("a-") + (c.user_edit ? "edit" : "ai"));
    Device& b = NewDevice(std::string("b-") + (c.user_edit ? "edit" : "ai"));
    const std::string id = CaptureByRules(a);
    Sync(a);
    Sync(b);
    Use(b).Memory().Delete(*Record(b, id));
    Sync(b);
    if (c.user_edit)
      Edit(a, id, "title", "Still needed");
    else
      SecondPass(a, id);
    Sync(a);
    Sync(b);
    Sync(a);

    for (Device* d : {&a, &b}) {
      auto row = Record(*d, id);
      EXPECT_EQ(row.has_value(), c.user_edit);
      if (row) {
        EXPECT_EQ(row->Title, "Still needed");
      }
    }
    EXPECT_EQ(GetBool(*ServerEntry(session_.user_id, kRecordsStream, id), "Deleted"), !c.user_edit);
    ExpectSameEverywhere({&a, &b});
  }
}

// B pulls the record while A is still processing it; A finishes; B edits the title and syncs.
// Nobody is left with the record unprocessed.
TEST_F(EditsAcrossDevicesTest, ARecordPulledWhileItWasProcessedEndsProcessedEverywhere) {
  Device& a = NewDevice("a");
  Device& b = NewDevice("b");
  // A's AI call waits until A has pushed the record unprocessed.
  std::promise<void> pushed;
  std::shared_future<void> released = pushed.get_future().share();
  ai_.SetChatHandler([released](const auto&, const auto&) -> std::optional<FakeAiServer::Reply> {
    released.wait();
    return FakeAiServer::Chat(kAiValues);
  });
  std::string error;
  auto item = Use(a).Memory().Ingest("Call Ann about the quarterly report", std::nullopt, error);
  ASSERT_TRUE(item) << error;
  ASSERT_TRUE(a.Sync().SyncOnceAsync()) << a.Sync().LastError().value_or("");
  EXPECT_EQ(GetString(*ServerEntry(session_.user_id, kRecordsStream, item->Id), "Status"),
            kStatusPending);
  pushed.set_value();
  a.Settle();
  ASSERT_EQ(Record(a, item->Id)->Status, kStatusReady);

  Sync(b);  // pulls the unprocessed version; B processes it where it lands
  EXPECT_EQ(Record(b, item->Id)->Status, kStatusReady);
  Edit(b, item->Id, "title", "Dana's own title");
  Sync(b);
  Sync(a);
  Sync(b);

  for (Device* d : {&a, &b}) {
    auto row = Record(*d, item->Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, kStatusReady);
    EXPECT_EQ(row->Title, "Dana's own title");
    EXPECT_EQ(row->Summary, "AI summary");
  }
  ExpectSameEverywhere({&a, &b});
}

// B's clock runs ten minutes ahead. B edits a title without syncing; A then edits it and
// syncs; then B syncs. The later edit, A's, wins everywhere.
TEST_F(EditsAcrossDevicesTest, AnEarlierEditFromAClockAheadLosesToALaterOne) {
  Device& a = NewDevice("a");
  Device& b = NewDevice("b", std::chrono::minutes(10));
  const std::string id = CaptureByRules(a);
  Sync(a);
  Sync(b);  // B learns how far its clock is off
  Edit(b, id, "title", "B's title");
  Edit(a, id, "title", "A's title");
  Sync(a);
  Sync(b);
  Sync(a);

  for (Device* d : {&a, &b}) EXPECT_EQ(Record(*d, id)->Title, "A's title");
  EXPECT_EQ(GetString(*ServerEntry(session_.user_id, kRecordsStream, id), "Title"), "A's title");
  ExpectSameEverywhere({&a, &b});
}

// A's clock ran two hours fast when it last synced; then it was set right, as a time service
// sets it, before A's next sync. Meanwhile B retitled one record and deleted another. A's edits
// of both, made after B's changes, and a capture on A carry the server's time: A's title and
// A's edit of the deleted record win everywhere, and the capture is dated when it was made.
TEST_F(EditsAcrossDevicesTest, AClockSetBackBetweenSyncsLeavesTheLaterEditsWinning) {
  auto wall = std::make_shared<OffsetClock>(std::chrono::hours(2));
  SyncServiceOptions options = ExplicitRunsOnly();
  options.clock = wall;
  Device& a = AddDevice("a", session_, options);
  a.SetMonotonicClock(std::make_shared<SteadyClock>());
  Device& b = NewDevice("b");
  const std::string retitled = CaptureByRules(a);
  const std::string deleted = CaptureByRules(a);
  Sync(a);
  Sync(b);
  Sync(a);  // A learns that its clock runs two hours fast

  wall->SetOffset(Ticks{0});
  Edit(b, retitled, "title", "B's title");
  Use(b).Memory().Delete(*Record(b, deleted));
  const Instant b_changed = Record(b, retitled)->UpdatedAt;
  Sync(b);
  Edit(a, retitled, "title", "A's later title");
  Edit(a, deleted, "title", "A's later edit");
  std::string error;
  auto captured = Use(a).Memory().Ingest("Captured after the clock was set", std::nullopt, error);
  ASSERT_TRUE(captured) << error;
  a.Settle();
  Sync(a);
  Sync(b);
  Sync(a);

  for (Device* d : {&a, &b}) {
    SCOPED_TRACE(d->DataDir());
    EXPECT_EQ(Record(*d, retitled)->Title, "A's later title");
    auto edited = Record(*d, deleted);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->Title, "A's later edit");
    auto capture = Record(*d, captured->Id);
    ASSERT_TRUE(capture);
    EXPECT_GT(capture->CreatedAt, b_changed);
  }
  ExpectSameEverywhere({&a, &b});
}

// Two devices process one record to the same values at different times, with another
// device's version between them on the server; C, whose clock runs behind, pulled only the
// first. The version that stands brings its time to every device, C included.
TEST_F(EditsAcrossDevicesTest, AVersionThatDiffersOnlyInItsTimeBringsThatTimeEverywhere) {
  Device& a = NewDevice("a");
  Device& b = NewDevice("b", std::chrono::minutes(10));
  Device& c = NewDevice("c", -std::chrono::minutes(5));
  std::string error;
  auto item = Use(a).Memory().Ingest("Call Ann about the quarterly report", std::nullopt, error);
  ASSERT_TRUE(item) << error;
  a.Settle();
  Sync(a);
  Sync(b);
  Sync(c);
  ai_.EnqueueChat(FakeAiServer::Chat(R"({"title":"AI-T 3","summary":"AI summary 3"})"));
  SecondPass(b, item->Id);
  Sync(b);
  SecondPass(a, item->Id);  // the AI's first values again, stamped after B's pass
  Sync(a);
  for (Device* d : {&b, &c, &a}) Sync(*d);

  auto stands = ParseWireInstant(
      GetString(*ServerEntry(session_.user_id, kRecordsStream, item->Id), "UpdatedAt")
          .value_or(""));
  ASSERT_TRUE(stands);
  for (Device* d : {&a, &b, &c}) {
    auto row = Record(*d, item->Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, "AI-T 2");
    EXPECT_EQ(FormatWireInstant(row->UpdatedAt), FormatWireInstant(*stands)) << d->DataDir();
  }
  ExpectSameEverywhere({&a, &b, &c});
}

// Three devices, B ten minutes ahead: B's image reaches A and C; C deletes the record while A,
// not yet synced, edits its title. The record comes back everywhere with its file.
TEST_F(EditsAcrossDevicesTest, ARecordThatComesBackBringsItsFile) {
  Device& a = NewDevice("a");
  Device& b = NewDevice("b", std::chrono::minutes(10));
  Device& c = NewDevice("c");
  std::string error;
  std::string staged = Use(b).Memory().StageUpload(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  auto image = b.Memory().Ingest("the whiteboard", staged, error, "board.png");
  fs::remove(staged);
  ASSERT_TRUE(image) << error;
  b.Settle();
  Sync(b);
  Sync(a);
  Sync(c);
  Use(c).Memory().Delete(*Record(c, image->Id));
  Sync(c);
  Edit(a, image->Id, "title", "Keep the whiteboard");
  Sync(a);
  for (Device* d : {&b, &c, &a, &b, &c}) Sync(*d);

  for (Device* d : {&a, &b, &c}) {
    auto row = Record(*d, image->Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, "Keep the whiteboard");
    ASSERT_TRUE(row->StoredName);
    EXPECT_TRUE(fs::exists(fs::path(d->Memory().UploadsDir()) / *row->StoredName)) << d->DataDir();
  }
  ExpectSameEverywhere({&a, &b, &c});
}

// A and B edit one record before either syncs: different fields are both kept; the same field
// keeps the later edit. Each field goes by when it was edited, not by which side changed last:
// neither a field both sides had edited before nor a later AI pass on the side of the earlier
// edit makes an edit of the other side lose.
TEST_F(EditsAcrossDevicesTest, TwoDevicesEditingOneRecordKeepEveryFieldTheyEdited) {
  struct Case {
    const char* name;
    bool edited_before;  // both fields were edited and synced before
    const char* b_field;
    bool a_processes_after;  // A's AI pass rewrites the record after both edits
    const char* title;       // the title everywhere at the end
    const char* summary;     // the summary everywhere at the end
  };
  const Case cases[] = {
      {"different fields", false, "summary", false, "A's title", "B's summary"},
      {"the same field", false, "title", false, "B's title", "AI summary"},
      {"different fields both edited before", true, "summary", false, "A's title", "B's summary"},
      {"the same field, then an AI pass on A", false, "title", true, "B's title", "AI summary 3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& a = NewDevice("a" + std::to_string(n));
    Device& b = NewDevice("b" + std::to_string(n++));
    const std::string id = CaptureByRules(a);
    SecondPass(a, id);
    if (c.edited_before) {
      Edit(a, id, "title", "first title");
      Edit(a, id, "summary", "first summary");
    }
    Sync(a);
    Sync(b);
    Edit(a, id, "title", "A's title");
    Edit(b, id, c.b_field, std::string("B's ") + c.b_field);
    if (c.a_processes_after) {
      ai_.EnqueueChat(FakeAiServer::Chat(R"({"title":"AI-T 3","summary":"AI summary 3"})"));
      SecondPass(a, id);
    }
    Sync(a);
    Sync(b);
    Sync(a);
    for (Device* d : {&a, &b}) {
      auto row = Record(*d, id);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Title, c.title);
      EXPECT_EQ(row->Summary, c.summary);
    }
    ExpectSameEverywhere({&a, &b});
  }
}

}  // namespace
}  // namespace engram::testing
