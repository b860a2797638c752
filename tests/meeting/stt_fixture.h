/*
 * Gives each test a temporary data directory, a scripted service and a config leading to it, so
 * that text sent as audio bytes comes back as sentences. SetUp clears the process-wide app and
 * account state before filling it, and TearDown clears it again. Streaming tests attach a
 * StreamEvents before the start, push chunks and then wait for counts of events, while whole-file
 * tests wrap their text as a WAV. Handlers and waiting tests share one mutex, since events can
 * come from other threads.
 */
#pragma once
// The speech-to-text clients against the stand-in service: proxy mode with a session token
// points them at ws://127.0.0.1:PORT/asr/ws, with short time budgets so that failures end in
// milliseconds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "doubles/fake_stt_server.h"
#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace engram::testing {

inline constexpr const char* kSessionToken = "session-token-for-stt";

// The bytes of the text are the audio. Zero bytes inside it are kept, which is how tests write a
// pause.
inline PcmChunk Chunk(const std::string& text) { return std::make_shared<const std::string>(text); }

class SttFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    App::ResetForTesting();
    App::SetDataDir(dir_.str());
    SetLogPath((dir_.path() / "engram.log").string());
    AuthService::ResetForTesting();
    // Set after the reset, so that no token of an earlier test remains.
    AuthService::SetSyncToken(kSessionToken);
    config_ = ConfigFor(stt_.HttpBase());
  }
  void TearDown() override {
    AuthService::ResetForTesting();
    App::ResetForTesting();
  }

  static std::shared_ptr<AppConfig> ConfigFor(const std::string& proxy_base) {
    Settings s;
    s.AiUseProxy = true;
    s.AiProxyBaseUrl = proxy_base;
    return std::make_shared<AppConfig>(s);
  }

  static SpeechToTextOptions FastOptions() {
    SpeechToTextOptions o;
    // One byte per millisecond: the stand-in's sentence times fall exactly on its bytes.
    o.sample_rate = 500;
    // These limits are ceilings that a passing test need not use up; the retry waits below are the
    // ones kept tiny.
    o.connect_timeout = std::chrono::seconds(10);
    o.start_timeout = std::chrono::seconds(10);
    o.result_timeout = std::chrono::seconds(10);
    o.finish_timeout = std::chrono::seconds(10);
    o.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                     std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    return o;
  }

  std::string Log() const {
    auto text = ReadFileBytes(dir_.path() / "engram.log");
    return text ? *text : "";
  }

  // Stops the stream from inside its own sentence event, which must return; then releases it.
  void ExpectAStopFromInsideAnEventReturns(std::unique_ptr<IStreamingSpeechToText> s) {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    s->SentenceFinalized.Add([&](const TranscriptSegment&) {
      // The flag is set only once the stop has returned, so a stop that blocks here shows up as a
      // time-out of the wait below.
      s->StopAsync(CancellationToken::None());
      std::lock_guard lock(m);
      stopped = true;
      cv.notify_all();
    });
    s->StartAsync("", CancellationToken::None());
    s->Push(Chunk("Stop right here."));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; }));
    // A handler still running may need m, so the stream is not released with the lock held. The
    // release comes before m and cv go out of scope, because the handler refers to both.
    lock.unlock();
    s.reset();
    EXPECT_TRUE(stt_.WaitForEnded(1));
  }

  // Declared first and so destroyed last, after the service and the config.
  TempDir dir_;
  FakeSttServer stt_;
  std::shared_ptr<AppConfig> config_;
};

// Collects what a streaming client raises, from whatever thread.
struct StreamEvents {
  // Guards the three vectors. The methods below lock it themselves, so a caller must not hold it
  // when calling them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> partials;
  std::vector<TranscriptSegment> sentences;
  std::vector<std::string> errors;

  // The handlers keep this object's address, so it must stay in place and outlive the stream's
  // events; declaring it before the stream does that.
  template <typename Stream>
  void Attach(Stream& s) {
    s.PartialText.Add([this](const std::string& t) {
      std::lock_guard lock(mutex);
      partials.push_back(t);
      changed.notify_all();
    });
    s.SentenceFinalized.Add([this](const TranscriptSegment& seg) {
      std::lock_guard lock(mutex);
      sentences.push_back(seg);
      changed.notify_all();
    });
    s.Error.Add([this](const std::exception_ptr& e) {
      std::string what = MessageOf(e, "unknown");
      std::lock_guard lock(mutex);
      errors.push_back(what);
      changed.notify_all();
    });
  }
  std::vector<std::string> SentenceTexts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sentences) out.push_back(s.Text);
    return out;
  }
  // Takes no lock of its own, since SentenceTexts does and the mutex is not recursive.
  std::string Joined() {
    std::string out;
    for (const auto& t : SentenceTexts()) out += (out.empty() ? "" : " ") + t;
    return out;
  }
  // Counts all sentences since Attach, not just new ones: with two already there, waiting for 2
  // returns at once. False means the time ran out.
  bool WaitSentences(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return sentences.size() >= n; });
  }
  bool WaitErrors(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return errors.size() >= n; });
  }
  std::size_t ErrorCount() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

// A WAV file whose samples are the bytes of text, padded with spaces to at least min_bytes.
inline std::string WavOf(std::string text, int sample_rate = 16000, std::size_t min_bytes = 4000) {
  if (text.size() < min_bytes) text.append(min_bytes - text.size(), ' ');
  // Samples are 16 bits wide, so an odd length gets one more space.
  if (text.size() % 2) text += ' ';
  auto u32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [](std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  std::string w = "RIFF";
  // The size leaves out the first 8 of the 44 header bytes: 4000 bytes of data give 4036.
  u32(w, static_cast<std::uint32_t>(text.size() + 36));
  w += "WAVEfmt ";
  u32(w, 16);
  u16(w, 1);
  u16(w, 1);
  u32(w, static_cast<std::uint32_t>(sample_rate));
  // Bytes per second for one channel of 2-byte samples: 16000 Hz gives 32000.
  u32(w, static_cast<std::uint32_t>(sample_rate * 2));
  u16(w, 2);
  u16(w, 16);
  w += "data";
  u32(w, static_cast<std::uint32_t>(text.size()));
  return w + text;
}

// Pairs of sentences whose second starts with what the first ends with, or repeats it: both
// must be kept whole.
struct SentencePair {
  const char* name;
  std::string first, second;
};
// Code that removed repeats by comparing texts would fail here: after "Sales hit 500." it would
// cut "500 more are due." down to "more are due."
inline std::vector<SentencePair> OverlappingSentencePairs() {
  return {
      {"a number repeated", "Sales hit 500.", "500 more are due."},
      {"a one-letter overlap", "It was a plan.", "now we go."},
      {"a sentence said twice", "Thank you all.", "Thank you all."},
      {"the end of the one before", "We agree on the budget.", "the budget."},
  };
}

// Text that does not parse gives a default Json, so callers need not check an optional.
inline Json ParsedJson(const std::string& text) { return TryParseJson(text).value_or(Json()); }

}  // namespace engram::testing
