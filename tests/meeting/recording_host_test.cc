// The recording host as the page sees it: the pushed states of a whole meeting, the stored
// note, failures, the throttle of live text, and commands in the wrong state.

#include "meeting/recording_host.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "meeting/api_speech_to_text_service.h"
#include "meeting/largest_allocation.h"
#include "meeting/meeting_backlog.h"
#include "meeting/meeting_fixture.h"
#include "meeting/meeting_journal.h"
#include "meeting/microphone_recorder.h"
#include "util/json.h"

namespace engram::testing {
namespace {

// Every state message the host pushed, parsed. Held by the post callback too: the pool may
// still push a final summary while a test ends.
struct Pushes {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> states;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  RecordingHost::PostFn Post() {
    return [shared = shared](const std::string& json) {
      auto parsed = TryParseJson(json);
      std::lock_guard lock(shared->mutex);
      EXPECT_TRUE(parsed) << json;
      EXPECT_EQ((*parsed)["type"], RecordingControl::kStateMessageType);
      shared->states.push_back((*parsed)["state"]);
      shared->changed.notify_all();
    };
  }
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(shared->mutex);
    return shared->changed.wait_for(lock, timeout, [&] {
      return std::any_of(shared->states.begin(), shared->states.end(), pred);
    });
  }
  std::size_t Count() {
    std::lock_guard lock(shared->mutex);
    return shared->states.size();
  }
  Json Last() {
    std::lock_guard lock(shared->mutex);
    return shared->states.empty() ? Json() : shared->states.back();
  }
  Json At(std::size_t i) {
    std::lock_guard lock(shared->mutex);
    return shared->states.at(i);
  }
  void Clear() {
    std::lock_guard lock(shared->mutex);
    shared->states.clear();
  }
};

class RecordingHostTest : public MeetingFixture {
 protected:
  void SetUp() override {
    MeetingFixture::SetUp();
    ai_config_->Update([](Settings& s) {
      s.MeetingSampleRate = kMeetingRate;
      s.MeetingSummarizeEvery = 2;
    });
  }
  void TearDown() override {
    // A recording a test left running ends with its test, as it would with the app.
    if (host_) host_->Shutdown(20s);
    if (backlog_) backlog_->Shutdown();
    MeetingFixture::TearDown();
  }
  // The backlog of audio that notes miss, trying again after these waits.
  std::shared_ptr<MeetingBacklog> Backlog(std::vector<std::chrono::milliseconds> waits =
                                              std::vector<std::chrono::milliseconds>(400, 50ms)) {
    MeetingBacklogOptions b;
    b.data_dir = dir_.str();
    b.memory = memory_;
    b.stt = std::make_shared<ApiSpeechToTextService>(nullptr, "", SessionOptions().speech);
    b.retry_waits = std::move(waits);
    b.sweep_interval = 50ms;
    b.piece_seconds = 1;
    if (backlog_) backlog_->Shutdown();
    backlog_ = MeetingBacklog::Create(b);
    return backlog_;
  }
  RecordingHostOptions HostOptions(std::chrono::milliseconds throttle = 180ms) {
    RecordingHostOptions options;
    options.config = ai_config_;
    options.memory = memory_;
    options.backlog = backlog_ ? backlog_ : Backlog();
    options.session = SessionOptions();
    options.throttle = throttle;
    return options;
  }
  std::shared_ptr<RecordingHost> Host(std::chrono::milliseconds throttle = 180ms) {
    host_ = RecordingHost::Create(pushes_.Post(), HostOptions(throttle));
    return host_;
  }
  // Plays a second at a time until the page shows that many transcript segments.
  void PlayUntilSegments(int n) {
    for (int i = 0; i < n; ++i) {
      Play(1);
      ASSERT_TRUE(pushes_.Wait([i](const Json& s) { return s["segments"] == i + 1; })) << i;
    }
  }

  Pushes pushes_;
  std::shared_ptr<MeetingBacklog> backlog_;
  std::shared_ptr<RecordingHost> host_;
};

TEST_F(RecordingHostTest, WithoutAiAStartOnlySaysSo) {
  ai_config_->Update([](Settings& s) { s.ApiKey.clear(); });
  auto host = Host();
  EXPECT_EQ(TryParseJson(host->StateJson()).value()["state"]["status"],
            RecordingHost::kNotConfiguredStatus);
  host->StartAsync();
  ASSERT_EQ(pushes_.Count(), 1u);
  auto s = pushes_.Last();
  EXPECT_EQ(s["recording"], false);
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["status"], RecordingHost::kNotConfiguredStatus);
  EXPECT_TRUE(s["startedAt"].is_null());
  EXPECT_EQ(stt_.TaskCount(), 0u);
}

// Through an account server that says it has no speech-to-text the start says so at once, in
// the state's error, instead of recording what nobody can transcribe.
TEST_F(RecordingHostTest, WithoutSpeechToTextAtTheServerAStartSaysWhy) {
  AiService::SetProxyTokenProvider([] { return std::optional<std::string>("session-token"); });
  ai_config_->Update([](Settings& s) {
    s.AiUseProxy = true;
    s.AiProxyBaseUrl = "";
  });
  memory_->Ai().SetAccountServerOffers({true, false});
  auto host = Host();
  host->StartAsync();
  AiService::SetProxyTokenProvider(nullptr);
  ASSERT_EQ(pushes_.Count(), 1u);
  auto s = pushes_.Last();
  EXPECT_EQ(s["recording"], false);
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["status"], RecordingHost::kNoSpeechStatus);
  EXPECT_EQ(s["error"], RecordingHost::kNoSpeechError);
  EXPECT_EQ(stt_.TaskCount(), 0u);
}

TEST_F(RecordingHostTest, AWholeMeetingIsPushedAndStoredAsANote) {
  Microphone(kSentences);
  auto host = Host();
  EXPECT_EQ(TryParseJson(host->StateJson()).value()["state"]["status"],
            RecordingHost::kReadyStatus);
  host->StartAsync();
  ASSERT_GE(pushes_.Count(), 2u);
  auto starting = pushes_.At(0);
  EXPECT_EQ(starting["busy"], true);
  EXPECT_EQ(starting["status"], RecordingHost::kStartingStatus);
  EXPECT_EQ(starting["elapsed"], RecordingHost::kElapsedPlaceholder);
  auto recording = pushes_.At(1);
  EXPECT_EQ(recording["busy"], false);
  EXPECT_EQ(recording["recording"], true);
  EXPECT_EQ(recording["status"], RecordingHost::kRecordingStatus);
  EXPECT_TRUE(recording["startedAt"].is_string());

  PlayUntilSegments(3);
  ASSERT_TRUE(pushes_.Wait(
      [](const Json& s) { return s["summary"] == kSummaryReply; }));  // the rolling one
  host->StopAsync();
  auto done = pushes_.Last();
  EXPECT_EQ(done["recording"], false);
  EXPECT_EQ(done["busy"], false);
  EXPECT_EQ(done["saved"], "Launch plan");
  EXPECT_EQ(done["status"], std::string(RecordingHost::kSavedPrefix) + "Launch plan");
  EXPECT_EQ(done["summary"], kSummaryReply);
  EXPECT_EQ(done["transcript"], "Hello team.\nWe ship on Friday.\nAlice writes the notes.");
  EXPECT_EQ(done["startedAt"], recording["startedAt"]);  // kept after the stop
  EXPECT_EQ(done["error"], "");
  EXPECT_TRUE(pushes_.Wait([](const Json& s) {
    return s["status"] == RecordingHost::kStoppingStatus && s["busy"] == true;
  }));

  auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "Launch plan");
  EXPECT_EQ(notes[0].Content, "Hello team.\nWe ship on Friday.\nAlice writes the notes.");
  EXPECT_EQ(notes[0].Tags, std::vector<std::string>{"meeting"});
  EXPECT_EQ(notes[0].UserId, std::optional<std::string>(kMeetingUser));
}

TEST_F(RecordingHostTest, WithoutLiveTranscriptionTheSegmentsAreTranscribedAndStored) {
  SttScript refused;
  refused.refuse_status = 503;
  stt_.Enqueue(refused);  // the live task cannot start: segment mode
  Microphone(kSentences);
  auto host = Host();
  host->StartAsync();
  EXPECT_EQ(pushes_.Last()["recording"], true);
  Play(3);
  ASSERT_TRUE(Eventually([&] { return capture_->Remaining() == 0; }));
  host->StopAsync();
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return s["saved"] == "Launch plan"; }));
  auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
  ASSERT_EQ(notes.size(), 1u);
  // Sentences that share a segment still get a line each.
  EXPECT_EQ(notes[0].Content, "Hello team.\nWe ship on Friday.\nAlice writes the notes.");
  EXPECT_EQ(ParsedJson(stt_.Tasks().back().run_task)["payload"]["parameters"]["sample_rate"],
            kMeetingRate);
}

TEST_F(RecordingHostTest, ASummaryThatFailsAtStopStillStoresTheMeetingAndShowsTheError) {
  ai_.SetDefaultChat(FakeAiServer::Status(500));
  Microphone(kSentences);
  auto host = Host();
  host->StartAsync();
  PlayUntilSegments(3);
  host->StopAsync();
  // The final summary is tried after the note is saved.
  ASSERT_TRUE(
      pushes_.Wait([](const Json& s) { return s["summary"] == RecordingHost::kNoSummaryText; }));
  auto done = pushes_.Last();
  EXPECT_TRUE(done["error"].get<std::string>().find(
                  MeetingNotesSession::kFinalSummaryFailedPrefix) != std::string::npos)
      << done.dump();
  auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Content, "Hello team.\nWe ship on Friday.\nAlice writes the notes.");
  EXPECT_EQ(notes[0].Title, "Hello team");  // no topic: the first sentence of the first line
  EXPECT_EQ(done["saved"], notes[0].Title);
}

// The AI hangs at the stop: the note is saved at once, titled from the transcript, and the
// final summary and its topic replace them once the AI answers.
TEST_F(RecordingHostTest, AStopWhileTheAiHangsSavesTheNoteFirstAndTheSummaryFollows) {
  std::mutex m;
  std::condition_variable cv;
  bool answer = false;
  ai_.SetChatHandler(
      [&](const RecordedRequest&, const auto&) -> std::optional<FakeAiServer::Reply> {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return answer; });
        return FakeAiServer::Chat(kSummaryReply);
      });
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& answer;
    ~Release() {
      std::lock_guard lock(m);
      answer = true;
      cv.notify_all();
    }
  } release{m, cv, answer};
  Microphone(kSentences);
  auto host = Host();
  host->StartAsync();
  PlayUntilSegments(3);
  host->HandleCommand(RecordingControl::kStopCommand);
  // Saved while the AI still has not answered, and the stop is over.
  ASSERT_TRUE(
      pushes_.Wait([](const Json& s) { return s["saved"] == "Hello team" && s["busy"] == false; }));
  auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Content, "Hello team.\nWe ship on Friday.\nAlice writes the notes.");
  EXPECT_EQ(notes[0].Title, "Hello team");
  EXPECT_FALSE(host->Busy());

  {
    std::lock_guard lock(m);
    answer = true;
    cv.notify_all();
  }
  ASSERT_TRUE(pushes_.Wait([](const Json& s) {
    return s["saved"] == "Launch plan" && s["summary"] == kSummaryReply &&
           s["status"] == std::string(RecordingHost::kSavedPrefix) + "Launch plan";
  }));
  ASSERT_TRUE(Eventually([&] {
    return memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10)[0].Title ==
           "Launch plan";
  }));
}

class RecordingOutageTest : public RecordingHostTest {
 protected:
  // A host whose stop gives the transcription a short bound and whose backlog tries again
  // with these waits.
  std::shared_ptr<RecordingHost> OutageHost(std::vector<std::chrono::milliseconds> waits,
                                            const std::vector<std::string>& said = kSentences) {
    Microphone(said);
    Backlog(std::move(waits));
    auto options = HostOptions();
    options.session.stop_transcription_wait = 300ms;
    host_ = RecordingHost::Create(pushes_.Post(), options);
    return host_;
  }
  // Records the first sentence, then the service goes down for the rest; the stop comes while
  // it is down.
  Item RecordThroughAnOutage(RecordingHost& host) {
    host.StartAsync();
    PlayUntilSegments(1);
    stt_.SetDown(true);
    Play(2);
    EXPECT_TRUE(Eventually([&] { return capture_->Remaining() == 0; }));
    EXPECT_TRUE(pushes_.Wait([](const Json& s) { return s["error"] != ""; }));
    host.StopAsync();
    auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
    EXPECT_EQ(notes.size(), 1u);
    return notes.empty() ? Item() : notes[0];
  }
  std::string NoteContent() {
    auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
    return notes.empty() ? std::string() : notes[0].Content;
  }
};

// The service is down at the stop: the note is saved with a mark of what is missing, and the
// audio is kept; once the service answers, the note is filled in place and the audio goes.
TEST_F(RecordingOutageTest, AudioMissingAtTheStopFillsTheSavedNoteInLater) {
  auto host = OutageHost(std::vector<std::chrono::milliseconds>(400, 50ms));
  Item note = RecordThroughAnOutage(*host);
  EXPECT_TRUE(note.Content.starts_with(std::string("Hello team.\n") +
                                       MeetingNotesSession::kNotTranscribedPrefix))
      << note.Content;
  EXPECT_TRUE(note.Content.ends_with("-00:03]")) << note.Content;
  EXPECT_EQ(pushes_.Last()["transcript"], note.Content);
  EXPECT_EQ(backlog_->Count(), 1u);
  stt_.SetDown(false);
  ASSERT_TRUE(Eventually([&] {
    return NoteContent() == "Hello team.\nWe ship on Friday.\nAlice writes the notes.";
  })) << NoteContent();
  ASSERT_TRUE(Eventually([&] { return backlog_->Count() == 0; }));
  EXPECT_EQ(NotesOf(std::string(kMeetingUser))[0].Id, note.Id);  // the same note, in place
}

// An error of the speech service is shown while it lasts: the first sentence that comes
// through once it answers again takes it away. The live stream ends at the error; the audio
// after its text comes with the recorder's next segment.
TEST_F(RecordingOutageTest, AnOutagesErrorGoesWhenTheServiceAnswersAgain) {
  ai_config_->Update([](Settings& s) { s.MeetingSegmentSeconds = 5; });
  auto host = OutageHost(std::vector<std::chrono::milliseconds>(400, 50ms),
                         {"Hello team.", "We ship on Friday.", "Alice writes the notes.",
                          "Bob books the room.", "Carol checks the budget.", "Dan sends it."});
  host->StartAsync();
  PlayUntilSegments(1);
  stt_.SetDown(true);
  Play(1);
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return s["error"] != ""; }));
  stt_.SetDown(false);
  Play(4);  // to the end of the recorder's first segment
  EXPECT_TRUE(pushes_.Wait([](const Json& s) {
    return s["recording"] == true && s["segments"] >= 2 && s["error"] == "";
  })) << pushes_.Last().dump();
  host->StopAsync();
}

// Audio that still fails after the last try stays marked, and its audio stays in the data
// folder, until the note is deleted.
TEST_F(RecordingOutageTest, AudioThatFailsEveryTryStaysMarkedAndKeptUntilTheNoteIsDeleted) {
  auto host = OutageHost({10ms, 10ms});
  Item note = RecordThroughAnOutage(*host);
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("left untranscribed after 2 tries") != std::string::npos; }));
  EXPECT_EQ(NoteContent(), note.Content);
  EXPECT_NE(note.Content.find(MeetingNotesSession::kNotTranscribedPrefix), std::string::npos);
  EXPECT_EQ(backlog_->Count(), 1u);
  stt_.SetDown(false);
  const auto kept = dir_.path() / MeetingBacklog::kFolder / note.Id;
  EXPECT_TRUE(std::filesystem::exists(kept));
  memory_->Delete(note);
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(kept); }));
  EXPECT_EQ(backlog_->Count(), 0u);
}

// What a process killed mid-meeting leaves (the journal of what was shown live, the audio
// file) becomes a note of the account that recorded it at the next start, with every
// sentence that was shown and the audio after them transcribed; the page says so.
TEST_F(RecordingHostTest, AMeetingLeftByAKilledProcessIsSavedAtTheNextStart) {
  TempDir dead;  // the data folder as the killed process left it
  {
    // The last sentence has no end mark: it is still open when the process dies.
    Microphone({"Hello team.", "We ship on Friday.", "Said after the last journaled line"});
    auto options = HostOptions();
    options.data_dir = dead.str();
    auto running = RecordingHost::Create(pushes_.Post(), options);
    running->StartAsync();
    PlayUntilSegments(2);
    Play(1);
    ASSERT_TRUE(Eventually([&] { return capture_->Remaining() == 0; }));
    // The moment of the kill: the files as they are now.
    for (const char* name : {MeetingJournal::kFileName, MicrophoneRecorder::kTempFileName})
      std::filesystem::copy_file(dead.path() / name, dir_.path() / name);
    running->Shutdown(20s);
    // A killed process writes nothing more: the final summary this host may still be writing
    // ends before its note goes, so that it cannot land on the note recovered below.
    std::weak_ptr<RecordingHost> gone = running;
    running.reset();
    ASSERT_TRUE(Eventually([&] { return gone.expired(); }));
    EXPECT_TRUE(NotesOf(std::string(kMeetingUser)).size() == 1u);
    memory_->Repo().Delete(NotesOf(std::string(kMeetingUser))[0].Id);
  }
  auto journal = MeetingJournal::Read(dir_.str());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->lines.size(), 2u);  // what was shown live
  // The next start, signed in as somebody else.
  SwitchAccount(std::string("other-user"));
  pushes_.Clear();
  auto host = Host();
  host->RecoverLeftovers();
  auto notes = NotesOf(std::string(kMeetingUser));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].Content.starts_with("Hello team.\nWe ship on Friday.\n"))
      << notes[0].Content;
  EXPECT_TRUE(NotesOf(std::string("other-user")).empty());
  EXPECT_EQ(pushes_.Last()["recovered"], notes[0].Title);
  EXPECT_FALSE(MeetingJournal::Read(dir_.str()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / MicrophoneRecorder::kTempFileName));
  // The audio the journal did not cover is transcribed and the note filled in.
  ASSERT_TRUE(Eventually([&] {
    auto n = NotesOf(std::string(kMeetingUser));
    return !n.empty() &&
           n[0].Content == "Hello team.\nWe ship on Friday.\nSaid after the last journaled line";
  }));
}

// A recording file without a journal (a version that kept none) is a meeting too: it is saved
// for the account signed in, transcribed in the background, before a start reuses the file.
TEST_F(RecordingHostTest, ARecordingFileWithoutAJournalIsSavedBeforeTheNextStart) {
  WriteFileAtomic(dir_.path() / MicrophoneRecorder::kTempFileName,
                  WavFile(SpokenPcm({"Left by an older version.", "Still worth keeping."}),
                          {.sample_rate = kMeetingRate}));
  Microphone(kSentences);
  auto host = Host();
  host->StartAsync();
  ASSERT_TRUE(Eventually([&] {
    auto notes = NotesOf(std::string(kMeetingUser));
    return notes.size() == 1u &&
           notes[0].Content == "Left by an older version.\nStill worth keeping.";
  }));
  EXPECT_TRUE(host->HasSession());  // the start went on once the file was kept
}

// A quiet speaker's leftover recording is speech, not silence: it is kept and transcribed.
TEST_F(RecordingHostTest, AQuietLeftoverIsTranscribedNotDroppedAsSilence) {
  WriteFileAtomic(dir_.path() / MicrophoneRecorder::kTempFileName,
                  WavFile(QuietPcm(SpokenPcm({"Said quietly.", "Far from the microphone."})),
                          {.sample_rate = kMeetingRate}));
  auto host = Host();
  host->RecoverLeftovers();
  ASSERT_TRUE(Eventually([&] {
    auto notes = NotesOf(std::string(kMeetingUser));
    return notes.size() == 1u && notes[0].Content == "Said quietly.\nFar from the microphone.";
  }));
}

// A recording file without a journal whose audio cannot be kept yet (the folder for kept
// audio cannot be made) is saved once, however many starts meet it, and each start says what
// is true; once the audio can be kept it is, and the recording starts.
TEST_F(RecordingHostTest, ALeftoverWithoutAJournalIsSavedOnceAndStartSaysWhatHappened) {
  WriteFileAtomic(dir_.path() / MicrophoneRecorder::kTempFileName,
                  WavFile(SpokenPcm({"Left by an older version.", "Still worth keeping."}),
                          {.sample_rate = kMeetingRate}));
  const auto blocker = dir_.path() / MeetingBacklog::kFolder;
  WriteFileAtomic(blocker, "not a folder");
  Microphone(kSentences);
  auto host = Host();
  for (int start = 0; start < 3; ++start) {
    host->StartAsync();
    EXPECT_FALSE(host->HasSession()) << start;
    ASSERT_EQ(NotesOf(std::string(kMeetingUser)).size(), 1u) << start;
    const std::string status = pushes_.Last()["status"];
    EXPECT_NE(status, RecordingHost::kLeftoverNotSavedStatus) << start;
    EXPECT_NE(status.find(NotesOf(std::string(kMeetingUser))[0].Title), std::string::npos)
        << status;
  }
  std::filesystem::remove(blocker);
  host->StartAsync();
  EXPECT_TRUE(host->HasSession());
  ASSERT_TRUE(Eventually([&] {
    auto notes = NotesOf(std::string(kMeetingUser));
    return notes.size() == 1u &&
           notes[0].Content == "Left by an older version.\nStill worth keeping.";
  }));
  host->StopAsync();
}

// The files of a saved meeting go audio first: a process that dies between the two removals
// leaves a journal alone, which is recognised as the meeting already saved; never a recording
// without a journal, which would be saved a second time.
TEST_F(RecordingHostTest, ASavedMeetingsFilesGoAudioFirstAndAJournalLeftAloneIsNoNewNote) {
  struct Watch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ~Watch() { ::close(fd); }
  } watch;
  ASSERT_GE(watch.fd, 0);
  ASSERT_GE(::inotify_add_watch(watch.fd, dir_.str().c_str(), IN_DELETE | IN_MOVED_FROM), 0);
  Microphone(kSentences);
  auto host = Host();
  host->StartAsync();
  PlayUntilSegments(1);
  // The journal as it stands now: what a process killed between the removals leaves.
  const std::string journal = ReadFileBytes(dir_.path() / MeetingJournal::kFileName).value();
  host->StopAsync();
  ASSERT_EQ(NotesOf(std::string(kMeetingUser)).size(), 1u);
  std::vector<std::string> removed;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(watch.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0) removed.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  auto position = [&](const std::string& name) {
    return std::find(removed.begin(), removed.end(), name) - removed.begin();
  };
  ASSERT_LT(position(MicrophoneRecorder::kTempFileName), static_cast<long>(removed.size()));
  ASSERT_LT(position(MeetingJournal::kFileName), static_cast<long>(removed.size()));
  EXPECT_LT(position(MicrophoneRecorder::kTempFileName), position(MeetingJournal::kFileName));

  WriteFileAtomic(dir_.path() / MeetingJournal::kFileName, journal);
  pushes_.Clear();
  auto next = Host();  // the next start
  next->RecoverLeftovers();
  EXPECT_EQ(NotesOf(std::string(kMeetingUser)).size(), 1u);
  EXPECT_FALSE(MeetingJournal::Read(dir_.str()));
  EXPECT_EQ(TryParseJson(next->StateJson()).value()["state"]["recovered"], "");
}

// The audio a leftover recording holds beyond its journal is kept a piece at a time, never
// read whole: an hour of it is over a hundred megabytes.
TEST_F(RecordingHostTest, ALeftoversAudioIsKeptAPieceAtATime) {
#ifdef ENGRAM_ALLOCATOR_REPLACED
  GTEST_SKIP() << "a sanitizer's allocator does not count through this binary's operator new";
#else
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string pcm;
  while (pcm.size() < 24 * kMiB) pcm += "Words said while nothing could transcribe them. ";
  pcm.resize(24 * kMiB);
  WriteFileAtomic(dir_.path() / MicrophoneRecorder::kTempFileName,
                  WavFile(pcm, {.sample_rate = kMeetingRate}));
  pcm = std::string();
  stt_.SetDown(true);
  Backlog({1h});
  auto host = Host();
  ResetLargestAllocation();
  host->RecoverLeftovers();
  const std::size_t largest = LargestAllocation();
  ASSERT_EQ(NotesOf(std::string(kMeetingUser)).size(), 1u);
  ASSERT_EQ(backlog_->Count(), 1u);
  EXPECT_LT(largest, 4 * kMiB) << "a block of " << largest / kMiB << " MiB";
#endif
}

TEST_F(RecordingHostTest, LiveTextIsThrottledAndAFinishedSegmentReplacesIt) {
  auto host = Host(1s);
  TranscriptSegment done;
  done.Text = "Done.";
  host->OnTranscript(done);
  ASSERT_EQ(pushes_.Count(), 1u);
  for (int i = 1; i <= 10; ++i) host->OnLiveTranscript("live  text\n" + std::to_string(i));
  EXPECT_EQ(pushes_.Count(), 1u);  // nothing yet: one push waits for the period
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return s["transcript"] != "Done."; }));
  EXPECT_EQ(pushes_.Count(), 2u);
  EXPECT_EQ(pushes_.Last()["transcript"], "Done.\nlive text 10");  // the newest text, cleaned
  TranscriptSegment next;
  next.Text = "Next.";
  host->OnTranscript(next);
  EXPECT_EQ(pushes_.Last()["transcript"], "Done.\nNext.");
  EXPECT_EQ(pushes_.Last()["segments"], 2);
}

TEST_F(RecordingHostTest, StopWhileStartingOrStoppingIsIgnored) {
  SttScript slow;
  slow.start_delay = 500ms;
  stt_.Enqueue(slow);  // the live task starts slowly: the host stays busy meanwhile
  Microphone(kSentences);
  auto host = Host();
  host->HandleCommand(RecordingControl::kStartCommand);
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return s["busy"] == true; }));
  host->StopAsync();  // ignored: still starting
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return s["recording"] == true; }));
  PlayUntilSegments(1);
  host->HandleCommand(RecordingControl::kStopCommand);
  host->HandleCommand(RecordingControl::kStopCommand);
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return !s["saved"].get<std::string>().empty(); }));
  ASSERT_TRUE(Eventually([&] { return !host->Busy(); }));
  EXPECT_EQ(memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10).size(), 1u);
  host->HandleCommand("dance");
  ASSERT_TRUE(
      Eventually([&] { return Log().find("unknown command: dance") != std::string::npos; }));
}

TEST_F(RecordingHostTest, CommandsAreCarriedOutInTheOrderTheyCame) {
  SttScript slow;
  slow.start_delay = 300ms;
  stt_.Enqueue(slow);  // the start takes a while: the stop comes while it runs
  Microphone(kSentences);
  auto host = Host();
  host->HandleCommand(RecordingControl::kStartCommand);
  host->HandleCommand(RecordingControl::kStopCommand);
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return s["recording"] == true; }));
  // Stopped before a word; the host reads as idle a moment before it pushes that.
  ASSERT_TRUE(Eventually([&] { return !host->HasSession() && !host->Busy(); }));
  EXPECT_TRUE(pushes_.Wait([](const Json& s) {
    return s["status"] == MemoryService::kMeetingEmptyTranscriptError && s["busy"] == false;
  }));

  // A start right after a stop starts the next recording.
  host->HandleCommand(RecordingControl::kStartCommand);
  ASSERT_TRUE(Eventually([&] { return host->HasSession() && !host->Busy(); }));
  PlayUntilSegments(1);
  host->HandleCommand(RecordingControl::kStopCommand);
  host->HandleCommand(RecordingControl::kStartCommand);
  ASSERT_TRUE(pushes_.Wait([](const Json& s) { return s["saved"] == "Hello team"; }));
  ASSERT_TRUE(Eventually([&] { return host->HasSession() && !host->Busy(); }));
  // The final summary titles the note while the next recording runs.
  ASSERT_TRUE(Eventually([&] {
    auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
    return notes.size() == 1u && notes[0].Title == "Launch plan";
  }));
  EXPECT_TRUE(host->Shutdown(20s));
}

TEST_F(RecordingHostTest, ASignOutOrAnotherAccountStopsTheRecordingAndSavesItToTheRecorder) {
  struct Case {
    const char* name;
    std::optional<std::string> next;
  } cases[] = {{"signed out", std::nullopt}, {"another account", std::string("other-user")}};
  for (const auto& c : cases) {
    pushes_.Clear();
    Microphone(kSentences);
    auto host = Host();
    host->StartAsync();
    PlayUntilSegments(1);
    SwitchAccount(c.next);
    host->AccountChanged(c.next);
    ASSERT_TRUE(Eventually([&] { return !host->HasSession() && !host->Busy(); })) << c.name;
    // The host reads as idle a moment before it pushes the cleared state.
    ASSERT_TRUE(pushes_.Wait([](const Json& s) {
      return s["status"] == RecordingHost::kAccountChangedStatus;
    })) << c.name;
    auto mine = NotesOf(std::string(kMeetingUser));
    ASSERT_EQ(mine.size(), 1u) << c.name;
    EXPECT_EQ(mine[0].Content, "Hello team.") << c.name;
    EXPECT_EQ(mine[0].UserId, std::optional<std::string>(kMeetingUser)) << c.name;
    EXPECT_TRUE(NotesOf(c.next).empty()) << c.name;
    // Nothing of the recorder's meeting stays on show for whoever comes next.
    auto state = pushes_.Last();
    EXPECT_EQ(state["status"], RecordingHost::kAccountChangedStatus) << c.name;
    EXPECT_EQ(state["transcript"], "") << c.name;
    EXPECT_EQ(state["saved"], "") << c.name;
    EXPECT_EQ(state["summary"], "") << c.name;
    EXPECT_TRUE(state["startedAt"].is_null()) << c.name;

    SwitchAccount(std::string(kMeetingUser));
    // The final summary titles the note: this host pushes nothing more into the next case.
    ASSERT_TRUE(Eventually([&] {
      auto notes = NotesOf(std::string(kMeetingUser));
      return notes.size() == 1u && notes[0].Title == "Launch plan";
    })) << c.name;
    for (auto& note : mine) memory_->Repo().Delete(note.Id);
  }
}

TEST_F(RecordingHostTest, ARecordingOfADeletedAccountIsDroppedWithIt) {
  Microphone(kSentences);
  auto host = Host();
  host->StartAsync();
  PlayUntilSegments(1);
  const auto summaries = ai_.ChatCount();
  host->AccountDeleted(std::string(kMeetingUser));
  SwitchAccount(std::nullopt);
  host->AccountChanged(std::nullopt);  // the sign-out that follows the deletion
  ASSERT_TRUE(Eventually([&] { return !host->HasSession() && !host->Busy(); }));
  ASSERT_TRUE(pushes_.Wait(
      [](const Json& s) { return s["status"] == RecordingHost::kAccountDeletedStatus; }));
  EXPECT_TRUE(NotesOf(std::string(kMeetingUser)).empty());
  EXPECT_TRUE(NotesOf(std::nullopt).empty());
  EXPECT_EQ(ai_.ChatCount(), summaries);  // nothing sent for a summary
  auto state = pushes_.Last();
  EXPECT_EQ(state["transcript"], "");
  EXPECT_EQ(state["status"], RecordingHost::kAccountDeletedStatus);
}

TEST_F(RecordingHostTest, ShutdownStopsAndKeepsARunningRecording) {
  ai_.SetDefaultChat(FakeAiServer::Hang());  // the summary would never come
  Microphone(kSentences);
  auto host = Host();
  host->StartAsync();
  PlayUntilSegments(1);
  EXPECT_TRUE(host->Shutdown(4s));
  EXPECT_FALSE(host->HasSession());
  auto notes = memory_->Repo().ListByOrigin(MemoryService::kMeetingOrigin, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Content, "Hello team.");
  EXPECT_TRUE(host->Shutdown(1s));  // nothing left
}

TEST(RecordingControlTest, ThePageScriptCarriesTheJsonAsAStringThatIsSafeInAnyPage) {
  Json state = Json::object();
  state["transcript"] = "a </script><script>alert(1)</script> \u2028 \u2029 \" \\ end";
  const std::string json = DumpJson(state);
  const std::string script = RecordingControl::PageScript(json);
  const std::string prefix = std::string(RecordingControl::kPageReceiver) + "(";
  ASSERT_TRUE(script.starts_with(prefix));
  ASSERT_TRUE(script.ends_with(");"));
  EXPECT_EQ(script.find("</"), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(script.find("\u2029"), std::string::npos);
  // The argument is one JSON string literal whose value is the state's JSON text.
  auto literal = TryParseJson(script.substr(prefix.size(), script.size() - prefix.size() - 2));
  ASSERT_TRUE(literal && literal->is_string());
  EXPECT_EQ(literal->get<std::string>(), json);
}

}  // namespace
}  // namespace engram::testing
