#include "meeting/recording_host.h"

#include <cstdio>

#include "ai/ai_service.h"
#include "meeting/transcript_formatter.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "memory/public_item.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/item.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timers.h"

namespace engram {
namespace {

constexpr const char* kLog = "[Recording] ";
// Ends every log line; separates the finished transcript from the live text.
constexpr const char* kLineEnd = "\n";

std::string Elapsed(Ticks span) {
  long long total = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (total < 0) total = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                total % 60);
  return text;
}

}  // namespace

std::shared_ptr<RecordingHost> RecordingHost::Create(PostFn post, RecordingHostOptions options) {
  return std::shared_ptr<RecordingHost>(new RecordingHost(std::move(post), std::move(options)));
}

std::shared_ptr<RecordingHost> RecordingHost::Process() {
  static const std::shared_ptr<RecordingHost>* host =
      new std::shared_ptr<RecordingHost>(Create(nullptr));
  return *host;
}

RecordingHost::RecordingHost(PostFn post, RecordingHostOptions options)
    : post_(std::move(post)), options_(std::move(options)) {
  status_ = AiConfigured() ? kReadyStatus : kNotConfiguredStatus;
}

RecordingHost::~RecordingHost() = default;

std::shared_ptr<AppConfig> RecordingHost::Config() const {
  return options_.config ? options_.config : App::Config();
}

std::shared_ptr<MemoryService> RecordingHost::Memory() const {
  return options_.memory ? options_.memory : App::Memory();
}

bool RecordingHost::AiConfigured() const { return Config()->Snapshot()->AiEnabled(); }

bool RecordingHost::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

bool RecordingHost::HasSession() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

void RecordingHost::HandleCommand(const std::string& command) {
  if (command == kStartCommand) {
    Enqueue({Command::Kind::kStart, nullptr, std::nullopt});
  } else if (command == kStopCommand) {
    Enqueue({Command::Kind::kStop, nullptr, std::nullopt});
  } else {
    LogInfo(std::string(kLog) + "unknown command: " + command);
  }
}

// A start the previous account asked for and still waiting is not carried out for the next one.
void RecordingHost::AccountChanged(const std::optional<std::string>& user_id) {
  Enqueue({Command::Kind::kStopForAccount, nullptr, user_id}, true);
}

void RecordingHost::AccountDeleted(const std::optional<std::string>& user_id) {
  Enqueue({Command::Kind::kDropForAccount, nullptr, user_id}, true);
}

void RecordingHost::Enqueue(Command command, bool drop_waiting_starts) {
  {
    std::lock_guard lock(mutex_);
    if (drop_waiting_starts)
      std::erase_if(commands_, [](const Command& c) { return c.kind == Command::Kind::kStart; });
    commands_.push_back(std::move(command));
    if (runner_active_) return;
    runner_active_ = true;
  }
  Executor::Shared().Post([self = shared_from_this()] { self->RunCommands(); });
}

void RecordingHost::RunCommands() {
  for (;;) {
    Command command;
    {
      std::lock_guard lock(mutex_);
      if (commands_.empty()) {
        runner_active_ = false;
        idle_.notify_all();
        return;
      }
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    switch (command.kind) {
      case Command::Kind::kStart:
        StartAsync();
        break;
      case Command::Kind::kStop:
        StopAsync(command.budget ? command.budget->Token() : CancellationToken::None());
        break;
      case Command::Kind::kStopForAccount:
        StopForAccount(command.account);
        break;
      case Command::Kind::kDropForAccount:
        DropForAccount(command.account);
        break;
    }
  }
}

void RecordingHost::StopForAccount(const std::optional<std::string>& account) {
  {
    std::lock_guard lock(mutex_);
    if (!session_ || owner_ == account) return;
  }
  LogInfo(std::string(kLog) + "the account changed: stopping the recording");
  StopAsync();
  bool saved;
  {
    std::lock_guard lock(mutex_);
    saved = !saved_.empty();
  }
  ClearShownMeeting(saved ? kAccountChangedStatus : kAccountChangedNotSavedStatus);
}

void RecordingHost::DropForAccount(const std::optional<std::string>& account) {
  std::shared_ptr<MeetingNotesSession> session;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || busy_ || owner_ != account) return;
    session = std::move(session_);
    busy_ = true;
  }
  LogInfo(std::string(kLog) + "the account is deleted: dropping the recording");
  // A stop whose time is already up: no transcription waited for, no summary asked for.
  CancellationSource now;
  now.Cancel();
  try {
    session->StopAsync(now.Token());
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) + "dropping the recording: " + e.what());
  }
  Executor::Shared().Post([session] { session->DisposeAsync(); });
  SetIdleAndNotify();
  ClearShownMeeting(kAccountDeletedStatus);
}

void RecordingHost::ClearShownMeeting(const char* status) {
  {
    std::lock_guard lock(mutex_);
    transcript_.clear();
    live_text_.clear();
    summary_.clear();
    saved_.clear();
    error_.clear();
    segment_count_ = 0;
    started_at_.reset();
    status_ = status;
  }
  Push();
}

void RecordingHost::StartAsync() {
  {
    std::lock_guard lock(mutex_);
    if (busy_ || session_) return;
  }
  if (!AiConfigured()) {
    {
      std::lock_guard lock(mutex_);
      status_ = kNotConfiguredStatus;
      error_.clear();
    }
    Push();
    return;
  }
  // A recording that nothing can transcribe would only end in "no transcript to save".
  if (auto memory = Memory(); memory && !memory->Ai().SpeechToTextOffered()) {
    {
      std::lock_guard lock(mutex_);
      status_ = kNoSpeechStatus;
      error_ = kNoSpeechError;
    }
    Push();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (busy_ || session_) return;
    busy_ = true;
    error_.clear();
    saved_.clear();
    summary_.clear();
    segment_count_ = 0;
    transcript_.clear();
    live_text_.clear();
    push_pending_.store(0);
    status_ = kStartingStatus;
  }
  Push();

  std::shared_ptr<MeetingNotesSession> session;
  try {
    auto memory = Memory();
    if (!memory) throw std::runtime_error("the record store is not ready");
    // Read first: an account change while the start runs then stops this recording.
    auto owner = memory->CurrentOwnerId();
    MeetingSettings settings = MeetingSettings::From(Config());
    session = MeetingNotesSession::Create(settings, memory->AiPtr(), nullptr, options_.session);
    std::weak_ptr<RecordingHost> weak = weak_from_this();
    session->TranscriptUpdated.Add([weak](const TranscriptSegment& s) {
      if (auto self = weak.lock()) self->OnTranscript(s);
    });
    session->LiveTranscriptUpdated.Add([weak](const std::string& text) {
      if (auto self = weak.lock()) self->OnLiveTranscript(text);
    });
    session->SummaryUpdated.Add([weak](const MeetingSummary& s) {
      if (auto self = weak.lock()) self->OnSummary(s);
    });
    session->Error.Add([weak](const std::exception_ptr& e) {
      if (auto self = weak.lock()) self->OnError(e);
    });
    session->StartAsync(CancellationToken::None());
    std::string key = memory->NewMeetingKey(session->SessionStart());
    std::lock_guard lock(mutex_);
    session_ = session;
    owner_ = std::move(owner);
    note_key_ = std::move(key);
    started_at_ = session->SessionStart();
    status_ = kRecordingStatus;
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      status_ = std::string(kStartFailedPrefix) + e.what();
    }
    LogInfo(std::string(kLog) + "start failed: " + ErrorTypeName(e) + ": " + e.what());
    if (session) session->DisposeAsync();
  }
  SetIdleAndNotify();
  Push();
}

void RecordingHost::StopAsync(const CancellationToken& stop_token) {
  std::shared_ptr<MeetingNotesSession> session;
  MemoryService::MeetingNoteOrigin origin;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || busy_) return;
    session = session_;
    busy_ = true;
    status_ = kStoppingStatus;
    origin.owner = owner_;
    origin.key = note_key_;
  }
  origin.start = session->SessionStart();
  Push();

  try {
    MeetingSummary final_summary = session->StopAsync(stop_token);
    {
      std::lock_guard lock(mutex_);
      session_.reset();
    }
    auto memory = Memory();
    if (!memory) throw std::runtime_error("the record store is not ready");
    std::string error;
    auto item = memory->IngestMeetingNote(final_summary.FullTranscript, final_summary.Summary,
                                          origin, error);
    std::lock_guard lock(mutex_);
    if (!item) {
      status_ = error.empty() ? kNotSavedStatus : error;
    } else {
      summary_ =
          IsBlank(final_summary.Summary) ? std::string(kNoSummaryText) : final_summary.Summary;
      saved_ = item->Title;
      status_ = std::string(kSavedPrefix) + item->Title;
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      status_ = std::string(kStopFailedPrefix) + e.what();
    }
    LogInfo(std::string(kLog) + "stop failed: " + ErrorTypeName(e) + ": " + e.what());
    // What was transcribed is still kept, without a summary.
    try {
      std::string error;
      auto memory = Memory();
      if (auto item = memory ? memory->IngestMeetingNote(session->FullTranscript(), std::nullopt,
                                                         origin, error)
                             : std::nullopt) {
        std::lock_guard lock(mutex_);
        saved_ = item->Title;
      }
    } catch (const std::exception& again) {
      LogInfo(std::string(kLog) + "keeping the transcript failed: " + again.what());
    }
  }
  {
    std::lock_guard lock(mutex_);
    live_text_.clear();
    session_.reset();
  }
  // Disposal waits for the session's threads; the page hears of the stop before that.
  Executor::Shared().Post([session] { session->DisposeAsync(); });
  SetIdleAndNotify();
  Push();
}

void RecordingHost::SetIdleAndNotify() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  idle_.notify_all();
}

bool RecordingHost::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stop gets most of the time; storing the note needs little of the rest.
  auto budget =
      std::make_shared<CancellationSource>(CancellationSource::WithTimeout(timeout * 3 / 4));
  // No new recording starts while the process ends.
  Enqueue({Command::Kind::kStop, budget, std::nullopt}, true);
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline,
                          [this] { return !runner_active_ && !busy_ && !session_; });
}

void RecordingHost::OnTranscript(const TranscriptSegment& segment) {
  {
    std::lock_guard lock(mutex_);
    ++segment_count_;
    TranscriptFormatter::Append(transcript_, segment.Text);
    live_text_.clear();
  }
  Push();
}

void RecordingHost::OnLiveTranscript(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    live_text_ = TranscriptFormatter::Clean(text);
  }
  PushThrottled();
}

void RecordingHost::OnSummary(const MeetingSummary& summary) {
  if (!summary.IsFinal) {
    std::lock_guard lock(mutex_);
    summary_ = summary.Summary;
  }
  Push();
}

void RecordingHost::OnError(const std::exception_ptr& error) {
  std::string message = MessageOf(error);
  {
    std::lock_guard lock(mutex_);
    error_ = kErrorPrefix + message;
  }
  LogInfo(std::string(kLog) + "session error: " + message);
  Push();
}

void RecordingHost::PushThrottled() {
  if (push_pending_.exchange(1) == 1) return;
  std::weak_ptr<RecordingHost> weak = weak_from_this();
  TimerService::Shared().Schedule(options_.throttle, [weak] {
    if (auto self = weak.lock()) {
      self->push_pending_.store(0);
      self->Push();
    }
  });
}

std::string RecordingHost::StateJson() const {
  Json state = Json::object();
  {
    std::lock_guard lock(mutex_);
    state["recording"] = session_ && session_->State() == RecordingState::Recording;
    state["busy"] = busy_;
    state["status"] = status_;
    state["elapsed"] = session_ && started_at_ ? Elapsed(NowUtc() - *started_at_)
                                               : std::string(kElapsedPlaceholder);
    state["segments"] = segment_count_;
    std::string transcript = transcript_;
    if (!live_text_.empty()) {
      if (transcript.empty()) {
        transcript = live_text_;
      } else {
        while (!transcript.empty() && transcript.back() == '\n') transcript.pop_back();
        transcript += kLineEnd;
        transcript += live_text_;
      }
    }
    state["transcript"] = std::move(transcript);
    state["summary"] = summary_;
    state["saved"] = saved_;
    state["error"] = error_;
    state["startedAt"] = started_at_ ? Json(FormatApiTime(*started_at_)) : Json(nullptr);
  }
  Json message = Json::object();
  message["type"] = kStateMessageType;
  message["state"] = std::move(state);
  return DumpJson(message);
}

void RecordingHost::Push() {
  std::string json = StateJson();
  if (post_) {
    try {
      post_(json);
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "push failed: " + e.what());
    }
  }
  listeners_.RaiseSwallowing(json);
}

SubscriptionId RecordingHost::AddStateListener(
    std::function<void(const std::string& json)> listener) {
  return listeners_.Add(std::move(listener));
}

void RecordingHost::RemoveStateListener(SubscriptionId id) { listeners_.Remove(id); }

}  // namespace engram
