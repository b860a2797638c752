// The collector over real folders and a real store: meeting-notes files and text-message drop
// files become records once per user, files that arrive during a run are seen by the next
// one, drop files leave the queue only once their records are stored, unusable files are set
// aside, and the sources may change while a run goes on.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "memory/collected_message.h"
#include "memory/collector_service.h"
#include "memory/message_sources.h"
#include "memory/record_fixture.h"
#include "storage/account_rows.h"
#include "storage/sqlite.h"
#include "support/user_rows.h"
#include "support/wait_until.h"
#include "util/text.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first, so a test can name a file in a sub-folder that does not exist
// yet. An existing file is replaced, not extended. The stream is a temporary, so it is flushed and
// closed before the function returns and the next pass sees the whole text.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Call this after the last write to the file, because writing sets the time to now again. Meeting
// files need it: one written just now is held back as possibly unfinished.
void SetAge(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// What this process has read through read() and its kin so far ("rchar" of /proc/self/io).
std::int64_t BytesReadSoFar() {
  // The counter also covers reads served from the page cache, so a large file that is read shows
  // up even when no disk is touched. Where the file or the key is missing the result is -1 each
  // time, and the difference of two calls is then 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// A memory figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
std::int64_t StatusKib(const std::string& key) {
  // The number is followed by a unit. std::stoll skips the blanks in front of it and stops at the
  // first character that is no digit. A key that is not found gives -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// Passes calls to another source and runs a hook after each collection, while the cycle is
// between listing and storing.
class HookedSource : public IMessageSource {
 public:
  HookedSource(std::shared_ptr<IMessageSource> inner, std::function<void()> after_collect)
      : inner_(std::move(inner)), after_collect_(std::move(after_collect)) {}
  // The inner source's name is passed on, so records, log lines and LastRun use the same key as
  // they would without the wrapper.
  std::string Name() const override { return inner_->Name(); }
  MessageType Type() const override { return inner_->Type(); }
  bool TestConnectionAsync(const CancellationToken& t) override {
    return inner_->TestConnectionAsync(t);
  }
  std::vector<CollectedMessage> CollectAsync(const std::string& owner,
                                             const CancellationToken& t) override {
    auto batch = inner_->CollectAsync(owner, t);
    // The batch is complete by now. What the hook changes, such as a new file, another list of
    // sources or a sign-out, cannot alter what was read, only what happens to it afterwards.
    if (after_collect_) after_collect_();
    return batch;
  }
  void Acknowledge(const std::string& owner,
                   const std::vector<CollectedMessage>& handled) override {
    // Forwarded so that the inner source still hears which messages were handled.
    inner_->Acknowledge(owner, handled);
  }

 private:
  std::shared_ptr<IMessageSource> inner_;
  std::function<void()> after_collect_;
};

// Stands for a source that breaks while collecting. It serves two purposes: its "boom" in the log
// shows that the error was caught and reported, and the absence of "boom" shows that a run ended
// before this source was asked.
class FailingSource : public IMessageSource {
 public:
  std::string Name() const override { return "failing"; }
  MessageType Type() const override { return MessageType::kSms; }
  bool TestConnectionAsync(const CancellationToken&) override { return false; }
  std::vector<CollectedMessage> CollectAsync(const std::string&,
                                             const CancellationToken&) override {
    throw std::runtime_error("boom");
  }
};

// Gives each test a meetings folder and a drop folder below the fixture's temporary folder, and a
// collector that is built on first use. Tests call RunCycleAsync themselves, so a pass happens at
// a known moment; only the timer test leaves that to the collector.
class CollectorTest : public RecordFixture {
 protected:
  void SetUp() override {
    RecordFixture::SetUp();
    UseAi(false);                 // the rule-based fallback fills the records in at once
    options_.retry_pause = 10ms;  // vectorizing without an AI key fails; its retries come soon
    options_.retry_budget = 1s;
    options_.second_retry_budget = 1s;
    meetings_ = dir_.path() / "meetings";
    drop_ = dir_.path() / "sms";
    fs::create_directories(meetings_);
    fs::create_directories(drop_);
  }
  void TearDown() override {
    // The collector goes before the base class tears down, because it holds the service and its
    // log handler writes into members of this fixture.
    if (collector_) collector_->Dispose();
    collector_.reset();
    RecordFixture::TearDown();
  }

  // The options count only for the call that builds the collector; later calls return the same
  // object and ignore them. After collector_.reset() the next call builds a new one, which is how
  // a test plays a restart.
  CollectorService& Collector(CollectorOptions options = {}) {
    if (!collector_) {
      // Called for its effect: service_ has to be set before the next line hands it to the
      // collector.
      Service();
      collector_ = std::make_shared<CollectorService>(service_, options);
      collector_->Log().Add([this](const std::string& line) {
        // Lines can come from the timer or from a cycle run on another thread while the test reads
        // the log, hence the lock.
        std::lock_guard lock(log_mutex_);
        log_.push_back(line);
      });
    }
    return *collector_;
  }
  // Each call makes a new source object over the same folder. Its name is built from the folder's
  // path, so two of them count as the same source.
  std::shared_ptr<LocalFileMeetingSource> MeetingSource(bool recursive = true) {
    return std::make_shared<LocalFileMeetingSource>(meetings_.string(), "", recursive);
  }
  // With the default grace of zero an unreadable file is set aside on the first pass. A test that
  // wants such a file to wait passes a longer grace.
  std::shared_ptr<LocalFileQueueSmsSource> SmsSource(bool delete_after = false,
                                                     std::chrono::milliseconds grace = 0ms) {
    SmsSourceOptions o;
    o.broken_file_grace = grace;
    return std::make_shared<LocalFileQueueSmsSource>(drop_.string(), delete_after, o);
  }
  // The values are pasted into the JSON without escaping, so a quote or backslash in them would
  // break the file. The time goes in without quotes and has to be a JSON number.
  void DropSms(const std::string& name, const std::string& from, const std::string& body,
               const std::string& time = "1700000000") {
    WriteText(drop_ / name,
              R"({"From":")" + from + R"(","Body":")" + body + R"(","TimestampUtc":)" + time + "}");
  }
  // Settle comes first, so that the background work on new records is over and their final Status
  // can be checked. The result covers the signed-in account only, so it changes with SignIn.
  std::vector<Item> Records() {
    Settle();
    return Service().Repo().All();
  }
  // Returns a copy, so that the caller can walk through the lines without holding the lock while
  // other threads add more.
  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  // Searches every line since the collector was first built, not just those of the last cycle. A
  // test that needs to know whether a line came again has to count.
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

// Of the files present at the start only standup.txt and deep/retro.txt qualify: slides.md has the
// wrong extension, link.txt is a link, and the last one has a control character in its name.
TEST_F(CollectorTest, MeetingFilesOnceEachAndFilesArrivingDuringARunNextTime) {
  WriteText(meetings_ / "standup.txt", "Standup\nShip the release");
  WriteText(meetings_ / "deep" / "retro.txt", "Retro notes");
  WriteText(meetings_ / "slides.md", "not a meeting file");
  for (const char* f : {"standup.txt", "deep/retro.txt", "slides.md"}) SetAge(meetings_ / f, 1h);
  // Only plain files with usable names are read.
  fs::create_symlink(meetings_ / "standup.txt", meetings_ / "link.txt");
  // The escape \x01 ends before the n, which is no hex digit, so the name holds one control
  // character followed by "name.txt".
  WriteText(meetings_ / "bad\x01name.txt", "hidden");
  SetAge(meetings_ / "bad\x01name.txt", 1h);

  auto& collector = Collector();
  // The same source serves all three cycles. The flag keeps the hook from writing late.txt again
  // in the later ones, which would give the file a new time and blur the final count of 0.
  bool wrote = false;
  collector.SetSources({std::make_shared<HookedSource>(MeetingSource(), [&] {
    if (wrote) return;
    wrote = true;
    WriteText(meetings_ / "late.txt", "Written while the run was reading");
    SetAge(meetings_ / "late.txt", 1h);
  })});
  // late.txt is written after the folder was listed, so this run does not count it.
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
  // The first line is the file's name without its extension, and the file's own text follows. The
  // lower-case "standup" is from the name, the other from the text.
  EXPECT_EQ(standup->Content, "standup\nStandup\nShip the release");
  // The id is made of the source's name, a colon and the full path, so it stays the same from pass
  // to pass.
  EXPECT_EQ(standup->SourceId, source + ":" + (meetings_ / "standup.txt").string());
  EXPECT_NE(Log().find("has a name that cannot be used"),
            std::string::npos);  // the wrapped source's own report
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
  // No stamp may be set by a pass that found nothing. The file added next is dated a day back, and
  // a stamp used as a lower limit for file times would hide it for good.
  EXPECT_FALSE(collector.LastRun(source->Name()));
  EXPECT_TRUE(Logged(source->Name() + CollectorService::kNothingNewText));
  WriteText(meetings_ / "old.txt", "Written long ago");
  SetAge(meetings_ / "old.txt", 24h);
  EXPECT_EQ(collector.RunCycleAsync(), 1);
}

// Seven files, three fates: two become records and move to the processed folder, three unusable
// ones move to the failed folder, and two are not taken for queue files and stay where they are.
TEST_F(CollectorTest, TextMessagesLeaveTheQueueOnceStoredAndBrokenFilesAreSetAside) {
  WriteText(drop_ / "lower.json",
            R"({"from":"Anna","body":"Pick up the parcel","timestamputc":1700000000})");
  // 1700000000000 milliseconds are the 1700000000 seconds of lower.json, so both records must get
  // the same time.
  DropSms("millis.json", "Bo", "Dinner at eight", "1700000000000");
  WriteText(drop_ / "broken.json", "{not json");
  // Valid JSON, but without a text there is nothing to store, so it ends up with the broken files.
  DropSms("empty.json", "Cy", "");
  WriteText(drop_ / "wrongkind.json", R"({"From":"Di","Body":"x","TimestampUtc":"soon"})");
  // Cut short like broken.json, but the leading dot keeps it out of the queue. A writer can thus
  // build a file under such a name and rename it when it is complete.
  WriteText(drop_ / ".partial.json", R"({"From":"Ed","Body":"half)");
  WriteText(drop_ / "notes.txt", "not in the queue");

  auto& collector = Collector();
  collector.SetSources({SmsSource()});
  EXPECT_EQ(collector.RunCycleAsync(), 2);
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  const Instant when =
      Instant{} + std::chrono::duration_cast<Ticks>(std::chrono::seconds(1700000000));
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

  // The same message dropped again: no second record; the processed copy is kept beside the
  // first.
  DropSms("millis.json", "Bo", "Dinner at eight", "1700000000000");
  // The return value counts new records only. The message was collected and recognized as known,
  // which still counts as handled, so its file leaves the queue.
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_TRUE(Logged("collected 1, inserted 0, skipped 1"));
  EXPECT_FALSE(fs::exists(drop_ / "millis.json"));
  // A name already taken in the processed folder gets a number before the extension, so the
  // earlier copy is not overwritten.
  EXPECT_TRUE(fs::exists(drop_ / LocalFileQueueSmsSource::kProcessedFolder / "millis (2).json"));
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
  // Write access for everyone, for the group alone, for others alone, and for everyone with the
  // sticky bit as on /tmp. Each one is enough to refuse the folder; the sticky bit does not excuse
  // it.
  for (unsigned mode : {0777u, 0775u, 0757u, 01777u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(drop_.c_str(), mode), 0);
    ASSERT_EQ(::chmod(meetings_.c_str(), mode), 0);
    // The connection test has to give the same verdict as the pass, so that a refused folder does
    // not look usable beforehand.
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
  // With 0755 others may read but not write, which is accepted: the rule is about write access
  // alone.
  ASSERT_EQ(::chmod(meetings_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((meetings_ / "shared").c_str(), 0777), 0);
  EXPECT_TRUE(SmsSource()->TestConnectionAsync(CancellationToken::None()));
  collector.SetSources({SmsSource(), MeetingSource()});
  // The two are one.json and standup.txt. The refusal of the shared sub-folder costs only
  // retro.txt, not the rest of the notes.
  EXPECT_EQ(collector.RunCycleAsync(), 2);
  EXPECT_TRUE(Logged("not reading " + (meetings_ / "shared").string()));
}

// A link in the drop folder is never read, whatever it points at.
TEST_F(CollectorTest, LinksInTheDropFolderAreNotRead) {
  // The target is a valid message and the link's name ends in .json, so nothing but its being a
  // link can keep it out.
  WriteText(dir_.path() / "secret.json",
            R"({"From":"Me","Body":"my private file","TimestampUtc":1700000000})");
  fs::create_symlink(dir_.path() / "secret.json", drop_ / "planted.json");
  auto& collector = Collector();
  collector.SetSources({SmsSource()});
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_TRUE(Records().empty());
}

// Both settings are tried in one pass. The grace of an hour keeps half.json in the queue, since it
// was written a moment ago, and delete_after makes done.json vanish instead of moving to the
// processed folder.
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
  // Comes before the trigger, which SQLite can create only on a table that exists.
  Service();
  auto block = [](bool on) {
    // A connection of its own is enough: the trigger is part of the database's schema, so it also
    // stops inserts made through the service's connection.
    auto c = Db::Open();
    c.Exec(on ? "CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'disk says "
                "no'); END"
              : "DROP TRIGGER refuse");
  };
  block(true);
  auto& collector = Collector();
  auto source = SmsSource();
  collector.SetSources({source});
  // The storage error ends up in the log instead of being thrown. The file stays queued and the
  // source gets no stamp, so the next cycle can try again from the same state.
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_TRUE(Logged("Collecting from " + source->Name() + " failed"));
  EXPECT_TRUE(fs::exists(drop_ / "one.json"));
  EXPECT_FALSE(collector.LastRun(source->Name()));
  block(false);
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_FALSE(fs::exists(drop_ / "one.json"));
}

// A drop file larger than its kind may be is never read, so a huge (here sparse) file costs no
// memory: a text message is set aside, a meeting file passed over until it changes.
TEST_F(CollectorTest, DropFilesOverTheirSizeLimitAreNotRead) {
  // The type matters: 2 << 30 is 2,147,483,648, one more than a 32-bit int can hold.
  constexpr std::uintmax_t k2GiB = std::uintmax_t{2} << 30;
  // Growing an empty file leaves a hole that takes up no disk blocks, though the file reports its
  // full size. The age is set last because the resize changes the file's time.
  auto sparse = [](const fs::path& path, std::uintmax_t size) {
    WriteText(path, "");
    fs::resize_file(path, size);
    SetAge(path, 1h);
  };
  sparse(drop_ / "huge.json", k2GiB);
  // One byte over the limit here and exactly the limit in limit.json together show that the limit
  // itself is still allowed.
  sparse(drop_ / "over.json", LocalFileQueueSmsSource::kMaxFileBytes + 1);
  sparse(meetings_ / "huge.txt", k2GiB);
  sparse(meetings_ / "over.txt", LocalFileMeetingSource::kMaxFileBytes + 1);
  std::string at_limit = R"({"From":"Ann","Body":"Padded to the limit","TimestampUtc":1700000000})";
  // Blanks after the closing brace are valid JSON, so the padding changes the size and not the
  // message.
  at_limit.resize(LocalFileQueueSmsSource::kMaxFileBytes, ' ');
  WriteText(drop_ / "limit.json", at_limit);

  auto& collector = Collector();
  collector.SetSources({SmsSource(), MeetingSource()});
  // The service is started and left to finish its work before the figures are taken, so that its
  // own reading and memory do not count towards the cycle.
  Service();
  Settle();
  // The peak resident size starts again from the current one.
  const bool peak_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  // The peak figure only ever grows unless it is reset, so it is compared with the current size
  // from here, and only where the reset above worked.
  const std::int64_t resident_before = StatusKib("VmRSS:");
  const std::int64_t read_before = BytesReadSoFar();
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  // 64 << 20 is 64 MiB in bytes. Reading even one of the 2 GiB files would go far beyond it.
  EXPECT_LT(BytesReadSoFar() - read_before, 64 << 20);  // the file at the limit, the database
  if (peak_reset) {
    // StatusKib counts in KiB, so 256 << 10 stands for 256 MiB.
    EXPECT_LT(StatusKib("VmHWM:") - resident_before, 256 << 10);
  }

  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].Content.find("Padded to the limit"), std::string::npos);
  for (const char* f : {"huge.json", "over.json"}) {
    EXPECT_TRUE(fs::exists(drop_ / LocalFileQueueSmsSource::kFailedFolder / f)) << f;
  }
  EXPECT_TRUE(Logged("set aside huge.json in " +
                     (drop_ / LocalFileQueueSmsSource::kFailedFolder).string() +
                     ": it is larger than 1 MiB (2,147,483,648 bytes)"));
  EXPECT_TRUE(Logged("huge.txt is larger than 8 MiB (2,147,483,648 bytes)"));
  // 8 MiB are 8,388,608 bytes, and the file is one byte larger. The exact count in the message
  // makes such a near miss understandable.
  EXPECT_TRUE(Logged("over.txt is larger than 8 MiB (8,388,609 bytes)"));

  // Passed over until it changes: not read, not reported again.
  const std::int64_t read_second = BytesReadSoFar();
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_LT(BytesReadSoFar() - read_second, 64 << 20);
  // Counted over the whole log, so one hit means that the second pass said nothing about the file.
  EXPECT_EQ(CountIn(Join(LogLines(), "\n"), "huge.txt is larger"), 1u);
}

// A pass is stored in batches, each in one transaction, and a batch's files leave the queue only
// once it is committed: a batch that fails keeps its files queued, the batches before it stay.
TEST_F(CollectorTest, DropFilesLeaveTheQueueBatchByBatch) {
  // With a batch size of 2 the five messages form the batches a and b, c and d, and e. The trigger
  // refuses c, so d is rolled back with it although d alone would pass, and e is not tried. This
  // relies on the source handing the files over in the order a to e.
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    DropSms(std::string(name) + ".json", "Ann", std::string("Message ") + name);
  }
  Service();
  // The pattern is open at both ends because the stored content has a subject and a sender line in
  // front of the message text.
  Db::Open().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.content LIKE '%Message c%' BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END");
  CollectorOptions options;
  options.batch_size = 2;
  auto& collector = Collector(options);
  auto source = SmsSource();
  collector.SetSources({source});
  EXPECT_EQ(collector.RunCycleAsync(), 2);
  // The count in the line is that of the messages from committed batches, here the first batch of
  // two.
  EXPECT_TRUE(Logged("Collecting from " + source->Name() + " failed after 2 of 5 messages"));
  EXPECT_EQ(Records().size(), 2u);
  for (const char* f : {"a.json", "b.json"}) {
    EXPECT_TRUE(fs::exists(drop_ / LocalFileQueueSmsSource::kProcessedFolder / f)) << f;
  }
  for (const char* f : {"c.json", "d.json", "e.json"}) EXPECT_TRUE(fs::exists(drop_ / f)) << f;

  Db::Open().Exec("DROP TRIGGER refuse");
  EXPECT_EQ(collector.RunCycleAsync(), 3);
  EXPECT_EQ(Records().size(), 5u);
  for (const char* f : {"c.json", "d.json", "e.json"}) {
    EXPECT_TRUE(fs::exists(drop_ / LocalFileQueueSmsSource::kProcessedFolder / f)) << f;
  }
}

// The processed and failed folders are opened as the drop folder is: never through a link,
// and not when others can write to them. Files then stay in the queue, and nothing is lost.
TEST_F(CollectorTest, ProcessedAndFailedFoldersThatAreLinksOrSharedAreRefused) {
  // The links point here. The folder has to stay empty in every case, which shows that no file was
  // moved through a link.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    const char* folder;  // the sub-folder made unusable
    bool link;           // else a folder others can write
    const char* logged;
  } cases[] = {
      {"a linked processed folder", LocalFileQueueSmsSource::kProcessedFolder, true,
       "it is a link"},
      {"a linked failed folder", LocalFileQueueSmsSource::kFailedFolder, true, "it is a link"},
      {"a processed folder others can write", LocalFileQueueSmsSource::kProcessedFolder, false,
       "other users can write to it"},
  };
  auto& collector = Collector();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path drop = dir_.path() / ("drop" + std::to_string(i));
    const fs::path folder = drop / c.folder;
    fs::create_directories(drop);
    if (c.link) {
      fs::create_symlink(elsewhere, folder);
    } else {
      fs::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    // The case number goes into the text so that each case brings a new message. With equal texts
    // the later ones would count as known and the expected 1 would not come.
    WriteText(drop / "m.json", R"({"From":"Ann","Body":"Message )" + std::to_string(i) +
                                   R"(","TimestampUtc":1700000000})");
    // One good and one broken file per case, so that each pass needs both sub-folders, the refused
    // one and the usable one.
    WriteText(drop / "broken.json", "{broken");
    SmsSourceOptions o;
    o.broken_file_grace = 0ms;
    collector.SetSources({std::make_shared<LocalFileQueueSmsSource>(drop.string(), false, o)});
    EXPECT_EQ(collector.RunCycleAsync(), 1);  // stored all the same
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    const bool processed_refused =
        std::string(c.folder) == LocalFileQueueSmsSource::kProcessedFolder;
    // Just the file meant for the refused folder stays in the queue; the other one leaves as
    // usual. With the processed folder refused, m.json waits and broken.json is gone.
    EXPECT_EQ(fs::exists(drop / "m.json"), processed_refused);
    EXPECT_EQ(fs::exists(drop / "broken.json"), !processed_refused);

    // Usable again: what waited leaves the queue, and is not stored twice.
    fs::remove(folder);
    // The removal above takes away the link itself, not its target, or the shared folder, which is
    // still empty. The message was stored in the first pass, so this one only moves files and
    // returns 0.
    EXPECT_EQ(collector.RunCycleAsync(), 0);
    EXPECT_FALSE(fs::exists(drop / "m.json"));
    EXPECT_FALSE(fs::exists(drop / "broken.json"));
    EXPECT_TRUE(fs::exists(drop / LocalFileQueueSmsSource::kProcessedFolder / "m.json"));
    EXPECT_TRUE(fs::exists(drop / LocalFileQueueSmsSource::kFailedFolder / "broken.json"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(Records().size(), i + 1);
  }
}

// Two accounts get the same message from the same file name. Each must have one record of its own,
// and neither may see the other's.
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
  // The record id depends on the account, while the SourceId describes only the message. That lets
  // the same message exist once per account without a clash.
  EXPECT_NE(mine[0].Id, theirs[0].Id);
  EXPECT_EQ(mine[0].SourceId, theirs[0].SourceId);
}

// Every shape a drop can take, each in folders of its own: what becomes a record, and where
// the files end up. A second drop happens after the first pass.
TEST_F(CollectorTest, WhatEachDropBecomes) {
  // Writes a byte-order mark and then two bytes per code point: U+00E9 becomes 00 E9 in big-endian
  // order and E9 00 in little-endian order. There are no surrogate pairs, so the text must stay
  // below U+10000.
  auto utf16 = [](std::string_view text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char32_t cp : CodePoints(text)) {
      const char hi = static_cast<char>(cp >> 8), lo = static_cast<char>(cp & 0xFF);
      bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
  };
  auto sms = [](const std::string& from, const std::string& body,
                const std::string& time = "1700000000") {
    return R"({"From":")" + from + R"(","Body":")" + body + R"(","TimestampUtc":)" + time + "}";
  };
  struct Drop {
    bool meeting;  // else a text message
    std::string name;
    std::string bytes;
  };
  // One row tells the whole story of two passes: `first` is dropped before the first, `second`
  // before the second, and the sets are the exact file names expected afterwards in the processed,
  // failed and drop folders. A null `logged` skips the log check.
  struct Case {
    const char* what;
    std::vector<Drop> first, second;
    std::vector<std::string> records;  // one record holds each text
    std::set<std::string> processed, failed, left;
    const char* logged;
  } cases[] = {
      {"the same message twice, under two names and again under one",
       {{false, "a.json", sms("Ann", "Lunch?")},
        {false, "b.json", sms("Ann", "Lunch?", "1700000000000")}},
       {{false, "a.json", sms("Ann", "Lunch?")}},
       {"Lunch?"},
       {"a.json", "b.json", "a (2).json"},
       {},
       {},
       "inserted 0, skipped 1"},
      {"a new message under a name used before",
       {{false, "sms.json", sms("Ann", "First message")}},
       {{false, "sms.json", sms("Ann", "Second message")}},
       {"First message", "Second message"},
       {"sms.json", "sms (2).json"},
       {},
       {},
       nullptr},
      {"a second unusable file of one name",
       {{false, "x.json", "{broken"}},
       {{false, "x.json", "{broken again"}},
       {},
       {},
       {"x.json", "x (2).json"},
       {},
       "set aside x.json"},
      {"a missing or null time, a white-space body or sender",
       {{false, "notime.json", R"({"From":"Ann","Body":"When?"})"},
        {false, "nulltime.json", R"({"From":"Ann","Body":"When?","TimestampUtc":null})"},
        {false, "blank.json", sms("Ann", " \t\u3000 ")},
        {false, "nosender.json", sms(" ", "Who?")}},
       {},
       {},
       {},
       {"notime.json", "nulltime.json", "blank.json", "nosender.json"},
       {},
       "set aside notime.json"},
      {"an upper-case extension",
       {{false, "UPPER.JSON", sms("Ann", "Shouting")}, {true, "NOTES.TXT", "Upper-case notes"}},
       {},
       {"Shouting", "Upper-case notes"},
       {"UPPER.JSON"},
       {},
       {},
       nullptr},
      {"a name holding a newline",
       {{false, "two\nlines.json", sms("Ann", "Odd name")}},
       {},
       {},
       {},
       {"two_lines.json"},
       {},
       "set aside two_lines.json"},
      {"meeting files in UTF-16 with a byte-order mark, and UTF-8 with one",
       {{true, "le.txt", utf16("Caf\u00e9 plans, little end", false)},
        {true, "be.txt", utf16("Caf\u00e9 plans, big end", true)},
        {true, "bom.txt", "\xEF\xBB\xBFPlain with a mark"}},
       {},
       {"Caf\u00e9 plans, little end", "Caf\u00e9 plans, big end", "bom\nPlain with a mark"},
       {},
       {},
       {},
       nullptr},
      {"text messages in UTF-16 with a byte-order mark",
       {{false, "le.json", utf16(sms("Ann", "Gr\u00fc\u00dfe aus K\u00f6ln"), false)},
        {false, "be.json", utf16(sms("Bo", "Big end"), true)}},
       {},
       {"Gr\u00fc\u00dfe aus K\u00f6ln", "Big end"},
       {"le.json", "be.json"},
       {},
       {},
       nullptr},
      {"a meeting file with no text, or white space only",
       {{true, "standup.txt", ""}, {true, "blank.txt", " \r\n\t\u3000"}},
       {},
       {},
       {},
       {},
       {},
       "standup.txt holds no text"},
      {"a meeting file with CRLF (and CR) line ends",
       {{true, "crlf.txt", "Line one\r\nLine two\rLine three\r\n"}},
       {},
       {"crlf\nLine one\nLine two\nLine three"},
       {},
       {},
       {},
       nullptr},
      {"a meeting file that is not UTF-8",
       {{true, "cp1252.txt", "Caf\xE9 notes"}, {true, "nul.txt", std::string("A\0B\0", 4)}},
       {},
       {},
       {},
       {},
       {},
       "cp1252.txt is not UTF-8"},
  };
  auto& collector = Collector();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Folders of its own for each case keep file names from meeting those of other cases;
    // otherwise suffixes like "(2)" would depend on the order of the rows.
    const fs::path sms_dir = dir_.path() / ("drop" + std::to_string(i));
    const fs::path meeting_dir = dir_.path() / ("notes" + std::to_string(i));
    fs::create_directories(sms_dir);
    fs::create_directories(meeting_dir);
    SmsSourceOptions sms_options;
    sms_options.broken_file_grace = 0ms;
    auto sms_source =
        std::make_shared<LocalFileQueueSmsSource>(sms_dir.string(), false, sms_options);
    auto meeting_source = std::make_shared<LocalFileMeetingSource>(meeting_dir.string(), "", false);
    collector.SetSources({sms_source, meeting_source});
    // The second pass runs even when nothing new was dropped, so each row also checks that a
    // repeated pass neither stores nor moves anything twice.
    for (const auto* drops : {&c.first, &c.second}) {
      for (const Drop& d : *drops) {
        const fs::path path = (d.meeting ? meeting_dir : sms_dir) / d.name;
        WriteText(path, d.bytes);
        SetAge(path, 1h);
      }
      collector.RunCycleAsync();
    }
    std::vector<std::string> contents;
    for (const Item& r : Records()) {
      // Records of earlier cases are still in the store. A source's name holds its folder, so the
      // origin picks out the ones of this case.
      if (r.Origin == sms_source->Name() || r.Origin == meeting_source->Name())
        contents.push_back(r.Content);
    }
    EXPECT_EQ(contents.size(), c.records.size());
    for (const std::string& text : c.records) {
      // Each text has to be found in exactly one record. Together with the equal counts above,
      // this rules out both a duplicate and a stray record.
      EXPECT_EQ(
          std::count_if(contents.begin(), contents.end(),
                        [&](const std::string& s) { return s.find(text) != std::string::npos; }),
          1)
          << text;
    }
    // Traces of a wrong reading: zero bytes from UTF-16 taken as single bytes, a byte-order mark
    // left in the text, or line ends that were not turned into plain newlines.
    for (const std::string& s : contents) {
      EXPECT_EQ(s.find('\0'), std::string::npos);
      EXPECT_EQ(s.find("\xEF\xBB\xBF"), std::string::npos);
      EXPECT_EQ(s.find('\r'), std::string::npos);
    }
    auto names_in = [](const fs::path& folder) {
      std::set<std::string> names;
      // The processed and failed folders may not exist when nothing was put there. With the error
      // code the loop then runs zero times and gives an empty set instead of throwing.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        // Only plain files count, so the processed and failed sub-folders do not show up among the
        // names left in the drop folder.
        if (e.is_regular_file()) names.insert(e.path().filename().string());
      }
      return names;
    };
    EXPECT_EQ(names_in(sms_dir / LocalFileQueueSmsSource::kProcessedFolder), c.processed);
    EXPECT_EQ(names_in(sms_dir / LocalFileQueueSmsSource::kFailedFolder), c.failed);
    EXPECT_EQ(names_in(sms_dir), c.left);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
  }
  // The first of a used name keeps its own text.
  EXPECT_NE(
      ReadFileBytes(dir_.path() / "drop1" / LocalFileQueueSmsSource::kProcessedFolder / "sms.json")
          .value_or("")
          .find("First message"),
      std::string::npos);
  // An unusable meeting file is reported once, not on every pass.
  const std::size_t reports = CountIn(Join(LogLines(), "\n"), "cp1252.txt is not UTF-8");
  // The collector still has the sources of the last row, which is the one with cp1252.txt. That
  // row has to stay last for this check to mean anything.
  collector.RunCycleAsync();
  EXPECT_EQ(CountIn(Join(LogLines(), "\n"), "cp1252.txt is not UTF-8"), reports);
}

// A meeting file read while it is being written waits until it has been quiet for a while;
// text added after it was collected reaches its record, and a field the user edited stays.
TEST_F(CollectorTest, MeetingFilesAreReadWholeAndFollowTheirChanges) {
  auto& collector = Collector();
  collector.SetSources({MeetingSource()});
  const fs::path file = meetings_ / "planning.txt";
  WriteText(file, "We agreed to ship on");
  EXPECT_EQ(collector.RunCycleAsync(), 0);  // written just now: it may be half done
  WriteText(file, "We agreed to ship on Friday.");
  SetAge(file, 2h);
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Content, "planning\nWe agreed to ship on Friday.");
  const std::string id = records[0].Id;

  // Touched without a change: nothing is written.
  SetAge(file, 90min);
  // The new file time makes the file worth a look, but its text is the same. UpdatedAt must not
  // move, or a mere touch would look like an edit.
  collector.RunCycleAsync();
  EXPECT_EQ(Records()[0].UpdatedAt, records[0].UpdatedAt);

  // Plays an edit by the user between two versions of the file, to show that the later update
  // spares this field.
  Service().Repo().UpdateField(id, "title", std::string("My own title"));
  WriteText(file, "We agreed to ship on Friday.\nAnna writes the notes.");
  // The ages go from two hours to 90 minutes to one hour, so each version is newer than the one
  // before, as with real edits, and still old enough to count as finished.
  SetAge(file, 1h);
  EXPECT_EQ(collector.RunCycleAsync(), 0);  // nothing new: one record changed
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  // The same id shows that the record was updated in place, not replaced by a new one.
  EXPECT_EQ(records[0].Id, id);
  EXPECT_EQ(records[0].Content, "planning\nWe agreed to ship on Friday.\nAnna writes the notes.");
  EXPECT_EQ(records[0].Title, "My own title");
  EXPECT_EQ(records[0].Status, kStatusReady);
  EXPECT_TRUE(Logged("updated 1"));
}

// With nobody signed in nothing is collected: the files wait for the next account.
TEST_F(CollectorTest, APassWhileSignedOutLeavesTheFilesWaiting) {
  DropSms("one.json", "Ann", "Call me back");
  WriteText(meetings_ / "standup.txt", "Standup");
  SetAge(meetings_ / "standup.txt", 1h);
  auto& collector = Collector();
  collector.SetSources({SmsSource(), MeetingSource()});
  SignIn(std::nullopt);
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  Settle();
  // Asks the table directly, since Records() covers one account and nobody is signed in. A record
  // stored without an owner would show here.
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM items"), 0);
  EXPECT_TRUE(fs::exists(drop_ / "one.json"));

  EXPECT_TRUE(Logged(CollectorService::kSignedOutText));

  // Signed out between reading and storing: nothing is stored, nothing leaves the folder.
  SignIn("newcomer");
  // The sign-out happens after the message was read and before it is stored. The account has to be
  // checked again at that point, or the message would be stored for nobody and its file lost to
  // the queue.
  collector.SetSources(
      {std::make_shared<HookedSource>(SmsSource(), [&] { SignIn(std::nullopt); })});
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  Settle();
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM items"), 0);
  EXPECT_TRUE(fs::exists(drop_ / "one.json"));
  EXPECT_TRUE(Logged("1 left for later"));

  SignIn("newcomer");
  collector.SetSources({SmsSource(), MeetingSource()});
  // Neither earlier attempt used up the files: the text message and the meeting file are both new
  // to this account.
  EXPECT_EQ(collector.RunCycleAsync(), 2);
  for (const Item& r : Records()) EXPECT_EQ(r.UserId, std::optional<std::string>("newcomer"));
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM items"), 2);
  EXPECT_FALSE(fs::exists(drop_ / "one.json"));
}

// The meeting notes of one account never become another's: not after a switch and a
// restart, not when the first account deleted the record, not when the file changes later.
TEST_F(CollectorTest, MeetingNotesStayWithTheAccountThatCollectedThem) {
  WriteText(meetings_ / "one-on-one.txt", "private 1:1 notes");
  WriteText(meetings_ / "deleted.txt", "notes I did not want");
  SetAge(meetings_ / "one-on-one.txt", 3h);
  SetAge(meetings_ / "deleted.txt", 3h);
  Collector().SetSources({MeetingSource()});
  EXPECT_EQ(Collector().RunCycleAsync(), 2);
  for (const Item& r : Records()) {
    // One record is deleted by its owner while its file stays in the folder. The file must not
    // come back as a record, neither for this account nor for the next.
    if (r.Content.find("did not want") != std::string::npos) Service().Delete(r);
  }
  ASSERT_EQ(Records().size(), 1u);

  SignIn("other");
  // Plays a restart under another account. The collector goes first, then the background work is
  // stopped and awaited, and then the service is dropped. The next Collector() call builds both
  // anew, so who collected which file can be known only from the store.
  collector_->Dispose();
  collector_.reset();
  Settle();
  service_->StopBackground();
  ASSERT_TRUE(service_->WaitForBackgroundWork(20s));
  service_.reset();
  Collector().SetSources({MeetingSource()});
  WriteText(meetings_ / "theirs.txt", "notes of the other account");
  SetAge(meetings_ / "theirs.txt", 1h);
  // The one new record is from theirs.txt. The two older files are passed over, including the one
  // whose record is deleted.
  EXPECT_EQ(Collector().RunCycleAsync(), 1);
  // Changed while the other account is signed in: it waits for its own account.
  WriteText(meetings_ / "one-on-one.txt", "private 1:1 notes, and more");
  SetAge(meetings_ / "one-on-one.txt", 1h);
  EXPECT_EQ(Collector().RunCycleAsync(), 0);
  auto theirs = Records();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].Content, "theirs\nnotes of the other account");

  SignIn(kUser);
  // The waiting change arrives as an update of the existing record, which the return value does
  // not count. The deleted note stays away, so one record remains.
  EXPECT_EQ(Collector().RunCycleAsync(), 0);
  auto mine = Records();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Content, "one-on-one\nprivate 1:1 notes, and more");

  // Nor once the other account is deleted: its files belong to nobody.
  EraseAccountRows("other");
  EXPECT_EQ(RowsInUserTables("other")["collected_files"], 0);
  // theirs.txt is still in the folder and the other account's rows are gone from collected_files.
  // Even so the file must not pass to the account signed in now.
  EXPECT_EQ(Collector().RunCycleAsync(), 0);
  EXPECT_EQ(Records().size(), 1u);
}

// A discarded message leaves a log line naming it and the rule that matched; what the
// rules keep is stored.
TEST_F(CollectorTest, EachDiscardIsLoggedWithItsRule) {
  DropSms("code.json", "Bank", "Your verification code is 482913");
  DropSms("ad.json", "Shop", "Special offer! Unsubscribe at shop.example");
  // The word "promotion" alone must not make a message advertising. This one is kept, so the rules
  // are also tested against being too greedy.
  DropSms("friend.json", "Bo", "Congrats on your promotion! Dinner at 7?");
  auto& collector = Collector();
  collector.SetSources({SmsSource()});
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_TRUE(Logged("discarded SMS from Bank (code.json): one-time code"));
  EXPECT_TRUE(Logged("discarded SMS from Shop (ad.json): advertising keywords"));
  EXPECT_FALSE(Logged("482913"));  // a code is a secret, never logged
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Content, "SMS from Bo\nFrom: Bo\nCongrats on your promotion! Dinner at 7?");
}

TEST_F(CollectorTest, SourcesChangedDuringARunTakeEffectNextRun) {
  auto& collector = Collector();
  DropSms("a.json", "Ann", "First");
  WriteText(meetings_ / "m.txt", "Meeting");
  SetAge(meetings_ / "m.txt", 1h);
  auto meeting = MeetingSource();
  // The hook replaces the list from inside a running cycle, so SetSources has to work while that
  // cycle is going through its own list.
  collector.SetSources(
      {std::make_shared<HookedSource>(SmsSource(), [&] { collector.SetSources({meeting}); }),
       std::make_shared<FailingSource>()});
  // The run keeps the list it started with: the failing source is still asked, and logged.
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_TRUE(Logged("Collecting from failing failed: boom"));
  ASSERT_EQ(collector.Sources().size(), 1u);
  // The new list holds only the meeting source, which now collects m.txt. The text message was
  // already stored by the run before.
  EXPECT_EQ(collector.RunCycleAsync(), 1);
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(CollectorTest, OneCycleAtATimeAndCancellation) {
  auto& collector = Collector();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  collector.SetSources({std::make_shared<HookedSource>(SmsSource(), [&, released] {
    // A promise can be set only once, and a second call would throw. This holds because the cycle
    // tried in the meantime returns before it asks any source.
    entered.set_value();
    released.wait();
  })});
  DropSms("a.json", "Ann", "Hi");
  auto first = std::async(std::launch::async, [&] { return collector.RunCycleAsync(); });
  // From here on the first cycle is known to be inside its source, held there until release is
  // set. Without this wait the second call could come first and collect the message itself.
  entered.get_future().wait();
  const std::size_t lines = LogLines().size();
  // A call during a running cycle does not wait for it. It returns 0 at once and logs nothing,
  // which the unchanged line count confirms.
  EXPECT_EQ(collector.RunCycleAsync(), 0);
  EXPECT_EQ(LogLines().size(), lines);
  // Has to come before first.get(), which would otherwise wait forever for a cycle that is waiting
  // for this.
  release.set_value();
  EXPECT_EQ(first.get(), 1);

  CancellationSource cancelled;
  cancelled.Cancel();
  // A token cancelled beforehand makes the call throw, while a cancellation in the middle of a
  // run, tested next, returns the count stored so far.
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
  // The collector's minute is cut to 20 ms, so an interval of one minute takes 20 ms and the test
  // does not wait for real ones.
  options.first_tick = 10ms;
  options.minute = 20ms;
  auto& collector = Collector(options);
  auto source = MeetingSource();
  collector.SetSources({source});
  collector.Start(-5);  // counts as one minute
  EXPECT_TRUE(collector.Running());
  // The folder is empty, so each cycle logs this line once and the number of such lines is the
  // number of cycles run.
  const std::string nothing = source->Name() + CollectorService::kNothingNewText;
  auto count = [&] {
    auto lines = LogLines();
    return std::count(lines.begin(), lines.end(), nothing);
  };
  testing::WaitUntil([&] { return count() >= 2; });
  // Checked again because the wait may also end without its condition being met.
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
  // The tuple holds inserted, skipped and handled in this order. The handled count includes
  // skipped messages, as a source may let go of those too.
  auto counts = [](const MemoryService::MessageIngest& done) {
    return std::make_tuple(done.inserted, done.skipped, done.handled);
  };
  auto& service = Service();
  ASSERT_EQ(
      counts(service.IngestMessages({message("seen", MessageCategory::kUnclassified)}, kUser)),
      std::make_tuple(1, 0, 1u));
  Settle();
  ai_.ClearRequests();
  // "ad" is skipped because of its category and "seen" because it is already stored, so only "new"
  // is inserted. All three are handled.
  EXPECT_EQ(counts(service.IngestMessages({message("ad", MessageCategory::kDiscard),
                                           message("new", MessageCategory::kUnclassified),
                                           message("seen", MessageCategory::kUnclassified)},
                                          kUser)),
            std::make_tuple(1, 2, 3u));
  // For an account no longer signed in nothing is stored.
  EXPECT_EQ(
      counts(service.IngestMessages({message("late", MessageCategory::kUnclassified)}, "gone")),
      std::make_tuple(0, 0, 0u));
  EXPECT_EQ(Records().size(), 2u);
  // The id is made from the account and the source's name joined to the message's id by a colon,
  // here "test:new".
  EXPECT_EQ(
      service.Repo().Get(MemoryService::MessageRecordId(std::string(kUser), "test:new"))->Status,
      kStatusReady);
}

TEST_F(CollectorTest, RecordTextsOfAMessage) {
  CollectedMessage m;
  m.Type = MessageType::kSms;
  // A message without any text still gets a fixed, non-empty content.
  EXPECT_EQ(MemoryService::MessageToContent(m), MemoryService::kEmptyMessageContent);
  m.Subject = "SMS from Ann";
  m.From = "Ann";
  m.To = "me";
  m.Body = "Buy milk; and bread";
  EXPECT_EQ(MemoryService::MessageToContent(m),
            "SMS from Ann\nFrom: Ann\nTo: me\nBuy milk; and bread");

  m.Tags = {"Ann", "sms", "", "Ann"};
  m.Category = MessageCategory::kTodo;
  // The empty tag and the second "Ann" are dropped, and the category adds its own tag at the end.
  EXPECT_EQ(MemoryService::MessageToTags(m), (std::vector<std::string>{"Ann", "sms", "todo"}));
  m.Type = MessageType::kMeeting;
  m.Category = MessageCategory::kNotes;
  // The expected tags are taken from the vocabulary by position, so reordering that list changes
  // what this line expects.
  EXPECT_EQ(MemoryService::MessageToTags(m),
            (std::vector<std::string>{"Ann", "sms", MemoryService::TagVocabulary()[4],
                                      MemoryService::TagVocabulary()[2]}));

  // The subject is used before the body, and the text is cut at the first stop character: "Pay
  // rent! today" gives "Pay rent". A blank subject falls back to the body, but "!!!" is not blank,
  // so it gives no to-do even though there is a body. Other categories give none at all.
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
  // A long to-do is cut to 200 characters: 250 go in and 200 come out.
  EXPECT_EQ(MemoryService::MessageToTodo(m)->size(), 200u);
}

// The size of the number decides its unit. 100,000,000,000 is still taken as seconds, while
// 1,700,000,000,000 is taken as milliseconds and divided by 1000.
TEST(SmsTimestampTest, SecondsOrMillisecondsAndRange) {
  auto unix_s = [](std::int64_t s) {
    return Instant{} + std::chrono::duration_cast<Ticks>(std::chrono::seconds(s));
  };
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(1700000000), unix_s(1700000000));
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(1700000000000), unix_s(1700000000));
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(100000000000),
            unix_s(100000000000));  // seconds
  // Zero is a valid time, the start of 1970, and not a sign for a missing one.
  EXPECT_EQ(LocalFileQueueSmsSource::FromUnixTimestamp(0), unix_s(0));
  // Values outside the supported range give no time instead of an overflowed one. The negative
  // value below lies about 2,218 years before 1970, so before year 1.
  EXPECT_FALSE(LocalFileQueueSmsSource::FromUnixTimestamp(INT64_MAX));
  EXPECT_FALSE(LocalFileQueueSmsSource::FromUnixTimestamp(-70'000'000'000));
}

}  // namespace
}  // namespace engram::testing
