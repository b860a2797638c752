#include "meeting/rotating_streaming_speech_to_text.h"

#include <thread>

#include "stt_fixture.h"
#include "util/error.h"

namespace engram::testing {
namespace {

using Rotating = RotatingStreamingSpeechToText;
using namespace std::chrono_literals;

TEST(RotatingOverlap, TrimsTheRepeatedEndOfWhatWasDelivered) {
  struct Case {
    const char* previous;
    const char* next;
    const char* expected;
  } cases[] = {
      {"ABCDEFG", "EFGHIJ", "HIJ"},
      {"", "anything", "anything"},
      {"tail", "", ""},
      {"no overlap here.", ", fresh start", ", fresh start"},  // leading trim-set kept when nothing repeats
      {"went home.", "home. And then", ". And then"},          // the end's trim-set chars are ignored
      {"1234567", "1234567 more", "1234567 more"},             // a repeat longer than 6 stays
      {"xx123456", "123456", ""},                              // the last 6 characters again
      {"我们开会了。", "开会了。接下来", "。接下来"},                // characters, not bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(Rotating::TrimOverlap(c.previous, c.next), c.expected) << c.previous << " | " << c.next;
}

class RotatingTranscription : public SttFixture {
 protected:
  std::unique_ptr<Rotating> Stream(std::chrono::milliseconds interval, SpeechToTextOptions o = FastOptions()) {
    auto s = std::make_unique<Rotating>(config_, "", interval, o);
    events_.Attach(*s);
    return s;
  }
  StreamEvents events_;
};

TEST_F(RotatingTranscription, EachIntervalStartsAFreshTaskAndNoSentenceIsLostOrRepeated) {
  auto o = FastOptions();
  o.sample_rate = 22050;
  auto s = Stream(100ms, o);
  s->StartAsync("", CancellationToken::None());
  std::size_t audio = 0;
  const std::vector<std::string> said = {"Sentence zero.", " Sentence one.", " ABCDEFG.", " EFG.", " Sentence four."};
  for (std::size_t i = 0; i < said.size(); ++i) {
    std::size_t tasks = stt_.TaskCount();
    s->Push(Chunk(said[i]));
    audio += said[i].size();
    ASSERT_TRUE(stt_.WaitForAudio(audio));
    ASSERT_TRUE(stt_.WaitForTasks(tasks + 1));  // a rotation in between
  }
  s->StopAsync(CancellationToken::None());
  // " EFG." repeats the end of what was delivered and is dropped; the rest arrive once, in order.
  EXPECT_EQ(events_.SentenceTexts(),
            (std::vector<std::string>{"Sentence zero", "Sentence one", "ABCDEFG", "Sentence four"}));
  EXPECT_EQ(events_.ErrorCount(), 0u);
  for (const auto& t : stt_.Tasks())
    EXPECT_EQ(ParsedJson(t.run_task)["payload"]["parameters"]["sample_rate"], 22050);
  ASSERT_TRUE(stt_.WaitForEnded(stt_.TaskCount()));
  for (const auto& t : stt_.Tasks()) EXPECT_FALSE(t.finish_task.empty());
}

TEST_F(RotatingTranscription, ADroppedConnectionIsReplacedAndItsUnconfirmedAudioSentAgain) {
  SttScript first;
  first.drop_after_audio_bytes = std::string("First sentence.").size() + 1;  // on the second chunk
  stt_.Enqueue(first);
  auto s = Stream(1h);
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("First sentence."));
  ASSERT_TRUE(events_.WaitSentences(1));
  s->Push(Chunk(" Second half"));
  ASSERT_TRUE(stt_.WaitForTasks(2));
  s->Push(Chunk(" goes on."));
  ASSERT_TRUE(events_.WaitSentences(2));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), (std::vector<std::string>{"First sentence", "Second half goes on"}));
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
  auto s = Stream(50ms);
  s->StartAsync("", CancellationToken::None());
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

TEST_F(RotatingTranscription, AStopDuringARotationsConnectIsANormalStopThatKeepsTheLastWords) {
  SttScript slow;
  slow.start_delay = 300ms;
  stt_.Enqueue(SttScript{});
  stt_.Enqueue(slow);
  auto s = Stream(50ms);
  s->StartAsync("", CancellationToken::None());
  ASSERT_TRUE(stt_.WaitForTasks(2));  // the rotation is connecting: audio waits in the buffer
  s->Push(Chunk("Last words."));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), std::vector<std::string>{"Last words"});
  EXPECT_EQ(events_.ErrorCount(), 0u);
}

TEST_F(RotatingTranscription, AStopCutShortDuringAConnectIsNotAnError) {
  SttScript never;
  never.never_start = true;
  stt_.Enqueue(SttScript{});
  stt_.Enqueue(never);
  auto s = Stream(50ms);
  s->StartAsync("", CancellationToken::None());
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
  auto s = Stream(1h);
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Said to the first task"));
  ASSERT_TRUE(stt_.WaitForAudio(22));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), std::vector<std::string>{"Said to the first task"});

  StreamEvents more;
  Rotating r(config_, "", 50ms, FastOptions());
  more.Attach(r);
  r.StartAsync("", CancellationToken::None());
  r.Push(Chunk("Old task words"));
  ASSERT_TRUE(stt_.WaitForTasks(3));  // rotated: the old task is finishing slowly
  r.Push(Chunk("New task words"));
  r.StopAsync(CancellationToken::None());
  auto texts = more.SentenceTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"New task words", "Old task words"}));
}

TEST_F(RotatingTranscription, AFirstStartThatFailsIsThrownAndACancelledOneToo) {
  SttScript refused;
  refused.refuse_status = 401;
  stt_.Enqueue(refused);
  Rotating failing(config_, "", 50ms, FastOptions());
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
  Rotating cancelled(config_, "", 50ms, FastOptions());
  EXPECT_THROW(cancelled.StartAsync("", cancel.Token()), OperationCancelled);
  canceller.join();
  cancelled.StopAsync(CancellationToken::None());
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

TEST_F(RotatingTranscription, AStopFromInsideAnEventReturns) {
  auto s = std::make_unique<Rotating>(config_, "", 1h, FastOptions());
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  s->SentenceFinalized.Add([&](const TranscriptSegment&) {
    s->StopAsync(CancellationToken::None());
    std::lock_guard lock(m);
    stopped = true;
    cv.notify_all();
  });
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Stop right here."));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; }));
  lock.unlock();
  s.reset();
  EXPECT_TRUE(stt_.WaitForEnded(1));
}

}  // namespace
}  // namespace engram::testing
