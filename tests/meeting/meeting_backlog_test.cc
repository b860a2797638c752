// The audio a saved note misses, kept in the data folder and transcribed later into the note:
// nothing of it is lost when the process dies or the database fails between two steps, when
// a sweep meets audio being kept, or when every try of a meeting failed.

#include "meeting/meeting_backlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "meeting/api_speech_to_text_service.h"
#include "meeting/meeting_fixture.h"
#include "support/full_disk.h"
#include "util/json.h"

namespace engram::testing {
namespace {

class MeetingBacklogTest : public MeetingFixture {
 protected:
  void TearDown() override {
    for (auto& b : backlogs_) b->Shutdown();
    backlogs_.clear();
    MeetingFixture::TearDown();
  }
  // A backlog as a process makes one at its start; several in a test are several starts.
  std::shared_ptr<MeetingBacklog> Backlog(std::vector<std::chrono::milliseconds> waits,
                                          std::chrono::milliseconds sweep = 50ms) {
    MeetingBacklogOptions b;
    b.data_dir = dir_.str();
    b.memory = memory_;
    b.stt = std::make_shared<ApiSpeechToTextService>(nullptr, "", SessionOptions().speech);
    b.retry_waits = std::move(waits);
    b.sweep_interval = sweep;
    b.piece_seconds = 1;
    if (!backlogs_.empty()) backlogs_.back()->Shutdown();
    backlogs_.push_back(MeetingBacklog::Create(b));
    return backlogs_.back();
  }
  // A saved note of kMeetingUser whose text is `content`.
  MemoryService::MeetingNoteOrigin Note(const std::string& content, int n = 0) {
    MemoryService::MeetingNoteOrigin origin{std::string(kMeetingUser),
                                            "meeting:test-" + std::to_string(n), NowUtc()};
    std::string error;
    EXPECT_TRUE(memory_->IngestMeetingNote(content, std::nullopt, origin, error)) << error;
    return origin;
  }
  std::string Content(const MemoryService::MeetingNoteOrigin& origin) {
    auto note = memory_->GetMeetingNote(origin);
    return note ? note->Content : std::string();
  }
  UntranscribedAudio Audio(const std::vector<std::string>& said, std::int64_t begin = 0) {
    UntranscribedAudio audio;
    audio.begin = begin;
    audio.pcm = SpokenPcm(said);
    audio.sample_rate = kMeetingRate;
    return audio;
  }
  std::filesystem::path Kept(const MemoryService::MeetingNoteOrigin& origin) const {
    return dir_.path() / MeetingBacklog::kFolder /
           MemoryService::MeetingRecordId(origin.owner, origin.key);
  }

  std::vector<std::shared_ptr<MeetingBacklog>> backlogs_;
};

// A process that died after the kept audio's last piece was marked done, before the note
// took its text: the next start still writes that text into the note.
TEST_F(MeetingBacklogTest, APieceMarkedDoneBeforeTheNoteTookItsTextStillReachesTheNote) {
  auto origin = Note("Before the outage.\n" + MeetingNotesSession::GapMark(1, 2));
  const auto kept = Kept(origin);
  std::filesystem::create_directories(kept);
  const std::string pcm = SpokenPcm({"LAST PIECE WORDS."});
  WriteFileAtomic(kept / "audio.pcm", pcm);
  Json entry = Json::object();
  entry["owner"] = kMeetingUser;
  entry["key"] = origin.key;
  entry["start"] = FormatIsoUtc(origin.start);
  entry["transcript"] = "Before the outage.\nLAST PIECE WORDS.";
  entry["language"] = "";
  entry["rate"] = kMeetingRate;
  entry["begin"] = static_cast<std::int64_t>(kSentenceBytes);
  entry["done"] = static_cast<std::int64_t>(pcm.size());
  entry["size"] = static_cast<std::int64_t>(pcm.size());
  entry["tries"] = 0;
  entry["given_up"] = false;
  WriteFileAtomic(kept / "entry.json", DumpJson(entry));

  auto backlog = Backlog({10ms});
  backlog->Resume();
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(kept); }));
  EXPECT_EQ(Content(origin), "Before the outage.\nLAST PIECE WORDS.");
}

// The note cannot take a piece's text (the disk is full): the piece is not counted done, so
// its text reaches the note once the database takes writes again.
TEST_F(MeetingBacklogTest, ANoteThatCannotTakeAPiecesTextGetsItOnTheNextTry) {
  FullDiskVfs disk;
  Db::ResetForTesting();
  Db::Initialize(dir_.str());  // connections from here on meet the disk
  auto origin = Note("Before.\n" + MeetingNotesSession::GapMark(1, 2));
  auto backlog = Backlog(std::vector<std::chrono::milliseconds>(400, 20ms));
  disk.SetFull(true);
  backlog->Add(origin, "Before.", Audio({"LAST PIECE WORDS."}, kSentenceBytes), "", 0ms);
  ASSERT_TRUE(
      Eventually([&] { return Log().find("is not transcribed yet") != std::string::npos; }));
  disk.SetFull(false);
  ASSERT_TRUE(Eventually([&] { return backlog->Count() == 0; }));
  EXPECT_EQ(Content(origin), "Before.\nLAST PIECE WORDS.");
}

// A sweep (notes deleted since) that looks while audio is being kept never takes it: every
// note's audio is still there after many sweeps met many additions.
TEST_F(MeetingBacklogTest, ASweepNeverTakesAudioThatIsBeingKept) {
  stt_.SetDown(true);
  constexpr int kNotes = 30;
  std::vector<MemoryService::MeetingNoteOrigin> origins;
  for (int i = 0; i < kNotes; ++i) origins.push_back(Note("Said before " + std::to_string(i), i));
  auto backlog = Backlog({1h}, 1ms);  // sweeps all the time, tries only much later
  for (const auto& origin : origins) backlog->Add(origin, "", Audio({"Kept words."}), "", 1h);
  // Swept many times over since the last addition.
  const auto sweeps = backlog->SweepCount();
  ASSERT_TRUE(Eventually([&] { return backlog->SweepCount() >= sweeps + 5; }));
  EXPECT_EQ(backlog->Count(), static_cast<std::size_t>(kNotes));
  for (const auto& origin : origins)
    EXPECT_TRUE(std::filesystem::exists(Kept(origin) / "audio.pcm")) << origin.key;
}

// Audio that failed every try of its meeting is tried again at each start, its note marked
// until then.
TEST_F(MeetingBacklogTest, AudioThatFailedEveryTryIsTriedAgainAtTheNextStart) {
  stt_.SetDown(true);
  auto origin = Note("Before.\n" + MeetingNotesSession::GapMark(1, 2));
  auto backlog = Backlog({10ms, 10ms});
  backlog->Add(origin, "Before.", Audio({"Said in the outage."}, kSentenceBytes), "", 0ms);
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("left untranscribed after 2 tries") != std::string::npos; }));
  EXPECT_NE(Content(origin).find(MeetingNotesSession::kNotTranscribedPrefix), std::string::npos);
  // The next start: the service answers again.
  stt_.SetDown(false);
  auto next = Backlog({10ms, 10ms});
  next->Resume();
  ASSERT_TRUE(Eventually([&] { return next->Count() == 0; }));
  EXPECT_EQ(Content(origin), "Before.\nSaid in the outage.");
}

}  // namespace
}  // namespace engram::testing
