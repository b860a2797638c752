#pragma once
// A whole meeting on real parts: the headless microphone playing a WAV file whose samples are
// text (the speech-to-text stand-in "hears" the text), paced by a manual clock; the stand-in
// service in proxy mode with a session token; the fake AI service for the summaries; a memory
// service over real SQLite files for the stored note.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "doubles/fake_ai_server.h"
#include "doubles/fake_stt_server.h"
#include "meeting/meeting_notes_session.h"
#include "meeting/stt_fixture.h"
#include "meeting/wav_fixtures.h"
#include "memory/memory_service.h"
#include "platform/audio_capture.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/error.h"
#include "util/files.h"
#include "util/log.h"

namespace engram::testing {

// The sentences a test meeting speaks, in order.
inline const std::vector<std::string> kSentences = {"Hello team.", "We ship on Friday.",
                                                    "Alice writes the notes."};

using namespace std::chrono_literals;

inline constexpr int kMeetingRate = 1000;            // 2000 bytes per second of audio
inline constexpr std::size_t kSentenceBytes = 2000;  // one second: one segment per sentence
inline constexpr const char* kMeetingUser = "meeting-user";
inline constexpr const char* kSummaryReply =
    "Topic: Launch plan\n## Summary\n- ship on Friday\n## todo\n- Alice writes notes";

// The PCM of sentences, each padded with spaces to one second.
inline std::string SpokenPcm(const std::vector<std::string>& sentences) {
  std::string pcm;
  for (const auto& s : sentences) {
    std::string piece = s;
    if (piece.size() < kSentenceBytes) piece.append(kSentenceBytes - piece.size(), ' ');
    pcm += piece;
  }
  return pcm;
}

// Collects a session's events, from whatever thread; `order` holds them as they came.
struct SessionEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string>
      order;  // "partial:<text>", "final:<text>", "summary:<n>", "error:<text>"
  std::vector<TranscriptSegment> finals;
  std::vector<MeetingSummary> summaries;
  std::vector<std::string> errors;

  void Attach(MeetingNotesSession& s) {
    s.LiveTranscriptUpdated.Add([this](const std::string& t) { Add("partial:" + t); });
    s.TranscriptUpdated.Add([this](const TranscriptSegment& seg) {
      std::lock_guard lock(mutex);
      finals.push_back(seg);
      order.push_back("final:" + seg.Text);
      changed.notify_all();
    });
    s.SummaryUpdated.Add([this](const MeetingSummary& m) {
      std::lock_guard lock(mutex);
      summaries.push_back(m);
      order.push_back("summary:" + std::to_string(m.ProcessedSegments));
      changed.notify_all();
    });
    s.Error.Add([this](const std::exception_ptr& e) {
      std::string what = MessageOf(e, "unknown");
      std::lock_guard lock(mutex);
      errors.push_back(what);
      order.push_back("error:" + what);
      changed.notify_all();
    });
  }
  void Add(std::string entry) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(entry));
    changed.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  bool WaitFinals(std::size_t n) {
    return Wait([n](SessionEvents& e) { return e.finals.size() >= n; });
  }
  std::vector<std::string> FinalTexts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& f : finals) out.push_back(f.Text);
    return out;
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mutex);
    return order;
  }
};

class MeetingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    App::ResetForTesting();
    Db::ResetForTesting();
    AuthService::ResetForTesting();
    App::SetDataDir(dir_.str());
    SetLogPath((dir_.path() / "engram.log").string());
    Db::Initialize(dir_.str());
    AuthService::SetSyncToken(kSessionToken);
    // The speech-to-text clients read the process's settings: proxy mode to the stand-in.
    Settings stt_settings;
    stt_settings.AiUseProxy = true;
    stt_settings.AiProxyBaseUrl = stt_.HttpBase();
    App::SetConfig(std::make_shared<AppConfig>(stt_settings));
    // The summaries and the note's vectors go to the fake AI service directly.
    Settings ai_settings;
    ai_settings.AiUseProxy = false;
    ai_settings.ApiKey = "sk-test";
    ai_settings.BaseUrl = ai_.BaseUrl();
    ai_settings.EmbeddingBaseUrl = ai_.BaseUrl();
    ai_config_ = std::make_shared<AppConfig>(ai_settings);
    ai_service_ = std::make_shared<AiService>(ai_config_);
    ai_.SetDefaultChat(FakeAiServer::Chat(kSummaryReply));
    MemoryServiceOptions memory_options;
    memory_options.ai = ai_service_;
    memory_options.current_user = [this] {
      std::lock_guard lock(user_mutex_);
      return user_;
    };
    memory_ = std::make_shared<MemoryService>(dir_.str(), ai_config_, memory_options);
    memory_->Repo().SetScopeUserId(std::string(kMeetingUser));
    memory_->Sync().SetScopeUserId(std::string(kMeetingUser));
    App::SetMemory(memory_);
  }
  void TearDown() override {
    if (memory_) {
      memory_->StopBackground();
      memory_->WaitForBackgroundWork(20s);
    }
    AuthService::ResetForTesting();
    App::ResetForTesting();
    Db::ResetForTesting();
  }

  // A paced headless microphone playing these sentences; nothing plays until the clock moves.
  std::shared_ptr<HeadlessAudioCapture> Microphone(const std::vector<std::string>& sentences) {
    HeadlessAudioCapture::Options mic;
    mic.fixture = WavFile(SpokenPcm(sentences), {.sample_rate = kMeetingRate});
    mic.clock = clock_;
    mic.tick = 5ms;
    capture_ = std::make_shared<HeadlessAudioCapture>(mic);
    return capture_;
  }
  // Plays `seconds` more of the microphone's audio.
  void Play(int seconds) { clock_->Advance(std::chrono::seconds(seconds)); }

  MeetingSettings Settings1s(int summarize_every = 2) const {
    MeetingSettings s;
    s.SampleRate = kMeetingRate;
    s.SegmentDurationSeconds = 1;
    s.SummarizeEverySegments = summarize_every;
    return s;
  }
  MeetingSessionOptions SessionOptions() const {
    MeetingSessionOptions o;
    o.retry_delay = 10ms;
    o.queue_wait = 20ms;
    o.recorder.capture = capture_;
    o.recorder.pump_interval = 5ms;
    o.speech.retry_waits = {1ms, 1ms, 1ms, 1ms};
    // Sentences are padded with spaces, which a level meter hears as speech: tasks hand over
    // at their longest length, a second of audio.
    o.rotation.min_task = 300ms;
    o.rotation.max_task = 1s;
    o.rotation.retry_wait = 50ms;
    return o;
  }

  // Polls a condition that no event announces (say, what the microphone has written).
  template <typename Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
    return testing::WaitUntil(pred, timeout);
  }

  std::string Log() const { return ReadFileBytes(dir_.path() / "engram.log").value_or(""); }

  // Signs another account in (or nobody), as far as the record store sees it.
  void SwitchAccount(std::optional<std::string> user) {
    {
      std::lock_guard lock(user_mutex_);
      user_ = user;
    }
    memory_->Repo().SetScopeUserId(user);
    memory_->Sync().SetScopeUserId(user);
  }
  // The meeting notes of an account.
  std::vector<Item> NotesOf(std::optional<std::string> user) const {
    ItemRepository repo;
    repo.SetScopeUserId(std::move(user));
    return repo.ListByOrigin(MemoryService::kMeetingOrigin, 10);
  }

  TempDir dir_;
  FakeSttServer stt_;
  FakeAiServer ai_;
  std::shared_ptr<AppConfig> ai_config_;
  std::shared_ptr<AiService> ai_service_;
  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<HeadlessAudioCapture> capture_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(NowUtc());
  std::mutex user_mutex_;
  std::optional<std::string> user_ = std::string(kMeetingUser);
};

}  // namespace engram::testing
