#include "meeting/rotating_streaming_speech_to_text.h"

#include <fmt/format.h>

#include <thread>

#include "stt_fixture.h"
#include "support/wait_until.h"
#include "util/error.h"

namespace engram::testing {
namespace {

using Rotating = RotatingStreamingSpeechToText;
using namespace std::chrono_literals;

// At the fast options' 500 Hz a millisecond of audio is one byte: a task hands over at the
// first pause of 20 ms (20 zero bytes) once it took 10 bytes, and never at a cap.
RotationOptions AtPauses() {
  RotationOptions r;
  r.min_task = 10ms;
  r.max_task = 1h;
  r.pause = 20ms;
  r.retry_wait = 50ms;
  return r;
}
// No hand-over at all: one task unless it fails.
RotationOptions Never() {
  RotationOptions r = AtPauses();
  r.min_task = 1h;
  r.retry_wait = 1h;
  return r;
}
const std::string kPause(20, '\0');

class RotatingTranscription : public SttFixture {
 protected:
  std::unique_ptr<Rotating> Stream(RotationOptions rotation,
                                   SpeechToTextOptions o = FastOptions()) {
    auto s = std::make_unique<Rotating>(config_, "", rotation, o);
    events_.Attach(*s);
    return s;
  }
  // Says each piece to a task of its own: a pause follows each one, and the next task is
  // waited for.
  void SayAcrossRotations(Rotating& s, const std::vector<std::string>& pieces) {
    std::size_t audio = 0;
    for (const auto& piece : pieces) {
      std::size_t tasks = stt_.TaskCount();
      s.Push(Chunk(piece + kPause));
      audio += piece.size() + kPause.size();
      ASSERT_TRUE(stt_.WaitForAudio(audio));
      ASSERT_TRUE(stt_.WaitForTasks(tasks + 1));
    }
  }
  StreamEvents events_;
};

// Each sentence of a pair is kept whole, with its end mark, when a hand-over falls between them.
TEST_F(RotatingTranscription, SentencePairsArriveWholeAcrossARotation) {
  for (const auto& c : OverlappingSentencePairs()) {
    StreamEvents events;
    Rotating s(config_, "", AtPauses(), FastOptions());
    events.Attach(s);
    s.StartAsync("", CancellationToken::None());
    SayAcrossRotations(s, {c.first, " " + c.second});
    s.StopAsync(CancellationToken::None());
    EXPECT_EQ(events.SentenceTexts(), (std::vector<std::string>{c.first, c.second})) << c.name;
  }
}

// One task answers late (scaled: 150, 400 and 1200 ms stand for 1.5, 4 and 12 s, and the
// finish time-out for 10 s): the sentences still come once each, in the order they were said.
TEST_F(RotatingTranscription, ATaskAnsweringLateKeepsTheOrderSpoken) {
  for (auto delay : {150ms, 400ms, 1200ms}) {
    SttScript late;
    late.result_delay = delay;
    stt_.ClearQueue();
    stt_.Enqueue(SttScript{});
    stt_.Enqueue(late);  // the second task
    auto o = FastOptions();
    o.finish_timeout = 1s;
    StreamEvents events;
    Rotating s(config_, "", AtPauses(), o);
    events.Attach(s);
    s.StartAsync("", CancellationToken::None());
    std::vector<std::string> said, pieces;
    for (int i = 0; i < 8; ++i) {
      said.push_back("Sentence " + std::to_string(i) + ".");
      pieces.push_back((i ? " " : "") + said.back());
    }
    SayAcrossRotations(s, pieces);
    ASSERT_TRUE(events.WaitSentences(said.size())) << delay.count();
    s.StopAsync(CancellationToken::None());
    EXPECT_EQ(events.SentenceTexts(), said) << delay.count() << " ms late";
    EXPECT_EQ(events.ErrorCount(), 0u);
  }
}

// Results come behind the audio, and the connection drops while the next sentence is being
// said: only the audio after the confirmed sentence is sent again, all of it.
TEST_F(RotatingTranscription, ADropWhileResultsLagLosesNothingOfTheSentenceInFlight) {
  SttScript lagging;
  lagging.result_delay = 300ms;
  lagging.drop_after_audio_bytes = std::string("First sentences. Second half").size() + 1;
  stt_.Enqueue(lagging);
  auto s = Stream(Never());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("First sentences."));
  s->Push(Chunk(" Second half"));
  ASSERT_TRUE(events_.WaitSentences(1));  // its result came after the next audio
  s->Push(Chunk(" goes on."));            // the connection drops
  ASSERT_TRUE(events_.WaitSentences(2));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(),
            (std::vector<std::string>{"First sentences.", "Second half goes on."}));
  EXPECT_EQ(events_.ErrorCount(), 0u);
  ASSERT_EQ(stt_.TaskCount(), 2u);
  EXPECT_EQ(stt_.Tasks()[1].audio, " Second half goes on.");
}

// A replaced task drops when it is told to finish: the audio after its last sentence goes to a
// task of its own, whose sentence comes before those of the task that took over meanwhile.
TEST_F(RotatingTranscription, AFinishingTaskThatDropsHasItsLastAudioTranscribedInItsPlace) {
  SttScript dropping;
  dropping.drop_on_finish = true;
  stt_.Enqueue(dropping);
  auto s = Stream(Never());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("First one."));
  s->Push(Chunk(" And the rest"));
  ASSERT_TRUE(events_.WaitSentences(1));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), (std::vector<std::string>{"First one.", "And the rest"}));
  ASSERT_EQ(stt_.TaskCount(), 2u);
  EXPECT_EQ(stt_.Tasks()[1].audio, " And the rest");
  EXPECT_EQ(events_.ErrorCount(), 0u);
  EXPECT_EQ(s->TranscribedBytes(),
            static_cast<std::int64_t>(std::string("First one. And the rest").size()));

  // The same in the middle of a meeting: the task that took over has its sentence already.
  StreamEvents more;
  SttScript late_and_dropping = dropping;
  late_and_dropping.result_delay = 100ms;
  stt_.Enqueue(late_and_dropping);
  const std::size_t before = stt_.TaskCount();
  Rotating r(config_, "", AtPauses(), FastOptions());
  more.Attach(r);
  r.StartAsync("", CancellationToken::None());
  r.Push(Chunk("Before."));
  r.Push(Chunk(" Open at the pause" + kPause));
  ASSERT_TRUE(
      stt_.WaitForTasks(before + 2));  // handed over: the old task drops, a new one took over
  r.Push(Chunk(" After."));
  ASSERT_TRUE(more.WaitSentences(3));
  r.StopAsync(CancellationToken::None());
  EXPECT_EQ(more.SentenceTexts(),
            (std::vector<std::string>{"Before.", "Open at the pause", "After."}));
  EXPECT_EQ(more.ErrorCount(), 0u);
}

TEST_F(RotatingTranscription, AudioThatFailsEveryTaskIsReportedAfterTheLastAttempt) {
  SttScript failing;
  failing.fail_after_audio_bytes = 1;  // every task fails on its first audio
  stt_.SetDefault(failing);
  auto s = Stream(Never());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Never heard."));
  ASSERT_TRUE(events_.WaitErrors(1));
  EXPECT_NE(events_.errors[0].find("3 times"), std::string::npos) << events_.errors[0];
  EXPECT_EQ(stt_.TaskCount(), static_cast<std::size_t>(Rotating::kMaxAttempts));
  for (const auto& t : stt_.Tasks())
    EXPECT_EQ(t.audio, "Never heard.");  // the same audio each time
  s->StopAsync(CancellationToken::None());
  EXPECT_TRUE(events_.SentenceTexts().empty());
  EXPECT_EQ(s->TranscribedBytes(), 0);
}

TEST_F(RotatingTranscription, EachPauseStartsAFreshTaskAndNoSentenceIsLostOrRepeated) {
  auto o = FastOptions();
  o.sample_rate = 22050;
  auto rotation = AtPauses();
  rotation.min_task = rotation.pause = 0ms;  // at this rate: one task per piece, any pause
  auto s = Stream(rotation, o);
  s->StartAsync("", CancellationToken::None());
  SayAcrossRotations(*s,
                     {"Sentence zero.", " Sentence one.", " ABCDEFG.", " EFG.", " Sentence four."});
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(),
            (std::vector<std::string>{"Sentence zero.", "Sentence one.", "ABCDEFG.", "EFG.",
                                      "Sentence four."}));
  {
    std::lock_guard lock(events_.mutex);
    for (std::size_t i = 0; i < events_.sentences.size(); ++i)
      EXPECT_EQ(events_.sentences[i].SegmentIndex, int(i));
  }
  EXPECT_EQ(events_.ErrorCount(), 0u);
  for (const auto& t : stt_.Tasks())
    EXPECT_EQ(ParsedJson(t.run_task)["payload"]["parameters"]["sample_rate"], 22050);
  ASSERT_TRUE(stt_.WaitForEnded(stt_.TaskCount()));
  for (const auto& t : stt_.Tasks()) EXPECT_FALSE(t.finish_task.empty());
}

// A speaker who never ends a sentence: each task that reaches the longest length hands the
// whole open sentence to the next, which hears it whole and takes a longest length of new
// speech before it hands over in turn (the audio sent again does not count), so there is one
// hand-over per longest length, not one per word.
TEST_F(RotatingTranscription, AnEndlessSentenceHandsOverOncePerLongestLength) {
  RotationOptions rotation = AtPauses();  // no pause is ever said
  rotation.max_task = 40ms;               // ten words
  rotation.longest_resend = 1h;
  auto s = Stream(rotation);
  s->StartAsync("", CancellationToken::None());
  constexpr int kWords = 60;
  std::string said;
  for (int i = 0; i < kWords; ++i) {
    const std::string word = fmt::format("w{:02d} ", i);
    s->Push(Chunk(word));
    said += word;
    // The next word comes once the newest task heard this one (a hand-over is complete).
    ASSERT_TRUE(WaitUntil([&] {
      auto tasks = stt_.Tasks();
      return !tasks.empty() && tasks.back().audio.ends_with(word);
    })) << word;
  }
  s->Push(Chunk("end."));
  ASSERT_TRUE(events_.WaitSentences(1));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), (std::vector<std::string>{said + "end."}));
  EXPECT_LE(stt_.TaskCount(), static_cast<std::size_t>(kWords / 10 + 1));
  EXPECT_EQ(events_.ErrorCount(), 0u);
}

TEST_F(RotatingTranscription, ADroppedConnectionIsReplacedAndItsUnconfirmedAudioSentAgain) {
  SttScript first;
  first.drop_after_audio_bytes = std::string("First sentence.").size() + 1;  // on the second chunk
  stt_.Enqueue(first);
  auto s = Stream(Never());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("First sentence."));
  ASSERT_TRUE(events_.WaitSentences(1));
  s->Push(Chunk(" Second half"));
  ASSERT_TRUE(stt_.WaitForTasks(2));
  s->Push(Chunk(" goes on."));
  ASSERT_TRUE(events_.WaitSentences(2));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(),
            (std::vector<std::string>{"First sentence.", "Second half goes on."}));
  EXPECT_EQ(events_.ErrorCount(), 0u);
  EXPECT_EQ(stt_.Tasks()[1].audio, " Second half goes on.");
}

TEST_F(RotatingTranscription, AFailedRotationReportsAndBuffersTheFirstThousandChunks) {
  SttScript refused;
  refused.refuse_status = 503;
  SttScript slow;
  slow.start_delay = 2s;
  slow.echo = false;
  stt_.Enqueue(SttScript{});  // the first task
  stt_.Enqueue(refused);      // the first rotation fails
  stt_.Enqueue(slow);         // the second takes its time to start
  auto s = Stream(AtPauses());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Hello." + kPause));  // the hand-over at the pause cannot start a task
  ASSERT_TRUE(events_.WaitErrors(1));
  EXPECT_NE(events_.errors[0].find("503"), std::string::npos) << events_.errors[0];
  ASSERT_TRUE(stt_.WaitForTasks(3));  // the slow one is connecting
  std::string expected;
  for (int i = 0; i < 1200; ++i) {
    std::string chunk = "<" + std::to_string(i) + ">";
    if (i < 1000) expected += chunk;
    s->Push(Chunk(chunk));
  }
  EXPECT_LE(s->BufferedCount(), Rotating::kMaxBuffered);
  ASSERT_TRUE(stt_.WaitForAudio(expected.size()));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(stt_.Tasks()[2].audio, expected);
}

// The service goes down and is back by the stop: what was said while no task could start is
// heard by the stop's last task.
TEST_F(RotatingTranscription, AStopAfterAnOutageSendsTheAudioBufferedDuringIt) {
  auto s = Stream(Never());  // no try to start a task again before the stop
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Before."));
  ASSERT_TRUE(events_.WaitSentences(1));
  stt_.SetDown(true);
  ASSERT_TRUE(events_.WaitErrors(1));  // the dropped task's replacement could not start
  const std::string during = " During the outage.";
  s->Push(Chunk(during));
  EXPECT_EQ(s->BufferedCount(), 1u);
  stt_.SetDown(false);
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), (std::vector<std::string>{"Before.", "During the outage."}));
  EXPECT_EQ(s->TranscribedBytes(),
            static_cast<std::int64_t>(std::string("Before.").size() + during.size()));
}

TEST_F(RotatingTranscription, AStopDuringARotationsConnectIsANormalStopThatKeepsTheLastWords) {
  SttScript slow;
  slow.start_delay = 300ms;
  stt_.Enqueue(SttScript{});
  stt_.Enqueue(slow);
  auto s = Stream(AtPauses());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("First." + kPause));
  ASSERT_TRUE(stt_.WaitForTasks(2));  // the next task is connecting: audio waits in the buffer
  s->Push(Chunk("Last words."));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), (std::vector<std::string>{"First.", "Last words."}));
  EXPECT_EQ(events_.ErrorCount(), 0u);
}

TEST_F(RotatingTranscription, AStopCutShortDuringAConnectIsNotAnError) {
  SttScript never;
  never.never_start = true;
  stt_.Enqueue(SttScript{});
  stt_.Enqueue(never);
  auto s = Stream(AtPauses());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("First." + kPause));
  ASSERT_TRUE(stt_.WaitForTasks(2));
  CancellationSource cut;
  cut.Cancel();
  s->StopAsync(cut.Token());
  EXPECT_EQ(events_.ErrorCount(), 0u);
}

TEST_F(RotatingTranscription, StopLetsTasksStillFinishingDeliverTheirLastSentences) {
  // The first task answers its finish slowly while the rotation's new task already runs; the
  // current task answers slowly too.
  SttScript slow_finish;
  slow_finish.finish_delay = 300ms;
  stt_.Enqueue(slow_finish);
  stt_.Enqueue(slow_finish);
  auto s = Stream(Never());
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Said to the first task"));
  ASSERT_TRUE(stt_.WaitForAudio(22));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), std::vector<std::string>{"Said to the first task"});

  StreamEvents more;
  Rotating r(config_, "", AtPauses(), FastOptions());
  more.Attach(r);
  r.StartAsync("", CancellationToken::None());
  r.Push(Chunk("Old task words" + kPause));
  ASSERT_TRUE(stt_.WaitForTasks(3));  // handed over: the old task is finishing slowly
  r.Push(Chunk(" New task words"));
  r.StopAsync(CancellationToken::None());
  // The old task's sentence comes first although it answered last.
  EXPECT_EQ(more.SentenceTexts(), (std::vector<std::string>{"Old task words", "New task words"}));
}

TEST_F(RotatingTranscription, AFirstStartThatFailsIsThrownAndACancelledOneToo) {
  SttScript refused;
  refused.refuse_status = 401;
  stt_.Enqueue(refused);
  Rotating failing(config_, "", AtPauses(), FastOptions());
  EXPECT_THROW(failing.StartAsync("", CancellationToken::None()), HttpError);
  failing.Push(Chunk("nothing"));
  failing.StopAsync(CancellationToken::None());

  SttScript never;
  never.never_start = true;
  stt_.Enqueue(never);
  CancellationSource cancel;
  std::thread canceller([&] {
    stt_.WaitForTasks(2);
    cancel.Cancel();
  });
  Rotating cancelled(config_, "", AtPauses(), FastOptions());
  EXPECT_THROW(cancelled.StartAsync("", cancel.Token()), OperationCancelled);
  canceller.join();
  cancelled.StopAsync(CancellationToken::None());
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

TEST_F(RotatingTranscription, AStopFromInsideAnEventReturns) {
  ExpectAStopFromInsideAnEventReturns(
      std::make_unique<Rotating>(config_, "", Never(), FastOptions()));
}

}  // namespace
}  // namespace engram::testing
