/*
 * Runs whole recordings through ApiSpeechToTextService against a scripted fake server and checks
 * the returned text, the messages sent and the way failures end. A test fills an SttScript, hands
 * it to the server before the call, then compares the result of TranscribeAsync with the tasks the
 * server recorded. TaskCount also counts refused connections, so it serves as the number of
 * attempts, and zero means the service was not contacted. The analysis test needs no server: it
 * feeds hand-built WAV bytes straight to Analyze. Failed calls leave a recording and a note in a
 * folder under the fixture's directory.
 */
#include "meeting/api_speech_to_text_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "stt_fixture.h"
#include "util/error.h"
#include "util/websocket_client.h"

namespace engram::testing {
namespace {

using Svc = ApiSpeechToTextService;
namespace fs = std::filesystem;

class SegmentTranscription : public SttFixture {
 protected:
  // Sends the failure files into the fixture's own folder, where DiagnosticPairs and the retention
  // test look for them.
  Svc Service(SpeechToTextOptions o = FastOptions()) {
    o.diagnostics_dir = (dir_.path() / "stt-failures").string();
    return Svc(config_, "", o);
  }
  std::size_t DiagnosticPairs() {
    std::size_t n = 0;
    std::error_code ec;
    // With an error code, a folder that does not exist gives an empty range instead of an
    // exception, so the count is then 0. Only the .wav half of each pair is counted.
    for (const auto& e : fs::directory_iterator(dir_.path() / "stt-failures", ec))
      n += e.path().extension() == ".wav" ? 1 : 0;
    return n;
  }
};

// The task id is a parameter so that a test can send results belonging to other tasks, which the
// service has to drop.
std::string Raw(const std::string& event, const std::string& task_id, const Json& sentence) {
  Json m = Json::object();
  m["header"] = Json{{"event", event}, {"task_id", task_id}};
  m["payload"] = Json{{"output", Json{{"sentence", sentence}}}};
  return DumpJson(m);
}

TEST_F(SegmentTranscription, SendsOneTaskAndGivesTheFinalSentencesOneALine) {
  auto svc = Service();
  std::string wav = WavOf("Hello there. How are you.", 24000, 8000);
  // The blank language counts as none given: the run-task checked below carries the default
  // language as its hint.
  EXPECT_EQ(svc.TranscribeAsync(wav, "  ", CancellationToken::None()),
            "Hello there.\nHow are you.");

  ASSERT_EQ(stt_.TaskCount(), 1u);
  auto task = stt_.Tasks()[0];
  EXPECT_EQ(task.target, "/asr/ws");
  EXPECT_EQ(task.Header("authorization"), std::string("Bearer ") + kSessionToken);
  EXPECT_EQ(task.Header("x-dashscope-datainspection"), "enable");
  EXPECT_EQ(task.audio, wav);  // the whole file, header included, as one message
  EXPECT_EQ(task.audio_messages, 1u);
  Json run = ParsedJson(task.run_task);
  Json finish = ParsedJson(task.finish_task);
  std::string task_id = run["header"]["task_id"];
  EXPECT_EQ(task_id.size(), 32u);
  EXPECT_EQ(run["header"]["action"], "run-task");
  EXPECT_EQ(run["header"]["streaming"], "duplex");
  EXPECT_EQ(run["payload"]["model"], Settings::kDefaultMeetingSttModel);
  EXPECT_EQ(run["payload"]["parameters"]["format"], "wav");
  // The real rate of the recording, read from the file.
  EXPECT_EQ(run["payload"]["parameters"]["sample_rate"], 24000);
  EXPECT_EQ(run["payload"]["parameters"]["language_hints"],
            Json::array({Settings::kDefaultMeetingLanguage}));
  EXPECT_EQ(run["payload"]["parameters"]["semantic_punctuation_enabled"], false);
  EXPECT_EQ(run["payload"]["input"], Json::object());
  EXPECT_EQ(finish["header"]["action"], "finish-task");
  EXPECT_EQ(finish["header"]["task_id"], task_id);
  // The server may note the close after TranscribeAsync has returned, so the test waits for the
  // task to end and then fetches it again; the copy taken above would not show the change.
  EXPECT_TRUE(stt_.WaitForEnded(1));
  EXPECT_TRUE(stt_.Tasks()[0].closed_by_client);
}

TEST_F(SegmentTranscription, KeepsFinalResultsInIndexOrderAndIgnoresTheRest) {
  SttScript script;
  script.echo = false;
  script.before_start = {
      Raw("result-generated", "earlier-task", Json{{"sentence_id", 9}, {"text", "stale"}})};
  // Task ids are unknown before the run-task; results without one count as this task's.
  script.results_on_finish = {
      Raw("result-generated", "",
          Json{{"sentence_id", 2}, {"text", "second."}, {"sentence_end", true}}),
      Raw("result-generated", "",
          Json{{"sentence_id", 1}, {"text", "first draft"}, {"sentence_end", true}}),
      Raw("result-generated", "",
          Json{{"sentence_id", 1}, {"text", "First. "}}),  // no end flag: final
      Raw("result-generated", "",
          Json{{"sentence_id", 3}, {"text", "partial"}, {"sentence_end", false}}),
      Raw("result-generated", "",
          Json{{"sentence_id", 4}, {"text", "skipped"}, {"heartbeat", true}}),
      Raw("result-generated", "another-task", Json{{"sentence_id", 5}, {"text", "foreign"}}),
      Raw("something-else", "", Json::object()),
  };
  script.frame_size = 7;  // every message split across frames
  stt_.Enqueue(script);
  auto svc = Service();
  EXPECT_EQ(svc.TranscribeAsync(WavOf("ignored"), "de", CancellationToken::None()),
            "First.\nsecond.");
  EXPECT_EQ(ParsedJson(stt_.Tasks()[0].run_task)["payload"]["parameters"]["language_hints"],
            Json::array({"de"}));
}

TEST_F(SegmentTranscription, ReassemblesAMessageLargerThan64KiB) {
  SttScript script;
  script.echo = false;
  std::string big(70'000, 'x');
  script.results_on_finish = {Raw("result-generated", "", Json{{"sentence_id", 1}, {"text", big}})};
  // At this size the 70,000 characters need at least 18 frames, and the text comes back whole only
  // if every one is joined before the JSON is parsed.
  script.frame_size = 4096;
  stt_.Enqueue(script);
  auto svc = Service();
  EXPECT_EQ(svc.TranscribeAsync(WavOf("x"), "", CancellationToken::None()), big);
}

TEST(SegmentAnalysis, WalksTheRiffChunks) {
  // 44-byte file with an empty data chunk.
  auto empty = WavOf("", 16000, 0);
  auto a = Svc::Analyze(empty);
  EXPECT_EQ(a.seconds, 0);
  EXPECT_EQ(a.peak, 0);

  // No format chunk: the rate stays 16000.
  std::string samples;
  for (int i = 0; i < 1600; ++i) {
    // The sample -32768 has the magnitude 32768, one more than a 16-bit signed value can hold, so
    // the peak has to be computed in a wider type.
    std::int16_t v = i % 2 ? -32768 : 1000;
    samples += static_cast<char>(v & 0xFF);
    samples += static_cast<char>((v >> 8) & 0xFF);
  }
  // The RIFF size is left at zero and the data chunk follows "WAVE" directly, so the samples start
  // at byte 20 instead of the usual 44. Finding them takes a real walk of the chunks, not fixed
  // offsets.
  std::string no_fmt = std::string("RIFF") + std::string(4, '\0') + "WAVE" + "data";
  std::uint32_t n = static_cast<std::uint32_t>(samples.size());
  for (int i = 0; i < 4; ++i) no_fmt += static_cast<char>((n >> (8 * i)) & 0xFF);
  no_fmt += samples;
  // The eight extra bytes lie past the 3200 that the data chunk declares. Counting them would give
  // 1604 samples instead of 1600, and the length would no longer be 0.1 s.
  a = Svc::Analyze(no_fmt + std::string(8, '\0'));
  EXPECT_EQ(a.sample_rate, 16000);
  EXPECT_EQ(a.peak, 32768);
  EXPECT_DOUBLE_EQ(a.seconds, 0.1);

  // A data chunk that claims more than is there: only what remains counts.
  std::string wav = WavOf("abcd", 8000, 0);
  // Bytes 40 to 43 hold the length of the data chunk, low byte first, so these two raise it from 4
  // to 65535. Only "abcd" is there: 4 bytes, or 2 samples at 8000 Hz.
  wav[40] = static_cast<char>(0xFF);
  wav[41] = static_cast<char>(0xFF);
  a = Svc::Analyze(wav);
  EXPECT_DOUBLE_EQ(a.seconds, 2.0 / 8000);
  EXPECT_EQ(a.sample_rate, 8000);
}

// A WAV of n samples all of the given value.
std::string Tone(int samples, std::int16_t value) {
  std::string pcm;
  for (int i = 0; i < samples; ++i) {
    pcm += static_cast<char>(value & 0xFF);
    pcm += static_cast<char>((value >> 8) & 0xFF);
  }
  return WavOf(pcm, 16000, 0);
}

// Only digital silence is held back: a quiet speaker, or a short word, is speech.
TEST_F(SegmentTranscription, OnlyDigitalSilenceNeverReachesTheService) {
  SttScript script;
  script.echo = false;
  stt_.SetDefault(script);
  auto svc = Service();
  // The limit lies between a peak of 8, in either direction, and 9. Length plays no part once
  // there is a header: 100 samples at 16000 Hz last 6.25 ms and are still sent.
  struct Case {
    std::string wav;
    bool sent;
  } cases[] = {
      {"RIFF", false},                                 // shorter than a header
      {Tone(1920, 8), false},                          // digital silence
      {Tone(1920, -8), false}, {Tone(1920, 9), true},  // a very quiet voice
      {Tone(1920, 118), true},                         // a quiet speaker, far from the microphone
      {Tone(100, 800), true},                          // a word of six milliseconds
  };
  // A running total, because the one server keeps counting over all cases; it ends at 3.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    svc.TranscribeAsync(c.wav, "", CancellationToken::None());
    expected += c.sent ? 1 : 0;
    EXPECT_EQ(stt_.TaskCount(), expected);
  }
}

TEST_F(SegmentTranscription, RefusesWithoutAiOrWithoutASessionToken) {
  Settings off;
  off.AiUseProxy = false;
  off.ApiKey = "";
  Svc no_ai(std::make_shared<AppConfig>(off), "");
  // Even an empty recording throws here, whereas audio too short for a header otherwise returns
  // quietly, so the settings are checked before the audio is looked at.
  EXPECT_THROW(no_ai.TranscribeAsync("", "", CancellationToken::None()), InvalidOperation);

  // The token is held statically by AuthService, not by the service object, so clearing it affects
  // every service in the process.
  AuthService::SetSyncToken(std::nullopt);
  auto svc = Service();
  EXPECT_THROW(svc.TranscribeAsync(WavOf("Hi."), "", CancellationToken::None()), InvalidOperation);
  EXPECT_EQ(stt_.TaskCount(), 0u);
}

TEST_F(SegmentTranscription, RetriesWhatMayPassAndStopsAtWhatCannot) {
  struct Case {
    const char* name;
    SttScript script;
    bool final;  // InvalidOperation after one attempt, else HttpError after five
  };
  auto refuse = [](int status) {
    SttScript s;
    s.refuse_status = status;
    s.refuse_body = R"({"error":"no"})";
    return s;
  };
  auto fail_finish = [](const char* code) {
    SttScript s;
    s.fail_on_finish_code = code;
    s.fail_on_finish_message = "it failed";
    return s;
  };
  SttScript fail_start;
  fail_start.fail_start_code = "InvalidApiKey";  // at the start every failure may pass
  SttScript drop;
  drop.drop_after_audio_bytes = 1;
  // The stage matters as well as the code: InvalidApiKey ends the call when it comes after the
  // audio, but is tried again when it comes at the start. Codes are compared without regard to
  // case, as "model.notfound" shows.
  std::vector<Case> cases = {
      {"401", refuse(401), true},
      {"403", refuse(403), true},
      {"503", refuse(503), false},
      {"final code", fail_finish("InvalidApiKey"), true},
      {"final code, other case", fail_finish("model.notfound"), true},
      {"other code", fail_finish("InternalError"), false},
      {"failed start", fail_start, false},
      {"dropped", drop, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, so the count of attempts starts at zero and no script carries
    // over from the case before.
    FakeSttServer stt;
    stt.SetDefault(c.script);
    auto svc = Svc(ConfigFor(stt.HttpBase()), "", FastOptions());
    if (c.final) {
      EXPECT_THROW(svc.TranscribeAsync(WavOf("Hi."), "", CancellationToken::None()),
                   InvalidOperation);
      EXPECT_EQ(stt.TaskCount(), 1u);
    } else {
      EXPECT_THROW(svc.TranscribeAsync(WavOf("Hi."), "", CancellationToken::None()), HttpError);
      EXPECT_EQ(stt.TaskCount(), 5u);
    }
  }
}

TEST_F(SegmentTranscription, AMessageWithoutAnEventFailsTheCallAtOnce) {
  const std::string no_event = R"({"header":{"task_id":""},"payload":{}})";
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "while waiting for the start" : "among the results");
    FakeSttServer stt;
    SttScript script;
    script.echo = false;
    (at_start ? script.before_start : script.results_on_finish) = {no_event};
    stt.SetDefault(script);
    auto svc = Svc(ConfigFor(stt.HttpBase()), "", FastOptions());
    try {
      svc.TranscribeAsync(WavOf("Hi."), "", CancellationToken::None());
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      ADD_FAILURE() << "retried as a transport failure: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("without an event"), std::string::npos) << e.what();
    }
    EXPECT_EQ(stt.TaskCount(), 1u);
  }
}

TEST_F(SegmentTranscription, ResultsAndTheStartHaveDeadlines) {
  auto o = FastOptions();
  o.start_timeout = std::chrono::milliseconds(300);
  o.result_timeout = std::chrono::milliseconds(300);
  // Without waits there are no further tries, so each case costs a single 300 ms deadline.
  o.retry_waits.clear();
  for (bool at_start : {true, false}) {
    SttScript script;
    script.never_start = at_start;
    script.silent_on_finish = !at_start;
    stt_.SetDefault(script);
    auto svc = Service(o);
    try {
      svc.TranscribeAsync(WavOf("Hi."), "", CancellationToken::None());
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_TRUE(e.TimedOut()) << e.what();
    }
  }
}

TEST_F(SegmentTranscription, CancellationEndsAWaitAndIsNotRetried) {
  SttScript script;
  script.never_start = true;
  stt_.SetDefault(script);
  auto svc = Service();
  CancellationSource cancel;
  std::thread canceller([&] {
    // Cancelling only once the server has the task makes sure that the call is already under way,
    // waiting for a start that never comes.
    stt_.WaitForTasks(1);
    cancel.Cancel();
  });
  // A non-fatal check, so the join below is still reached if it fails; destroying a thread that
  // has not been joined would end the process.
  EXPECT_THROW(svc.TranscribeAsync(WavOf("Hi."), "", cancel.Token()), OperationCancelled);
  canceller.join();
  EXPECT_EQ(stt_.TaskCount(), 1u);
}

TEST_F(SegmentTranscription, KeepsTheNewestTwentyFailuresPrivately) {
  SttScript script;
  script.refuse_status = 503;
  stt_.SetDefault(script);
  auto o = FastOptions();
  o.retry_waits.clear();
  auto svc = Service(o);
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(svc.TranscribeAsync(WavOf("Hi."), "", CancellationToken::None()), HttpError);
  fs::path folder = dir_.path() / "stt-failures";
  EXPECT_EQ(DiagnosticPairs(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    if (e.path().extension() == ".wav") {
      // The pair holds the recording exactly as it was passed in, and a note of the same name that
      // mentions the refused status.
      EXPECT_EQ(ReadFileBytes(e.path()).value_or(""), WavOf("Hi."));
      auto note = e.path();
      note.replace_extension(".txt");
      EXPECT_NE(ReadFileBytes(note).value_or("").find("503"), std::string::npos);
    }
  }

  // 25 pairs with distinct times: the 5 oldest go, with their notes.
  for (int i = 0; i < 25; ++i) {
    auto stem = folder / ("old-" + std::to_string(100 + i));
    WriteFileAtomic(stem.string() + ".wav", "x");
    WriteFileAtomic(stem.string() + ".txt", "x");
    // A higher number means a newer file: old-100 is dated 100 hours back and old-124 76 hours
    // back. Only the .wav gets that date, so the age of a pair is that of its recording, and the
    // note must go with it.
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(100 - i);
    fs::last_write_time(stem.string() + ".wav", t);
  }
  // Saving is also what trims the folder. This save makes 3 + 25 + 1 = 29 pairs, so the nine
  // oldest, old-100 to old-108, are removed to leave 20.
  svc.SaveFailureDiagnostics("new", 0, "text");
  EXPECT_EQ(DiagnosticPairs(), 20u);
  for (int i = 0; i < 25; ++i) {
    bool kept = i >= 9;  // 4 recent pairs and the newest 16 old ones
    EXPECT_EQ(fs::exists(folder / ("old-" + std::to_string(100 + i) + ".wav")), kept) << i;
    EXPECT_EQ(fs::exists(folder / ("old-" + std::to_string(100 + i) + ".txt")), kept) << i;
  }
}

}  // namespace
}  // namespace engram::testing
