// Whole meetings against the speech-to-text stand-in and the fake AI service, in streaming,
// rotating and per-segment modes, and stops in every phase.

#include "meeting/meeting_notes_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>

#include "meeting/api_speech_to_text_service.h"
#include "meeting/api_streaming_speech_to_text.h"
#include "meeting/meeting_fixture.h"
#include "meeting/rotating_streaming_speech_to_text.h"
#include "meeting/transcript_formatter.h"
#include "util/error.h"
#include "util/text.h"

namespace engram::testing {
namespace {

enum class Mode { kStreaming, kRotating, kSegments };

class MeetingSessionTest : public MeetingFixture {
 protected:
  std::shared_ptr<MeetingNotesSession> Session(Mode mode, MeetingSettings settings) {
    return Session(mode, settings, SessionOptions());
  }
  std::shared_ptr<MeetingNotesSession> Session(
      Mode mode, MeetingSettings settings, MeetingSessionOptions options,
      std::shared_ptr<MicrophoneRecorder> recorder = nullptr) {
    auto speech = options.speech;
    speech.sample_rate = settings.EffectiveSampleRate();
    // A new stream at the start and whenever the meeting goes back to live text.
    StreamingFactory streaming;
    if (mode == Mode::kStreaming)
      streaming = [speech]() -> std::shared_ptr<IStreamingSpeechToText> {
        return std::make_shared<ApiStreamingSpeechToText>(nullptr, "", speech);
      };
    if (mode == Mode::kRotating)
      streaming = [speech,
                   rotation = options.rotation]() -> std::shared_ptr<IStreamingSpeechToText> {
        return std::make_shared<RotatingStreamingSpeechToText>(nullptr, "", rotation, speech);
      };
    if (!recorder) recorder = std::make_shared<MicrophoneRecorder>(settings, options.recorder);
    auto session = MeetingNotesSession::Create(
        settings, recorder, std::make_shared<ApiSpeechToTextService>(nullptr, "", speech),
        std::make_shared<MeetingSummarizer>(ai_service_), streaming, options);
    events_.Attach(*session);
    sessions_.push_back(session);
    return session;
  }
  // Their owner disposes every session, as the recording host does.
  void TearDown() override {
    for (auto& session : sessions_) session->DisposeAsync();
    sessions_.clear();
    MeetingFixture::TearDown();
  }

  // Plays the microphone a second at a time, each second only once the one before reached the
  // transcript (or, in streaming modes, was sent).
  void PlayAndWait(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      std::size_t before = events_.FinalTexts().size();
      Play(1);
      ASSERT_TRUE(events_.WaitFinals(before + 1));
    }
  }

  // Events of one more session, kept until the sessions are disposed (also when a test ends
  // early).
  SessionEvents& MoreEvents() { return more_events_.emplace_back(); }

  SessionEvents events_;
  std::deque<SessionEvents> more_events_;
  std::vector<std::shared_ptr<MeetingNotesSession>> sessions_;
};

class WholeMeetingTest : public MeetingSessionTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(WholeMeetingTest, TranscribesInOrderSummarizesAndStops) {
  Microphone(kSentences);
  auto session = Session(GetParam(), Settings1s(2));
  session->StartAsync();
  EXPECT_EQ(session->State(), RecordingState::Recording);
  EXPECT_EQ(session->StreamingActive(), GetParam() != Mode::kSegments);
  // A second at a time, so that every segment holds one sentence.
  PlayAndWait(2);
  // The rolling summary after the second segment.
  ASSERT_TRUE(events_.Wait([](SessionEvents& e) { return !e.summaries.empty(); }));
  PlayAndWait(1);
  MeetingSummary final_summary = session->StopAsync();
  EXPECT_EQ(session->State(), RecordingState::Idle);

  // Every mode keeps the sentences whole, one line each.
  EXPECT_EQ(events_.FinalTexts(), kSentences);
  EXPECT_TRUE(final_summary.IsFinal);
  EXPECT_EQ(final_summary.FullTranscript,
            "Hello team.\nWe ship on Friday.\nAlice writes the notes.");
  EXPECT_EQ(final_summary.Summary, kSummaryReply);
  EXPECT_EQ(final_summary.ProcessedSegments, 3);
  EXPECT_EQ(session->FullTranscript(), final_summary.FullTranscript);
  EXPECT_TRUE(events_.errors.empty()) << events_.errors.front();
  ASSERT_GE(events_.summaries.size(), 2u);
  EXPECT_FALSE(events_.summaries.front().IsFinal);
  EXPECT_EQ(events_.summaries.front().ProcessedSegments, 2);
  EXPECT_TRUE(events_.summaries.back().IsFinal);

  // The final summary carries the rolling one forward.
  auto chats = ai_.ChatRequests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats.back().body.find("- ship on Friday"), std::string::npos);

  // Every task was told the rate the audio was really recorded at.
  auto tasks = stt_.Tasks();
  ASSERT_FALSE(tasks.empty());
  for (const auto& task : tasks) {
    auto run = ParsedJson(task.run_task);
    EXPECT_EQ(run["payload"]["parameters"]["sample_rate"], kMeetingRate) << task.run_task;
  }

  if (GetParam() != Mode::kSegments) {
    std::lock_guard lock(events_.mutex);
    EXPECT_TRUE(std::any_of(events_.order.begin(), events_.order.end(),
                            [](const std::string& e) { return e.starts_with("partial:"); }));
  } else {
    // Segment mode: one task per segment, each a whole WAV file at the recording's rate.
    EXPECT_EQ(tasks.size(), 3u);
    EXPECT_EQ(ParsedJson(tasks[0].run_task)["payload"]["parameters"]["format"], "wav");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeMeetingTest,
                         ::testing::Values(Mode::kStreaming, Mode::kRotating, Mode::kSegments),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::kStreaming:
                               return std::string("Streaming");
                             case Mode::kRotating:
                               return std::string("Rotating");
                             default:
                               return std::string("Segments");
                           }
                         });

TEST_F(MeetingSessionTest, PartialsComeBeforeTheirFinalAndNeverAfterIt) {
  // "Hello" ends the first half second, " team." opens the second.
  std::string first = std::string(kSentenceBytes / 2 - 5, ' ') + "Hello team.";
  Microphone({first, "Next one."});
  auto session = Session(Mode::kStreaming, Settings1s(10));
  session->StartAsync();
  clock_->Advance(500ms);
  ASSERT_TRUE(events_.Wait([](SessionEvents& e) {
    return std::find(e.order.begin(), e.order.end(), "partial:Hello") != e.order.end();
  }));
  EXPECT_TRUE(events_.FinalTexts().empty());
  clock_->Advance(500ms);
  ASSERT_TRUE(events_.WaitFinals(1));
  Play(1);
  ASSERT_TRUE(events_.WaitFinals(2));
  session->StopAsync();
  auto order = events_.Order();
  auto final_at = std::find(order.begin(), order.end(), "final:Hello team.");
  ASSERT_NE(final_at, order.end());
  EXPECT_LT(std::find(order.begin(), order.end(), "partial:Hello"), final_at);
  for (auto it = final_at + 1; it != order.end(); ++it)
    EXPECT_FALSE(it->starts_with("partial:") && it->find("Hello") != std::string::npos) << *it;
  EXPECT_EQ(events_.FinalTexts(), (std::vector<std::string>{"Hello team.", "Next one."}));
}

TEST_F(MeetingSessionTest, StopBeforeAnyAudioGivesAnEmptyFinalSummary) {
  for (Mode mode : {Mode::kStreaming, Mode::kSegments}) {
    Microphone(kSentences);
    auto session = Session(mode, Settings1s());
    session->StartAsync();
    MeetingSummary summary = session->StopAsync();
    EXPECT_TRUE(summary.IsFinal);
    EXPECT_TRUE(summary.FullTranscript.empty());
    EXPECT_TRUE(summary.Summary.empty());
    session->DisposeAsync();
  }
  EXPECT_TRUE(events_.summaries.empty());
  EXPECT_EQ(ai_.ChatCount(), 0u);
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(MeetingSessionTest, StopInSegmentModeTranscribesTheLeftoverAndWhatIsQueued) {
  // Every task waits before it starts: stop comes while the first segment is being transcribed.
  SttScript slow;
  slow.start_delay = 300ms;
  stt_.SetDefault(slow);
  Microphone({"First part.", "Second part.", "Tail"});
  auto session = Session(Mode::kSegments, Settings1s(5));
  session->StartAsync();
  PlayAndWait(1);
  Play(1);
  ASSERT_TRUE(stt_.WaitForTasks(2));  // the second segment is being transcribed
  clock_->Advance(500ms);             // half a segment: the leftover
  ASSERT_TRUE(Eventually([&] { return capture_->Remaining() <= kSentenceBytes / 2; }));
  MeetingSummary summary = session->StopAsync();
  EXPECT_EQ(summary.FullTranscript, "First part.\nSecond part.\nTail");
  EXPECT_EQ(events_.FinalTexts(),
            (std::vector<std::string>{"First part.", "Second part.", "Tail"}));
  EXPECT_EQ(summary.Summary, kSummaryReply);
}

TEST_F(MeetingSessionTest, StopInStreamingModeSendsTheLastAudioAndWaitsForTheLastSentence) {
  SttScript slow_finish;
  slow_finish.finish_delay = 300ms;
  stt_.SetDefault(slow_finish);
  Microphone({"One.", "Two and no full stop"});
  auto session = Session(Mode::kStreaming, Settings1s(10));
  session->StartAsync();
  Play(2);
  ASSERT_TRUE(events_.WaitFinals(1));
  MeetingSummary summary = session->StopAsync();
  EXPECT_EQ(summary.FullTranscript, "One.\nTwo and no full stop");
  // The recorder's leftover segment is not transcribed again: one streaming task only.
  EXPECT_EQ(stt_.TaskCount(), 1u);
}

TEST_F(MeetingSessionTest, StopDuringARotationKeepsEverySentence) {
  // Tasks after the first start slowly, so the stop meets a rotation that is connecting.
  SttScript first;
  stt_.Enqueue(first);
  SttScript slow;
  slow.start_delay = 400ms;
  stt_.SetDefault(slow);
  Microphone({"Before rotation.", "During rotation."});
  auto session = Session(Mode::kRotating, Settings1s(10));
  session->StartAsync();
  Play(1);
  ASSERT_TRUE(events_.WaitFinals(1));
  ASSERT_TRUE(stt_.WaitForTasks(2));
  Play(1);
  MeetingSummary summary = session->StopAsync();
  EXPECT_TRUE(summary.FullTranscript.starts_with("Before rotation")) << summary.FullTranscript;
  EXPECT_EQ(session->State(), RecordingState::Idle);
  EXPECT_TRUE(events_.errors.empty()) << events_.errors.front();
}

TEST_F(MeetingSessionTest, StopDuringARollingSummaryWaitsForItThenSummarizesEverything) {
  ai_.EnqueueChat(FakeAiServer::Delayed(FakeAiServer::Chat("rolling"), 500ms));
  Microphone(kSentences);
  auto session = Session(Mode::kSegments, Settings1s(2));
  session->StartAsync();
  PlayAndWait(2);
  ASSERT_TRUE(ai_.WaitForRequests(1));  // the rolling summary is running
  PlayAndWait(1);
  MeetingSummary summary = session->StopAsync();
  EXPECT_EQ(summary.Summary, kSummaryReply);
  EXPECT_EQ(summary.ProcessedSegments, 3);
  auto chats = ai_.ChatRequests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[1].body.find("rolling"), std::string::npos);  // the final one builds on it
}

TEST_F(MeetingSessionTest, RollingSummariesNeverPileUp) {
  // The first summary answers only once ten sentences are in, one summary due after each.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void Open() {
      std::lock_guard lock(mutex);
      open = true;
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  ai_.SetChatHandler(
      [gate](const RecordedRequest&, const auto&) -> std::optional<FakeAiServer::Reply> {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return FakeAiServer::Chat("slow summary");
      });
  struct OpenAtTheEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtTheEnd() { gate->Open(); }
  } open_at_the_end{gate};
  std::vector<std::string> many;
  for (int i = 0; i < 10; ++i) many.push_back("Sentence number " + std::to_string(i) + ".");
  Microphone(many);
  auto session = Session(Mode::kStreaming, Settings1s(1));
  session->StartAsync();
  Play(10);
  ASSERT_TRUE(events_.WaitFinals(10));
  gate->Open();
  // One ran and one waited; the waiting one saw the whole transcript when its turn came.
  ASSERT_TRUE(events_.Wait([](SessionEvents& e) { return e.summaries.size() >= 2; }));
  MeetingSummary summary = session->StopAsync();
  EXPECT_LE(ai_.ChatCount(),
            4u);  // at most two rolling summaries per summary time, and the final one
  EXPECT_EQ(summary.ProcessedSegments, 10);
  std::lock_guard lock(events_.mutex);
  EXPECT_EQ(events_.summaries[1].ProcessedSegments, 10);
}

TEST_F(MeetingSessionTest, AFailedFinalSummaryStillGivesTheTranscript) {
  ai_.SetDefaultChat(FakeAiServer::Status(500));
  Microphone({"Keep this.", "And this."});
  auto session = Session(Mode::kStreaming, Settings1s(10));
  session->StartAsync();
  Play(2);
  ASSERT_TRUE(events_.WaitFinals(2));
  MeetingSummary summary = session->StopAsync();
  EXPECT_TRUE(summary.IsFinal);
  EXPECT_EQ(summary.FullTranscript, "Keep this.\nAnd this.");
  EXPECT_TRUE(summary.Summary.empty());
  EXPECT_EQ(session->State(), RecordingState::Idle);
  ASSERT_EQ(events_.errors.size(), 1u);
  EXPECT_TRUE(events_.errors[0].starts_with(MeetingNotesSession::kFinalSummaryFailedPrefix))
      << events_.errors[0];
}

TEST_F(MeetingSessionTest, AStreamingFailureFallsBackToSegments) {
  // The live task drops once the first sentence was sent; later audio goes segment by segment.
  SttScript dropping;
  dropping.drop_after_audio_bytes = kSentenceBytes / 2;
  stt_.Enqueue(dropping);
  Microphone({"Streamed first.", "Then segments.", "And more."});
  auto session = Session(Mode::kStreaming, Settings1s(10));
  session->StartAsync();
  Play(1);
  ASSERT_TRUE(events_.Wait([](SessionEvents& e) { return !e.errors.empty(); }));
  EXPECT_FALSE(session->StreamingActive());
  auto has_final = [](const std::string& text) {
    return [text](SessionEvents& e) {
      return std::any_of(e.finals.begin(), e.finals.end(),
                         [&](const TranscriptSegment& f) { return f.Text == text; });
    };
  };
  Play(1);
  ASSERT_TRUE(events_.Wait(has_final("Then segments.")));
  Play(1);
  ASSERT_TRUE(events_.Wait(has_final("And more.")));
  MeetingSummary summary = session->StopAsync();
  auto finals = events_.FinalTexts();
  EXPECT_EQ(finals.back(), "And more.");
  EXPECT_NE(summary.FullTranscript.find("And more."), std::string::npos);
}

TEST_F(MeetingSessionTest, TheSegmentThatWasPartlyStreamedIsNotTranscribedAgain) {
  // The live task confirms the first sentence of the first segment, then drops a few bytes
  // into its second one: that segment is transcribed from where the live text ended, so what
  // was said after the failure is kept and what was streamed is not repeated.
  SttScript dropping;
  dropping.drop_after_audio_bytes = kSentenceBytes / 2 + 5;
  stt_.Enqueue(dropping);
  Microphone({"Streamed first." + std::string(kSentenceBytes / 2 - 15, ' ') + "Cut off.",
              "Then segments.", "And more."});
  auto session = Session(Mode::kStreaming, Settings1s(10));
  session->StartAsync();
  clock_->Advance(500ms);
  ASSERT_TRUE(events_.WaitFinals(1));
  clock_->Advance(100ms);
  ASSERT_TRUE(events_.Wait([](SessionEvents& e) { return !e.errors.empty(); }));
  clock_->Advance(400ms);  // the first segment ends after the switch
  ASSERT_TRUE(events_.WaitFinals(2)) << ::testing::PrintToString(events_.Order());
  Play(1);
  ASSERT_TRUE(events_.WaitFinals(3)) << ::testing::PrintToString(events_.Order());
  Play(1);
  ASSERT_TRUE(events_.WaitFinals(4)) << ::testing::PrintToString(events_.Order());
  MeetingSummary summary = session->StopAsync();
  EXPECT_EQ(events_.FinalTexts(), (std::vector<std::string>{"Streamed first.", "Cut off.",
                                                            "Then segments.", "And more."}));
  EXPECT_EQ(summary.FullTranscript, "Streamed first.\nCut off.\nThen segments.\nAnd more.");
  // The segment's streamed start was not sent again.
  std::vector<SttTask> segments;
  for (const auto& task : stt_.Tasks())
    if (ParsedJson(task.run_task)["payload"]["parameters"]["format"] == "wav")
      segments.push_back(task);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].audio.find("Streamed"), std::string::npos);
  EXPECT_NE(segments[0].audio.find("Cut off."), std::string::npos);
}

TEST_F(MeetingSessionTest, AudioTheStreamCouldNotFinishByTheStopIsTranscribedBySegments) {
  // The live task never answers its finish: the stop's wait ends, and the audio after the
  // last sentence that came is transcribed on its own.
  SttScript silent;
  silent.silent_on_finish = true;
  stt_.Enqueue(silent);
  Microphone({"One.", "Two and no full stop"});
  auto options = SessionOptions();
  options.speech.finish_timeout = 200ms;
  auto session = Session(Mode::kStreaming, Settings1s(10), options);
  session->StartAsync();
  Play(2);
  ASSERT_TRUE(events_.WaitFinals(1));
  ASSERT_TRUE(stt_.WaitForAudio(2 * kSentenceBytes));
  MeetingSummary summary = session->StopAsync();
  EXPECT_EQ(summary.FullTranscript, "One.\nTwo and no full stop");
  EXPECT_TRUE(events_.errors.empty()) << events_.errors.front();
  // The live task, then the first segment after "One." (pauses only) and the second one.
  auto tasks = stt_.Tasks();
  ASSERT_EQ(tasks.size(), 3u);
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    EXPECT_EQ(ParsedJson(tasks[i].run_task)["payload"]["parameters"]["format"], "wav");
    EXPECT_EQ(tasks[i].audio.find("One."), std::string::npos);
  }
}

// Sentence pairs through the live path and across a rotation: both stay, whole, one line each.
class SentencePairTest : public MeetingSessionTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(SentencePairTest, BothSentencesAreKeptOnTheirOwnLines) {
  for (const auto& c : OverlappingSentencePairs()) {
    SessionEvents events;
    Microphone({c.first, c.second});
    auto session = Session(GetParam(), Settings1s(10));
    events.Attach(*session);
    session->StartAsync();
    const std::size_t tasks = stt_.TaskCount();
    Play(1);
    ASSERT_TRUE(events.WaitFinals(1)) << c.name;
    if (GetParam() == Mode::kRotating) {
      ASSERT_TRUE(stt_.WaitForTasks(tasks + 1));  // a hand-over between, at the longest length
    }
    Play(1);
    ASSERT_TRUE(events.WaitFinals(2)) << c.name;
    MeetingSummary summary = session->StopAsync();
    EXPECT_EQ(summary.FullTranscript, c.first + "\n" + c.second) << c.name;
    session->DisposeAsync();
  }
}

INSTANTIATE_TEST_SUITE_P(LiveModes, SentencePairTest,
                         ::testing::Values(Mode::kStreaming, Mode::kRotating),
                         [](const auto& info) {
                           return std::string(info.param == Mode::kStreaming ? "Streaming"
                                                                             : "Rotating");
                         });

// Speech at its own pace, as the microphone hears it in real time, across many hand-overs:
// every word stays whole and every sentence comes once, in order, whether the speaker pauses
// between sentences (hand-overs at the pauses) or never does (hand-overs at the longest task
// length, each sending the audio since the last sentence again).
TEST_F(MeetingSessionTest, PacedSpeechAcrossManyHandOversKeepsEveryWordWhole) {
  constexpr int kRate = 250;  // 500 characters a second
  struct Case {
    const char* name;
    std::size_t pause_bytes;                 // of silence after each sentence
    std::chrono::milliseconds longest_task;  // 100 bytes: about three sentences
  };
  for (const auto& c :
       {Case{"pauses between sentences", 50, 1s}, Case{"no pause at all", 0, 200ms}}) {
    std::vector<std::string> said;
    std::string pcm;
    for (int i = 0; i < 30; ++i) {
      said.push_back("Sentence " + std::to_string(i) + " is about the launch.");
      pcm += said.back() + " " + std::string(c.pause_bytes, '\0');
    }
    if (pcm.size() % 2) pcm += '\0';
    HeadlessAudioCapture::Options mic;
    mic.fixture = WavFile(pcm, {.sample_rate = kRate});
    mic.clock = Clock::System();  // the speaker does not wait for anybody
    mic.tick = 5ms;
    capture_ = std::make_shared<HeadlessAudioCapture>(mic);
    MeetingSettings settings = Settings1s(100);
    settings.SampleRate = kRate;
    auto options = SessionOptions();
    options.rotation.min_task = 200ms;
    options.rotation.max_task = c.longest_task;
    options.rotation.pause = 60ms;
    const std::size_t tasks_before = stt_.TaskCount();
    SessionEvents& events = MoreEvents();
    auto session = Session(Mode::kRotating, settings, options);
    events.Attach(*session);
    session->StartAsync();
    ASSERT_TRUE(Eventually([&] { return capture_->Remaining() == 0; })) << c.name;
    MeetingSummary summary = session->StopAsync();
    EXPECT_EQ(Split(summary.FullTranscript, '\n'), said) << c.name;
    EXPECT_GE(stt_.TaskCount() - tasks_before, 4u) << c.name;  // hand-overs mid-text
    session->DisposeAsync();
  }
}

// A five-second meeting with the service down for two of them (scaled from a two-minute
// outage in a five-minute one): while it is down the transcript says where audio is missing;
// once it answers again every sentence is in, once, in order, and nothing is marked.
TEST_F(MeetingSessionTest, AnOutageMidMeetingIsTranscribedOnceTheServiceAnswersAgain) {
  const std::vector<std::string> said = {"Before the outage.", "During it one.", "During it two.",
                                         "After it one.", "After it two."};
  for (Mode mode : {Mode::kRotating, Mode::kSegments}) {
    const std::string name = mode == Mode::kRotating ? "live" : "segments";
    SessionEvents& events = MoreEvents();
    Microphone(said);
    auto session = Session(mode, Settings1s(100));
    events.Attach(*session);
    session->StartAsync();
    Play(1);
    ASSERT_TRUE(events.WaitFinals(1)) << name;
    stt_.SetDown(true);
    Play(2);
    // Marked from where the text ends (the live text's end, or the first segment's) to what
    // the recorder cut so far.
    ASSERT_TRUE(Eventually([&] {
      return session->FullTranscript().starts_with(std::string("Before the outage.\n") +
                                                   MeetingNotesSession::kNotTranscribedPrefix);
    })) << name
        << ": " << session->FullTranscript();
    stt_.SetDown(false);
    ASSERT_TRUE(events.WaitFinals(3)) << name;
    Play(2);
    ASSERT_TRUE(events.WaitFinals(5)) << name;
    MeetingSummary summary = session->StopAsync();
    EXPECT_EQ(events.FinalTexts(), said) << name;
    EXPECT_EQ(Split(summary.FullTranscript, '\n'), said) << name;
    EXPECT_FALSE(session->Untranscribed()) << name;
    session->DisposeAsync();
  }
}

// Numbered sentences at speaking pace, each followed by a pause of silence, loud (a character
// a byte) or at a quiet voice (a character a sample).
struct PacedSpeech {
  std::vector<std::string> said;
  std::string pcm;
};
PacedSpeech Paced(int sentences, std::size_t pause_bytes, bool quiet = false) {
  static const char* kTopics[] = {"the pricing", "the hiring topic", "some detail", "the covers"};
  PacedSpeech speech;
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    speech.said.push_back("Sentence " + std::to_string(i) + " is about " + kTopics[i % 4] + ".");
    text += speech.said.back() + " " + std::string(pause_bytes, '\0');
  }
  if (text.size() % 2) text += '\0';
  speech.pcm = quiet ? QuietPcm(text) : text;
  return speech;
}

// A meeting scaled to seconds (1000 characters a second, at the speaker's own pace, pauses of
// 60 ms, segments of a second) with the service down for a stretch of it: the sentences said
// during and after the outage come whole, once, in order, and once the service answers the
// meeting goes back to live text.
TEST_F(MeetingSessionTest, PacedSpeechThroughAnOutageKeepsEveryWordAndGoesBackToLiveText) {
  constexpr int kRate = 500;  // a byte a millisecond
  auto speech = Paced(80, 60);
  HeadlessAudioCapture::Options mic;
  mic.fixture = WavFile(speech.pcm, {.sample_rate = kRate});
  mic.clock = Clock::System();  // the speaker does not wait for anybody
  mic.tick = 5ms;
  capture_ = std::make_shared<HeadlessAudioCapture>(mic);
  MeetingSettings settings = Settings1s(100);
  settings.SampleRate = kRate;
  auto options = SessionOptions();
  options.rotation.min_task = 200ms;
  options.rotation.max_task = 1s;
  options.rotation.pause = 30ms;
  auto session = Session(Mode::kRotating, settings, options);
  session->StartAsync();
  const std::size_t total = speech.pcm.size();
  ASSERT_TRUE(Eventually([&] { return capture_->Remaining() <= total - 1500; }));
  stt_.SetDown(true);
  ASSERT_TRUE(Eventually([&] {
    return session->FullTranscript().find(MeetingNotesSession::kNotTranscribedPrefix) !=
           std::string::npos;
  })) << session->FullTranscript();
  EXPECT_FALSE(session->StreamingActive());
  ASSERT_TRUE(Eventually([&] { return capture_->Remaining() <= total - 3000; }));
  stt_.SetDown(false);
  // The segments recorded meanwhile get their text, then a live task takes over at a pause.
  ASSERT_TRUE(Eventually([&] { return session->StreamingActive(); }));
  EXPECT_GT(capture_->Remaining(), 0u) << "the speaker finished before live text came back";
  ASSERT_TRUE(Eventually([&] { return capture_->Remaining() == 0; }));
  ASSERT_TRUE(events_.WaitFinals(speech.said.size()));
  MeetingSummary summary = session->StopAsync();
  EXPECT_EQ(Split(summary.FullTranscript, '\n'), speech.said);
  EXPECT_FALSE(session->Untranscribed());
  // The last sentence came live.
  bool live_last = false;
  for (const auto& task : stt_.Tasks())
    if (ParsedJson(task.run_task)["payload"]["parameters"]["format"] == "pcm" &&
        task.audio.find("Sentence 79") != std::string::npos)
      live_last = true;
  EXPECT_TRUE(live_last);
}

// A quiet speaker (about -48 dBFS, pauses of digital silence) is heard, live and in segments:
// no segment is thrown away as silence, and live hand-overs still fall in the pauses.
TEST_F(MeetingSessionTest, AQuietSpeakerIsTranscribedLiveAndInSegments) {
  constexpr int kRate = 250;
  for (Mode mode : {Mode::kRotating, Mode::kSegments}) {
    const std::string name = mode == Mode::kRotating ? "live" : "segments";
    auto speech = Paced(16, 60, true);
    HeadlessAudioCapture::Options mic;
    mic.fixture = WavFile(speech.pcm, {.sample_rate = kRate});
    mic.clock = Clock::System();  // the speaker does not wait for anybody
    mic.tick = 5ms;
    capture_ = std::make_shared<HeadlessAudioCapture>(mic);
    MeetingSettings settings = Settings1s(100);
    settings.SampleRate = kRate;
    auto options = SessionOptions();
    options.rotation.min_task = 200ms;
    options.rotation.max_task = 2s;
    options.rotation.pause = 60ms;
    SessionEvents& events = MoreEvents();
    auto session = Session(mode, settings, options);
    events.Attach(*session);
    session->StartAsync();
    ASSERT_TRUE(Eventually([&] { return capture_->Remaining() == 0; })) << name;
    MeetingSummary summary = session->StopAsync();
    EXPECT_EQ(Split(summary.FullTranscript, '\n'), speech.said) << name;
    EXPECT_FALSE(session->Untranscribed()) << name;
    session->DisposeAsync();
  }
}

// The service is still down at the stop: the stop ends within its bound, and the transcript
// it gives marks the audio still missing, which the session hands over whole.
TEST_F(MeetingSessionTest, AStopDuringAnOutageEndsInItsBoundAndHandsOverTheMissingAudio) {
  Microphone({"Before the outage.", "During it one.", "During it two."});
  auto options = SessionOptions();
  options.stop_transcription_wait = 300ms;
  options.speech.retry_waits = {1h};  // a client that would wait for ever between attempts
  auto session = Session(Mode::kSegments, Settings1s(100), options);
  session->StartAsync();
  Play(1);
  ASSERT_TRUE(events_.WaitFinals(1));
  const std::size_t tasks = stt_.TaskCount();
  stt_.SetDown(true);
  Play(2);
  ASSERT_TRUE(stt_.WaitForTasks(tasks + 1));  // refused: the client waits to try again
  MeetingSummary stopped = session->StopRecording();
  EXPECT_EQ(stopped.FullTranscript, "Before the outage.\n" + MeetingNotesSession::GapMark(1, 3));
  auto missing = session->Untranscribed();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->begin, static_cast<std::int64_t>(kSentenceBytes));
  EXPECT_EQ(missing->pcm, SpokenPcm({"During it one.", "During it two."}));
  EXPECT_EQ(missing->sample_rate, kMeetingRate);
  EXPECT_EQ(session->State(), RecordingState::Idle);
}

// The live task never answers the stop (scaled: a service that hangs): the stop still ends
// within its bound, and the audio its text did not reach is handed over, marked.
TEST_F(MeetingSessionTest, AStopWhileTheLiveServiceHangsEndsInItsBound) {
  SttScript hanging;
  hanging.silent_on_finish = true;
  stt_.Enqueue(hanging);
  Microphone({"Before the stop.", "And the last words"});
  auto options = SessionOptions();
  options.stop_transcription_wait = 300ms;
  options.speech.finish_timeout = 1h;  // the finish the service never answers
  options.rotation.min_task = options.rotation.max_task = 1h;  // one task
  auto session = Session(Mode::kRotating, Settings1s(100), options);
  session->StartAsync();
  Play(2);
  ASSERT_TRUE(events_.WaitFinals(1));
  ASSERT_TRUE(stt_.WaitForAudio(2 * kSentenceBytes));
  auto stop = std::async(std::launch::async, [&] { return session->StopRecording(); });
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "the stop waits for the service";
  MeetingSummary stopped = stop.get();
  EXPECT_EQ(stopped.FullTranscript, "Before the stop.\n" + MeetingNotesSession::GapMark(0, 2));
  auto missing = session->Untranscribed();
  ASSERT_TRUE(missing);
  const std::size_t sentence_end = std::string("Before the stop.").size();
  EXPECT_EQ(missing->begin, static_cast<std::int64_t>(sentence_end));
  EXPECT_EQ(missing->pcm,
            SpokenPcm({"Before the stop.", "And the last words"}).substr(sentence_end));
}

TEST(GapMarkTest, SaysWhereInTheMeetingAudioIsMissing) {
  EXPECT_EQ(MeetingNotesSession::GapMark(601, 658.9), "[not transcribed yet: 10:01-10:58]");
  EXPECT_EQ(MeetingNotesSession::GapMark(0, 59), "[not transcribed yet: 00:00-00:59]");
  EXPECT_EQ(MeetingNotesSession::GapMark(3599, 3723), "[not transcribed yet: 59:59-1:02:03]");
}

TEST_F(MeetingSessionTest, StartTwiceAndStopWhenIdleAreRefused) {
  Microphone(kSentences);
  auto session = Session(Mode::kSegments, Settings1s());
  EXPECT_THROW(session->StopAsync(), InvalidOperation);
  session->StartAsync();
  EXPECT_THROW(session->StartAsync(), InvalidOperation);
  session->DisposeAsync();
  EXPECT_EQ(session->State(), RecordingState::Idle);
  session->DisposeAsync();
}

TEST_F(MeetingSessionTest, ARecorderThatCannotStartUndoesStreaming) {
  HeadlessAudioCapture::Options mic;
  mic.permission = MicrophonePermission::kDenied;
  capture_ = std::make_shared<HeadlessAudioCapture>(mic);
  auto session = Session(Mode::kStreaming, Settings1s());
  EXPECT_THROW(session->StartAsync(), InvalidOperation);
  EXPECT_FALSE(session->StreamingActive());
  ASSERT_TRUE(stt_.WaitForEnded(1));
  session->DisposeAsync();
}

}  // namespace
}  // namespace engram::testing
