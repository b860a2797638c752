// The collector over real folders and a real store: meeting-notes files and text-message drop
// files become records once per user, files that arrive during a run are seen by the next
// one, drop files leave the queue only once their records are stored, unusable files are set
// aside, and the sources may change while a run goes on.

#include "memory/collector_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "memory/collected_message.h"
#include "memory/message_sources.h"
#include "storage/sqlite.h"
#include "memory/record_fixture.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void SetAge(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Passes calls to another source and runs a hook after each collection, while the cycle is
// between listing and storing.
class HookedSource : public IMessageSource {
 public:
  HookedSource(std::shared_ptr<IMessageSource> inner, std::function<void()> after_collect)
      : inner_(std::move(inner)), after_collect_(std::move(after_collect)) {}
  std::string Name() const override { return inner_->Name(); }
  MessageType Type() const override { return inner_->Type(); }
  bool TestConnectionAsync(const CancellationToken& t) override { return inner_->TestConnectionAsync(t); }
  std::vector<CollectedMessage> CollectAsync(std::optional<Instant> since, const CancellationToken& t) override {
    auto batch = inner_->CollectAsync(since, t);
    if (after_collect_) after_collect_();
    return batch;
  }
  void Acknowledge(const std::vector<CollectedMessage>& stored) override { inner_->Acknowledge(stored); }

 private:
  std::shared_ptr<IMessageSource> inner_;
  std::function<void()> after_collect_;
};

class FailingSource : public IMessageSource {
 public:
  std::string Name() const override { return "failing"; }
  MessageType Type() const override { return MessageType::kSms; }
  bool TestConnectionAsync(const CancellationToken&) override { return false; }
  std::vector<CollectedMessage> CollectAsync(std::optional<Instant>, const CancellationToken&) override {
    throw std::runtime_error("boom");
  }
};

class CollectorTest : public RecordFixture {
 protected:
  void SetUp() override {
    RecordFixture::SetUp();
    UseAi(false);  // the rule-based fallback fills the records in at once
    options_.retry_pause = 10ms;  // vectorizing without an AI key fails; its retries come soon
    options_.retry_budget = 1s;
    options_.second_retry_budget = 1s;
    meetings_ = dir_.path() / "meetings";
    drop_ = dir_.path() / "sms";
    fs::create_directories(meetings_);
    fs::create_directories(drop_);
  }
  void TearDown() override {
    if (collector_) collector_->Dispose();
    collector_.reset();
    RecordFixture::TearDown();
  }

  CollectorService& Collector(CollectorOptions options = {}) {
    if (!collector_) {
      Service();
      collector_ = std::make_shared<CollectorService>(service_, options);
      collector_->Log().Add([this](const std::string& line) {
        std::lock_guard lock(log_mutex_);
        log_.push_back(line);
      });
    }
    return *collector_;
  }
  std::shared_ptr<LocalFileMeetingSource> MeetingSource(bool recursive = true) {
    return std::make_shared<LocalFileMeetingSource>(meetings_.string(), "", recursive);
  }
  std::shared_ptr<LocalFileQueueSmsSource> SmsSource(bool delete_after = false, std::chrono::milliseconds grace = 0ms) {
    SmsSourceOptions o;
    o.broken_file_grace = grace;
    return std::make_shared<LocalFileQueueSmsSource>(drop_.string(), delete_after, o);
  }
  void DropSms(const std::string& name, const std::string& from, const std::string& body,
               const std::string& time = "1700000000") {
    WriteText(drop_ / name, R"({"From":")" + from + R"(","Body":")" + body + R"(","TimestampUtc":)" + time + "}");
  }
  std::vector<Item> Records() {
    Settle();
    return Service().Repo().All();
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  bool Logged(const std::string& part) {
    for (const auto& line : LogLines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  fs::path meetings_, drop_;
  std::shared_ptr<CollectorService> collector_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(CollectorTest, MeetingFilesOnceEachAndFilesArrivingDuringARunNextTime) {
  WriteText(meetings_ / "standup.txt", "Standup\nShip the release");
  WriteText(meetings_ / "deep" / "retro.txt", "Retro notes");
  WriteText(meetings_ / "slides.md", "not a meeting file");
  for (const char* f : {"standup.txt", "deep/retro.txt", "slides.md"}) SetAge(meetings_ / f, 1h);
  // Only plain files with usable names are read.
  fs::create_symlink(meetings_ / "standup.txt", meetings_ / "link.txt");
  WriteText(meetings_ / "bad\x01name.txt", "hidden");

  auto& collector = Collector();
  bool wrote = false;
  collector.SetSources({std::make_shared<HookedSource>(MeetingSource(), [&] {
    if (wrote) return;
    wrote = true;
    WriteText(meetings_ / "late.txt", "Written while the run was reading");
  })});
  EXPECT_EQ(collector.RunCycleAsync(), 2);
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  const std::string source = std::string(kMeetingSourcePrefix) + meetings_.string();
  for (const Item& r : records) {
    EXPECT_EQ(r.Origin, source);
    EXPECT_EQ(r.ResolveSourceType(), kSourceMeeting);
    EXPECT_EQ(r.UserId, std::optional<std::string>(kUser));
    EXPECT_EQ(r.Status, kStatusReady);
  }
  auto standup = std::find_if(records.begin(), records.end(), [](const Item& r) {
    return r.Content.find("Ship the release") != std::string::npos;
  });
  ASSERT_NE(standup, records.end());
  EXPECT_EQ(standup->Content, "standup\nStandup\nShip the release");
  EXPECT_EQ(standup->SourceId, source + ":" + (meetings_ / "standup.txt").string());
  EXPECT_NE(Log().find("unusable name"), std::string::npos);  // the wrapped source's own report
  ASSERT_TRUE(collector.LastRun(source));

  // The file written during the first run; the ones stored before are not stored again.
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_EQ(Records().size(), 3u);
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_EQ(Records().size(), 3u);
}

TEST_F(CollectorTest, AnEmptyMeetingFolderLeavesNoStamp) {
  auto& collector = Collector();
  auto source = MeetingSource();
  collector.SetSources({source});
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_FALSE(collector.LastRun(source->Name()));
  EXPECT_TRUE(Logged(source->Name() + CollectorService::kNothingNewText));
  WriteText(meetings_ / "old.txt", "Written long ago");
  SetAge(meetings_ / "old.txt", 24h);
  EXPECT_EQ(collector.RunCycleAsync(), 1);
}

TEST_F(CollectorTest, TextMessagesLeaveTheQueueOnceStoredAndBrokenFilesAreSetAside) {
  WriteText(drop_ / "lower.json", R"({"from":"Anna","body":"Pick up the parcel","timestamputc":1700000000})");
  DropSms("millis.json", "Bo", "Dinner at eight", "1700000000000");
  WriteText(drop_ / "broken.json", "{not json");
  DropSms("empty.json", "Cy", "");
  WriteText(drop_ / "wrongkind.json", R"({"From":"Di","Body":"x","TimestampUtc":"soon"})");
  WriteText(drop_ / ".partial.json", R"({"From":"Ed","Body":"half)");
  WriteText(drop_ / "notes.txt", "not in the queue");

  auto& collector = Collector();
  collector.SetSources({SmsSource()});
  EXPECT_EQ(collector.RunCycleAsync(), 2);
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  const Instant when = Instant{} + std::chrono::duration_cast<Ticks>(std::chrono::seconds(1700000000));
  for (const Item& r : records) {
    EXPECT_EQ(r.CreatedAt, when);  // seconds and milliseconds read alike
    EXPECT_EQ(r.ResolveSourceType(), kSourceMessage);
  }
  for (const char* f : {"lower.json", "millis.json"}) {
    EXPECT_FALSE(fs::exists(drop_ / f)) << f;
    EXPECT_TRUE(fs::exists(drop_ / LocalFileQueueSmsSource::kProcessedFolder / f)) << f;
  }
  for (const char* f : {"broken.json", "empty.json", "wrongkind.json"}) {
    EXPECT_TRUE(fs::exists(drop_ / LocalFileQueueSmsSource::kFailedFolder / f)) << f;
  }
  EXPECT_TRUE(fs::exists(drop_ / ".partial.json"));
  EXPECT_TRUE(fs::exists(drop_ / "notes.txt"));
  EXPECT_TRUE(Logged("set aside broken.json"));

  // The same message dropped again: no second record; the processed copy is replaced.
  DropSms("millis.json", "Bo", "Dinner at eight", "1700000000000");
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_TRUE(Logged("collected 1, inserted 0, skipped 1"));
  EXPECT_FALSE(fs::exists(drop_ / "millis.json"));
  EXPECT_EQ(Records().size(), 2u);
}

// A folder another user can write to is not read: its files could be swapped for links to
// any file of ours. Only the folders' own mode decides; the files stay where they are.
TEST_F(CollectorTest, FoldersOthersCanWriteAreNotRead) {
  DropSms("one.json", "Ann", "Call me back");
  WriteText(meetings_ / "standup.txt", "Standup");
  WriteText(meetings_ / "shared" / "retro.txt", "Retro");
  SetAge(meetings_ / "standup.txt", 1h);
  SetAge(meetings_ / "shared" / "retro.txt", 1h);
  auto& collector = Collector();
  for (unsigned mode : {0777u, 0775u, 0757u, 01777u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(drop_.c_str(), mode), 0);
    ASSERT_EQ(::chmod(meetings_.c_str(), mode), 0);
    EXPECT_FALSE(SmsSource()->TestConnectionAsync(CancellationToken::None()));
    EXPECT_FALSE(MeetingSource()->TestConnectionAsync(CancellationToken::None()));
    collector.SetSources({SmsSource(), MeetingSource()});
    EXPECT_EQ(collector.RunCycleAsync(), 0);
    EXPECT_TRUE(fs::exists(drop_ / "one.json"));
  }
  EXPECT_TRUE(Logged("not reading " + drop_.string() + ": other users can write to it"));
  EXPECT_TRUE(Records().empty());

  // Private again: read, except a sub-folder of the meeting notes that others can write.
  ASSERT_EQ(::chmod(drop_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(meetings_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((meetings_ / "shared").c_str(), 0777), 0);
  EXPECT_TRUE(SmsSource()->TestConnectionAsync(CancellationToken::None()));
  collector.SetSources({SmsSource(), MeetingSource()});
  EXPECT_EQ(collector.RunCycleAsync(), 2);
  EXPECT_TRUE(Logged("not reading " + (meetings_ / "shared").string()));
}

// A link in the drop folder is never read, whatever it points at.
TEST_F(CollectorTest, LinksInTheDropFolderAreNotRead) {
  WriteText(dir_.path() / "secret.json", R"({"From":"Me","Body":"my private file","TimestampUtc":1700000000})");
  fs::create_symlink(dir_.path() / "secret.json", drop_ / "planted.json");
  auto& collector = Collector();
  collector.SetSources({SmsSource()});
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_TRUE(Records().empty());
}

TEST_F(CollectorTest, AYoungBrokenFileWaitsAndADeletingQueueDeletes) {
  WriteText(drop_ / "half.json", R"({"From":"Ann)");
  DropSms("done.json", "Ann", "See you");
  auto& collector = Collector();
  collector.SetSources({SmsSource(/*delete_after=*/true, /*grace=*/1h)});
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_TRUE(fs::exists(drop_ / "half.json"));  // may still be being written
  EXPECT_FALSE(fs::exists(drop_ / "done.json"));
  EXPECT_FALSE(fs::exists(drop_ / LocalFileQueueSmsSource::kProcessedFolder / "done.json"));
}

TEST_F(CollectorTest, DropFilesStayQueuedWhenTheirRecordsCannotBeStored) {
  DropSms("one.json", "Ann", "Call me back");
  Service();
  auto block = [](bool on) {
    auto c = Db::Open();
    c.Exec(on ? "CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'disk says no'); END"
              : "DROP TRIGGER refuse");
  };
  block(true);
  auto& collector = Collector();
  auto source = SmsSource();
  collector.SetSources({source});
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_TRUE(Logged("Collecting from " + source->Name() + " failed"));
  EXPECT_TRUE(fs::exists(drop_ / "one.json"));
  EXPECT_FALSE(collector.LastRun(source->Name()));
  block(false);
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_FALSE(fs::exists(drop_ / "one.json"));
}

TEST_F(CollectorTest, TheSameMessageBecomesARecordForEachUser) {
  auto& collector = Collector();
  collector.SetSources({SmsSource()});
  DropSms("m.json", "Ann", "Lunch tomorrow?");
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  SignIn("other");
  DropSms("m.json", "Ann", "Lunch tomorrow?");
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  auto theirs = Records();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].UserId, std::optional<std::string>("other"));
  SignIn(kUser);
  auto mine = Records();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_NE(mine[0].Id, theirs[0].Id);
  EXPECT_EQ(mine[0].SourceId, theirs[0].SourceId);
}

TEST_F(CollectorTest, SourcesChangedDuringARunTakeEffectNextRun) {
  auto& collector = Collector();
  DropSms("a.json", "Ann", "First");
  WriteText(meetings_ / "m.txt", "Meeting");
  SetAge(meetings_ / "m.txt", 1h);
  auto meeting = MeetingSource();
  collector.SetSources({std::make_shared<HookedSource>(SmsSource(), [&] { collector.SetSources({meeting}); }),
                        std::make_shared<FailingSource>()});
  // The run keeps the list it started with: the failing source is still asked, and logged.
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_TRUE(Logged("Collecting from failing failed: boom"));
  ASSERT_EQ(collector.Sources().size(), 1u);
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(CollectorTest, OneCycleAtATimeAndCancellation) {
  auto& collector = Collector();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  collector.SetSources({std::make_shared<HookedSource>(SmsSource(), [&, released] {
    entered.set_value();
    released.wait();
  })});
  DropSms("a.json", "Ann", "Hi");
  auto first = std::async(std::launch::async, [&] { return collector.RunCycleAsync(); });
  entered.get_future().wait();
  const std::size_t lines = LogLines().size();
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_EQ(LogLines().size(), lines);
  release.set_value();
  EXPECT_EQ(first.get(), 1);

  CancellationSource cancelled;
  cancelled.Cancel();
  EXPECT_THROW(collector.RunCycleAsync(cancelled.Token()), OperationCancelled);

  // Cancelled while the first source runs: its batch is stored, the second is not asked.
  CancellationSource midway;
  DropSms("b.json", "Bo", "Hello");
  collector.SetSources({std::make_shared<HookedSource>(SmsSource(), [&] { midway.Cancel(); }),
                        std::make_shared<FailingSource>()});
  EXPECT_EQ(collector.RunCycleAsync(midway.Token()), 1);
  EXPECT_FALSE(Logged("boom"));
}

TEST_F(CollectorTest, TheTimerRunsCyclesUntilStopped) {
  CollectorOptions options;
  options.first_tick = 10ms;
  options.minute = 20ms;
  auto& collector = Collector(options);
  auto source = MeetingSource();
  collector.SetSources({source});
  collector.Start(-5);  // counts as one minute
  EXPECT_TRUE(collector.Running());
  const std::string nothing = source->Name() + CollectorService::kNothingNewText;
  auto count = [&] {
    auto lines = LogLines();
    return std::count(lines.begin(), lines.end(), nothing);
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(count(), 2);
  collector.Stop();
  EXPECT_FALSE(collector.Running());
}

TEST_F(CollectorTest, IngestSkipsDiscardedAndKnownMessages) {
  auto message = [](std::string id, MessageCategory category) {
    CollectedMessage m;
    m.Type = MessageType::kSms;
    m.Source = "test";
    m.SourceId = std::move(id);
    m.Body = "text " + m.SourceId;
    m.Category = category;
    return m;
  };
  auto& service = Service();
  ASSERT_EQ(service.IngestMessages({message("seen", MessageCategory::kUnclassified)}), std::make_pair(1, 0));
  Settle();
  ai_.ClearRequests();
  auto counts = service.IngestMessages({message("ad", MessageCategory::kDiscard),
                                        message("new", MessageCategory::kUnclassified),
                                        message("seen", MessageCategory::kUnclassified)});
  EXPECT_EQ(counts, std::make_pair(1, 2));
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(service.Repo().Get(MemoryService::MessageRecordId(std::string(kUser), "test:new"))->Status, kStatusReady);
}

TEST_F(CollectorTest, RecordTextsOfAMessage) {
  CollectedMessage m;
  m.Type = MessageType::kSms;
  EXPECT_EQ(MemoryService::MessageToContent(m), MemoryService::kEmptyMessageContent);
  m.Subject = "SMS from Ann";
  m.From = "Ann";
  m.To = "me";
  m.Body = "Buy milk; and bread";
  EXPECT_EQ(MemoryService::MessageToContent(m), "SMS from Ann\nFrom: Ann\nTo: me\nBuy milk; and bread");

  m.Tags = {"Ann", "sms", "", "Ann"};
  m.Category = MessageCategory::kTodo;
  EXPECT_EQ(MemoryService::MessageToTags(m), (std::vector<std::string>{"Ann", "sms", "todo"}));
  m.Type = MessageType::kMeeting;
  m.Category = MessageCategory::kNotes;
  EXPECT_EQ(MemoryService::MessageToTags(m),
            (std::vector<std::string>{"Ann", "sms", MemoryService::TagVocabulary()[4], MemoryService::TagVocabulary()[2]}));

  struct Case {
    MessageCategory category;
    const char* subject;
    const char* body;
    std::optional<std::string> todo;
  } cases[] = {
      {MessageCategory::kTodo, "Pay rent! today", "body", "Pay rent"},
      {MessageCategory::kTodo, "  ", "Buy milk; and bread", "Buy milk"},
      // Stop characters in front open the text; the next one still ends the to-do.
      {MessageCategory::kTodo, "", ";starts with a stop; then more", "starts with a stop"},
      {MessageCategory::kTodo, "!Call Bob; then buy milk", "", "Call Bob"},
      {MessageCategory::kTodo, " !? \u3002 Pay rent", "", "Pay rent"},
      {MessageCategory::kTodo, "!!!", "body", std::nullopt},
      {MessageCategory::kTodo, "", "  ", std::nullopt},
      {MessageCategory::kFinance, "Pay rent", "", std::nullopt},
  };
  for (const Case& c : cases) {
    m.Category = c.category;
    m.Subject = c.subject;
    m.Body = c.body;
    EXPECT_EQ(MemoryService::MessageToTodo(m), c.todo) << c.subject << "|" << c.body;
  }
  m.Category = MessageCategory::kTodo;
  m.Subject = std::string(250, 'x');
  EXPECT_EQ(MemoryService::MessageToTodo(m)->size(), 200u);
}

TEST(SmsTimestampTest, SecondsOrMillisecondsAndRange) {
  auto unix_s = [](std::int64_t s) { return Instant{} + std::chrono::duration_cast<Ticks>(std::chrono::seconds(s)); };
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(1700000000), unix_s(1700000000));
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(1700000000000), unix_s(1700000000));
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(100000000000), unix_s(100000000000));  // seconds
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(0), unix_s(0));
  EXPECT_FALSE(LocalFileQueueSmsSource::FromUnixTimestamp(INT64_MAX));
  EXPECT_FALSE(LocalFileQueueSmsSource::FromUnixTimestamp(-70'000'000'000));
}

}  // namespace
}  // namespace engram::testing
