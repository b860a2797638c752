/*
 * Feeds chunks of audio to ApiStreamingSpeechToText while a scripted fake server answers, and
 * checks the sentences, partial texts and errors that come back as events. A test attaches a
 * StreamEvents recorder, calls StartAsync, pushes chunks and calls StopAsync, which sends the
 * finish and waits a limited time for the last results. Failures before the start completes are
 * thrown to the caller, while later ones arrive as error events. Events can arrive while the test
 * is still pushing, so tests wait on the recorder or the server before they check anything that
 * depends on timing.
 */
#include "meeting/api_streaming_speech_to_text.h"

#include <thread>

#include "stt_fixture.h"
#include "util/error.h"
#include "util/websocket_client.h"

namespace engram::testing {
namespace {

// No task id is set, and the stream takes such results as belonging to its own task.
std::string Result(const Json& sentence) {
  Json m = Json::object();
  m["header"] = Json{{"event", "result-generated"}};
  m["payload"] = Json{{"output", Json{{"sentence", sentence}}}};
  return DumpJson(m);
}

class StreamingTranscription : public SttFixture {
 protected:
  // The recorder is attached before the stream is handed out, so no event can be missed. Streams
  // made here are locals of the test body and so are destroyed before the fixture's recorder,
  // which their handlers write to.
  std::unique_ptr<ApiStreamingSpeechToText> Stream(SpeechToTextOptions o = FastOptions()) {
    auto s = std::make_unique<ApiStreamingSpeechToText>(config_, "", o);
    events_.Attach(*s);
    return s;
  }
  StreamEvents events_;
};

TEST_F(StreamingTranscription, PartialsAndFinalsArriveInOrderAndEveryChunkPrecedesTheFinish) {
  auto o = FastOptions();
  o.sample_rate = 48000;
  auto s = Stream(o);
  // Audio pushed before the start or after the stop is dropped without an error, as are the null
  // and empty chunks below. That leaves the four that PushedCount reports.
  s->Push(Chunk("dropped before the start."));
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Hello there."));
  s->Push(nullptr);
  s->Push(Chunk(""));
  s->Push(Chunk(" How are"));
  // The first sentence arrives while the stream is still open, so delivery does not depend on the
  // stop.
  ASSERT_TRUE(events_.WaitSentences(1));
  s->Push(Chunk(" you."));
  s->Push(Chunk(" And the rest"));
  s->StopAsync(CancellationToken::None());
  s->Push(Chunk("after the stop."));

  EXPECT_EQ(events_.SentenceTexts(),
            (std::vector<std::string>{"Hello there.", "How are you.", "And the rest"}));
  {
    // Handlers can run on other threads, so the recorder's lists are read under its mutex.
    std::lock_guard lock(events_.mutex);
    for (std::size_t i = 0; i < events_.sentences.size(); ++i)
      EXPECT_EQ(events_.sentences[i].SegmentIndex, int(i));
    // Each final is followed by the open text that is left; partials grow between finals.
    std::vector<std::string> expected = {"", "How are", "", "And the rest", ""};
    EXPECT_EQ(events_.partials, expected);
  }
  EXPECT_EQ(events_.ErrorCount(), 0u);
  EXPECT_EQ(s->PushedCount(), 4);
  EXPECT_EQ(s->SentCount(), 4);

  ASSERT_TRUE(stt_.WaitForEnded(1));
  auto task = stt_.Tasks()[0];
  EXPECT_EQ(task.audio, "Hello there. How are you. And the rest");
  EXPECT_EQ(task.audio_messages, 4u);
  // The server had all the audio when finish-task came, so the stop drains the queue of chunks
  // before it sends that message.
  EXPECT_EQ(task.audio_bytes_at_finish, task.audio.size());
  EXPECT_TRUE(task.closed_by_client);
  Json run = ParsedJson(task.run_task);
  EXPECT_EQ(run["payload"]["parameters"]["format"], "pcm");
  EXPECT_EQ(run["payload"]["parameters"]["sample_rate"],
            48000);  // the rate the recording is made at
  EXPECT_EQ(run["payload"]["parameters"]["semantic_punctuation_enabled"], true);
  EXPECT_EQ(ParsedJson(task.finish_task)["header"]["task_id"], run["header"]["task_id"]);

  s->StopAsync(CancellationToken::None());  // a second stop returns at once
}

TEST_F(StreamingTranscription, OpenSentencesAreJoinedByIndexAndFinalsLeaveThem) {
  SttScript script;
  script.echo = false;
  // Each result replaces the open text of its own index, and the open texts are then joined in
  // index order with no separator, giving "one" and then "onetwo". The final for 1 leaves "two",
  // and the blank final for 2 clears that without delivering a sentence. Here a result without an
  // end flag counts as open, so "b" replaces "a" at index 0; the heartbeat changes nothing.
  script.results_on_finish = {
      Result(Json{{"sentence_id", 1}, {"text", "one"}, {"sentence_end", false}}),
      Result(Json{{"sentence_id", 2}, {"text", "two"}, {"sentence_end", false}}),
      Result(Json{{"sentence_id", 1}, {"text", "one"}, {"sentence_end", true}}),
      Result(Json{{"sentence_id", 2}, {"text", "  "}, {"sentence_end", true}}),  // blank final
      Result(Json{{"text", "a"}}),                                               // no index: 0
      Result(Json{{"text", "b"}}),
      Result(Json{{"sentence_id", 7}, {"text", "beat"}, {"heartbeat", true}}),
  };
  stt_.Enqueue(script);
  auto s = Stream();
  s->StartAsync("fr", CancellationToken::None());
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), std::vector<std::string>{"one"});
  std::lock_guard lock(events_.mutex);
  // SegmentIndex counts delivered sentences from 0 and is not the service's sentence_id, which is
  // 1 here.
  EXPECT_EQ(events_.sentences[0].SegmentIndex, 0);
  EXPECT_EQ(events_.partials, (std::vector<std::string>{"one", "onetwo", "two", "", "a", "b"}));
}

// A service that repeats its finals, sends them out of order, or both: each sentence is
// delivered once, in the order said, and a final still waiting is replaced by a later one.
TEST_F(StreamingTranscription, RepeatedAndReorderedFinalsGiveEachSentenceOnceInOrder) {
  const std::vector<std::string> said = {"One.", "Two.", "Three.", "Four.", "Five."};
  struct Case {
    const char* name;
    bool repeat, reorder;
  };
  for (const auto& c :
       {Case{"repeated", true, false}, Case{"reordered", false, true}, Case{"both", true, true}}) {
    SttScript script;
    script.repeat_finals = c.repeat;
    script.reorder_finals = c.reorder;
    stt_.Enqueue(script);
    // The recorder is declared before the stream so that it is destroyed after it and outlives any
    // event still being raised.
    StreamEvents events;
    ApiStreamingSpeechToText s(config_, "", FastOptions());
    events.Attach(s);
    s.StartAsync("", CancellationToken::None());
    // Every chunk but the first begins with a space, so the joined audio reads as separate
    // sentences.
    for (std::size_t i = 0; i < said.size(); ++i) s.Push(Chunk((i ? " " : "") + said[i]));
    s.StopAsync(CancellationToken::None());
    EXPECT_EQ(events.SentenceTexts(), said) << c.name;
    std::lock_guard lock(events.mutex);
    for (std::size_t i = 0; i < events.sentences.size(); ++i)
      EXPECT_EQ(events.sentences[i].SegmentIndex, int(i)) << c.name;
  }

  SttScript script;
  script.echo = false;
  // Sentence 2 is held back until 1 has been delivered, and while it waits its text can still be
  // replaced. Once "One." is out, "One again." comes too late and is dropped.
  script.results_on_finish = {
      Result(Json{{"sentence_id", 2}, {"text", "two"}, {"sentence_end", true}}),
      Result(Json{{"sentence_id", 2}, {"text", "Two, corrected."}, {"sentence_end", true}}),
      Result(Json{{"sentence_id", 1}, {"text", "One."}, {"sentence_end", true}}),
      Result(Json{{"sentence_id", 1}, {"text", "One again."}, {"sentence_end", true}}),
  };
  stt_.Enqueue(script);
  auto s = Stream();
  s->StartAsync("", CancellationToken::None());
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), (std::vector<std::string>{"One.", "Two, corrected."}));
}

TEST_F(StreamingTranscription, SentencesCarryWhereTheirAudioEnds) {
  // At 500 Hz a millisecond is one byte; ends are rounded up to whole samples and never lie
  // beyond what was pushed.
  SttScript script;
  script.echo = false;
  // With ten bytes pushed, the ends work out as follows: 4 ms is byte 4; the null end falls back
  // to the last word's 7 ms, rounded up to byte 8; the sentence without times stays at 8; and
  // 999999 is cut to 10.
  script.results_on_finish = {
      Result(
          Json{{"sentence_id", 1}, {"text", "own end"}, {"sentence_end", true}, {"end_time", 4}}),
      Result(Json{{"sentence_id", 2},
                  {"text", "last word's end"},
                  {"sentence_end", true},
                  {"end_time", nullptr},
                  {"words", Json::array({Json{{"end_time", 3}}, Json{{"end_time", 7}}})}}),
      Result(Json{{"sentence_id", 3}, {"text", "no times"}, {"sentence_end", true}}),
      Result(Json{
          {"sentence_id", 4}, {"text", "beyond"}, {"sentence_end", true}, {"end_time", 999999}}),
  };
  stt_.Enqueue(script);
  auto s = Stream();
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("0123456789"));
  // All ten bytes have reached the server, yet TranscribedBytes is still 0: it follows the
  // finished sentences, not the audio sent.
  ASSERT_TRUE(stt_.WaitForAudio(10));
  EXPECT_EQ(s->TranscribedBytes(), 0);
  s->StopAsync(CancellationToken::None());
  std::lock_guard lock(events_.mutex);
  ASSERT_EQ(events_.sentences.size(), 4u);
  std::vector<std::int64_t> ends;
  for (const auto& sentence : events_.sentences) ends.push_back(sentence.AudioEnd);
  EXPECT_EQ(ends, (std::vector<std::int64_t>{4, 8, 8, 10}));  // no time: where the last ended
  EXPECT_EQ(s->TranscribedBytes(), 10);                       // the task finished: all of it
}

// A sentence the service gives no time for ends somewhere in the audio sent when it came: its
// position never passes the sentence still open after it, whose audio would then count as
// transcribed.
TEST_F(StreamingTranscription, ASentenceWithoutTimesNeverCoversTheSentenceOpenAfterIt) {
  SttScript untimed;
  untimed.timing = false;
  stt_.Enqueue(untimed);
  auto s = Stream();
  s->StartAsync("", CancellationToken::None());
  const std::string first = "First one. ";
  // One chunk holds the whole first sentence and the start of the second. Taking everything sent
  // as the first one's end would give 21 bytes and cover "Second sen"; the end must stay within
  // the first 11.
  s->Push(Chunk(first + "Second sen"));
  ASSERT_TRUE(events_.WaitSentences(1));
  {
    std::unique_lock lock(events_.mutex);
    // Waits until the second sentence is known to be open, so that the positions are checked while
    // part of the audio is still not transcribed. The time limit turns a missing event into a
    // failure instead of a hang.
    ASSERT_TRUE(events_.changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return !events_.partials.empty() && events_.partials.back() == "Second sen";
    }));
    EXPECT_LE(events_.sentences[0].AudioEnd, static_cast<std::int64_t>(first.size()));
  }
  EXPECT_LE(s->TranscribedBytes(), static_cast<std::int64_t>(first.size()));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), (std::vector<std::string>{"First one.", "Second sen"}));
  EXPECT_EQ(s->TranscribedBytes(), 21);  // the task finished: all of it
}

TEST_F(StreamingTranscription, StopWaitsForTheLastResultsButNotForever) {
  // The service answers finish-task late: the stop still delivers the last sentence.
  SttScript late;
  late.finish_delay = std::chrono::milliseconds(200);
  stt_.Enqueue(late);
  auto s = Stream();
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("The end of the meeting"));
  s->StopAsync(CancellationToken::None());
  EXPECT_EQ(events_.SentenceTexts(), std::vector<std::string>{"The end of the meeting"});

  // A service that never finishes: the stop gives up after its wait and closes.
  SttScript silent;
  silent.silent_on_finish = true;
  stt_.Enqueue(silent);
  auto o = FastOptions();
  // Bounds the wait for task-finished. Running out of it is only logged: the stop returns normally
  // and no error event is raised.
  o.finish_timeout = std::chrono::milliseconds(200);
  auto s2 = Stream(o);
  s2->StartAsync("", CancellationToken::None());
  s2->StopAsync(CancellationToken::None());
  EXPECT_NE(Log().find("no task-finished"), std::string::npos);
  EXPECT_TRUE(stt_.WaitForEnded(2));
  EXPECT_EQ(events_.ErrorCount(), 0u);
}

TEST_F(StreamingTranscription, FailuresOfTheRunningTaskArriveOnceThroughError) {
  struct Case {
    const char* name;
    SttScript script;
    const char* expected;
  };
  SttScript dropped;
  dropped.drop_after_audio_bytes = 5;
  SttScript failed;
  failed.echo = false;
  failed.fail_on_finish_code = "InternalError";
  failed.fail_on_finish_message = "boom";
  std::vector<Case> cases = {{"dropped", dropped, ""},
                             {"task failed", failed, "InternalError: boom"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEvents events;
    stt_.Enqueue(c.script);
    ApiStreamingSpeechToText s(config_, "", FastOptions());
    events.Attach(s);
    s.StartAsync("", CancellationToken::None());
    if (std::string(c.name) == "dropped") {
      s.Push(Chunk("Hello world"));
      // The second push must come after the failure has been reported, to show that a broken
      // stream still accepts calls without throwing.
      ASSERT_TRUE(events.WaitErrors(1));
      s.Push(Chunk("more audio"));
    } else {
      s.Push(Chunk("Hello world"));
      // The scripted failure is the server's answer to finish-task, so it takes a stop to bring it
      // out. The stop after the branches is then a second one for this case.
      s.StopAsync(CancellationToken::None());
    }
    s.StopAsync(CancellationToken::None());
    ASSERT_GE(events.ErrorCount(), 1u);
    EXPECT_LE(events.ErrorCount(), 2u);  // at most one per direction
    EXPECT_NE(events.errors[0].find(c.expected), std::string::npos) << events.errors[0];
  }
}

TEST_F(StreamingTranscription, StartFailuresAreThrown) {
  SttScript refused;
  refused.refuse_status = 403;
  SttScript failed;
  failed.fail_start_code = "InvalidApiKey";
  failed.fail_start_message = "bad key";
  SttScript dropped;
  dropped.drop_on_run_task = true;
  SttScript never;
  never.never_start = true;
  auto o = FastOptions();
  o.start_timeout = std::chrono::milliseconds(300);
  // All four raise HttpError, even the 403 and InvalidApiKey, because a stream does not sort start
  // failures into final and passing ones. After a failed start, pushing and stopping must still
  // return quietly.
  for (const auto& script : {refused, failed, dropped, never}) {
    stt_.Enqueue(script);
    ApiStreamingSpeechToText s(config_, "", o);
    EXPECT_THROW(s.StartAsync("", CancellationToken::None()), HttpError);
    s.Push(Chunk("ignored"));
    s.StopAsync(CancellationToken::None());
  }
  // Nothing reachable at all.
  ApiStreamingSpeechToText nowhere(ConfigFor("http://127.0.0.1:1"), "", o);
  EXPECT_THROW(nowhere.StartAsync("", CancellationToken::None()), HttpError);

  // Cleared last, because the starts above need a token to get as far as the connection. A missing
  // token is reported as InvalidOperation, not as a failure of the service.
  AuthService::SetSyncToken(std::nullopt);
  ApiStreamingSpeechToText no_token(config_, "", o);
  EXPECT_THROW(no_token.StartAsync("", CancellationToken::None()), InvalidOperation);
}

TEST_F(StreamingTranscription, CancellingTheStartTokenEndsEveryPhaseQuietly) {
  // Waiting for task-started.
  {
    SttScript never;
    never.never_start = true;
    stt_.Enqueue(never);
    CancellationSource cancel;
    std::thread canceller([&] {
      stt_.WaitForTasks(1);
      cancel.Cancel();
    });
    ApiStreamingSpeechToText s(config_, "", FastOptions());
    EXPECT_THROW(s.StartAsync("", cancel.Token()), OperationCancelled);
    canceller.join();
  }
  // Streaming: the loops end, no error is raised, and a later stop returns.
  {
    CancellationSource cancel;
    auto s = Stream();
    // The token stays in force after StartAsync has returned, so cancelling it later also ends the
    // running stream.
    s->StartAsync("", cancel.Token());
    s->Push(Chunk("Some words"));
    ASSERT_TRUE(stt_.WaitForAudio(10));
    cancel.Cancel();
    // The count covers the whole test: the task cancelled in the block above is the first to end
    // and this one is the second.
    ASSERT_TRUE(stt_.WaitForEnded(2));
    s->StopAsync(CancellationToken::None());
    EXPECT_EQ(events_.ErrorCount(), 0u);
  }
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

// A handler that stops (or drops) the stream from inside its own event must not hang it.
TEST_F(StreamingTranscription, AStopFromInsideAnEventReturns) {
  // The stream is handed over by unique_ptr, so the helper owns it and controls when it is
  // destroyed.
  ExpectAStopFromInsideAnEventReturns(
      std::make_unique<ApiStreamingSpeechToText>(config_, "", FastOptions()));
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

TEST_F(StreamingTranscription, AServiceSilentForTooLongIsAFailure) {
  SttScript mute;
  mute.echo = false;
  stt_.Enqueue(mute);
  auto o = FastOptions();
  // Limits how long the service may stay silent while the stream is running. StartAsync has
  // already returned by then, so the timeout can only be reported as an event, unlike the start
  // timeout, which is thrown.
  o.result_timeout = std::chrono::milliseconds(200);
  auto s = Stream(o);
  s->StartAsync("", CancellationToken::None());
  s->Push(Chunk("Nobody answers"));
  ASSERT_TRUE(events_.WaitErrors(1));
  s->StopAsync(CancellationToken::None());
  EXPECT_NE(events_.errors[0].find("timed out"), std::string::npos) << events_.errors[0];
}

}  // namespace
}  // namespace engram::testing
