#include "meeting/recording_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "ai/ai_service.h"
#include "meeting/api_speech_to_text_service.h"
#include "meeting/meeting_backlog.h"
#include "meeting/microphone_recorder.h"
#include "meeting/transcript_formatter.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "memory/public_item.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/item.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/files.h"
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

std::shared_ptr<MeetingBacklog> RecordingHost::Backlog() const {
  return options_.backlog ? options_.backlog : MeetingBacklog::Process();
}

std::string RecordingHost::DataDir() const {
  return options_.data_dir.empty() ? App::DataDir() : options_.data_dir;
}

void RecordingHost::RemoveLeftovers() {
  {
    std::lock_guard lock(mutex_);
    journal_.reset();
  }
  MeetingJournal::Remove(DataDir());
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(DataDir()) / MicrophoneRecorder::kTempFileName,
                          ignored);
}

namespace {

// The PCM of the recording file a process left, from byte `from` of its samples to the last
// whole sample, and how many bytes of samples the file holds; read from `from` on only.
std::pair<std::string, std::int64_t> LeftoverPcm(const std::filesystem::path& path,
                                                 std::int64_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", 0};
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const int data = MicrophoneRecorder::FindDataChunk(head, head.size());
  if (data < 0) return {"", 0};
  in.clear();
  in.seekg(0, std::ios::end);
  std::int64_t total = static_cast<std::int64_t>(in.tellg()) - data;
  total -= total % 2;
  from = std::clamp<std::int64_t>(from, 0, total);
  std::string pcm(static_cast<std::size_t>(total - from), '\0');
  in.seekg(data + from);
  in.read(pcm.data(), static_cast<std::streamsize>(pcm.size()));
  pcm.resize(static_cast<std::size_t>(in.gcount()));
  return {std::move(pcm), total};
}

// The sample rate in a WAV file's format chunk (16000 when it has none).
int WavRate(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const int rate = ApiSpeechToTextService::Analyze(head).sample_rate;
  return rate > 0 ? rate : 16000;
}

bool Audible(std::string_view pcm) {
  return MicrophoneRecorder::MeasureLevels(pcm).peak >= ApiSpeechToTextService::kMinPeak;
}

}  // namespace

void RecordingHost::RecoverLeftovers() {
  std::lock_guard one_at_a_time(recovery_mutex_);
  RecoverLeftoversLocked();
}

bool RecordingHost::RecoverLeftoversLocked() {
  {
    std::lock_guard lock(mutex_);
    if (session_ || journal_) return true;  // the files are this process's own recording
  }
  const std::string dir = DataDir();
  const auto wav = std::filesystem::path(dir) / MicrophoneRecorder::kTempFileName;
  auto leftover = MeetingJournal::Read(dir);
  std::error_code ec;
  const bool has_wav = std::filesystem::exists(wav, ec);
  if (!leftover && !has_wav) return true;
  auto memory = Memory();
  if (!memory) return false;  // kept for a start that has the record store
  if (!leftover) {
    // A recording without a journal: left by a version that kept none (with the diagnostic
    // switch on, a stop keeps the file on purpose). Its account is the one signed in now.
    const char* diagnostic = std::getenv(MicrophoneRecorder::kDiagnosticVariable);
    if (diagnostic && std::string(diagnostic) == MicrophoneRecorder::kDiagnosticValue) return true;
    const std::int64_t bytes = LeftoverPcm(wav, INT64_MAX).second;
    const int rate = WavRate(wav);
    const auto written = std::filesystem::last_write_time(wav, ec);
    Instant start = NowUtc();
    if (!ec)
      start = std::chrono::time_point_cast<Ticks>(std::chrono::file_clock::to_sys(written)) -
              std::chrono::duration_cast<Ticks>(
                  std::chrono::duration<double>(static_cast<double>(bytes) / (2.0 * rate)));
    leftover = MeetingJournal::Leftover{};
    leftover->header.owner = memory->CurrentOwnerId();
    leftover->header.key = memory->NewMeetingKey(start);
    leftover->header.start = start;
    leftover->header.sample_rate = rate;
  }
  const auto& header = leftover->header;
  std::vector<std::string> lines;
  std::int64_t covered = 0;
  for (const auto& line : leftover->lines) {
    lines.push_back(line.text);
    covered = std::max(covered, line.audio_end);
  }
  const std::string transcript = TranscriptFormatter::Join(lines);
  auto [pcm, recorded] = LeftoverPcm(wav, covered);
  UntranscribedAudio missing;
  missing.sample_rate = header.sample_rate > 0 ? header.sample_rate : 16000;
  missing.begin = recorded - static_cast<std::int64_t>(pcm.size());
  missing.pcm = std::move(pcm);
  const bool has_missing = Audible(missing.pcm);
  const double per_second = 2.0 * missing.sample_rate;
  const std::string content =
      MeetingBacklog::Render(transcript, static_cast<double>(missing.begin) / per_second,
                             static_cast<double>(recorded) / per_second, has_missing);
  MemoryService::MeetingNoteOrigin origin{header.owner, header.key, header.start};
  LogInfo(std::string(kLog) + "a recording of " + FormatIsoUtc(header.start) +
          " was left by a process that did not stop: " + std::to_string(lines.size()) +
          " sentences, " + std::to_string(recorded) + " bytes of audio");
  std::string title;
  if (!IsBlank(content)) {
    std::string error;
    std::optional<Item> item;
    try {
      item = memory->IngestMeetingNote(content, std::nullopt, origin, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!item) {
      // Kept for the next try: nothing is removed before its note is saved.
      LogInfo(std::string(kLog) + "the recovered meeting could not be saved: " + error);
      return false;
    }
    title = item->Title;
    if (has_missing) {
      try {
        // Never tried yet: at once.
        Backlog()->Add(origin, transcript, missing, MeetingSettings::From(Config()).Language,
                       std::chrono::milliseconds(0));
      } catch (const std::exception& e) {
        LogInfo(std::string(kLog) + "the recovered meeting's audio could not be kept: " + e.what());
        return false;
      }
    }
  }
  RemoveLeftovers();
  if (title.empty()) return true;
  {
    std::lock_guard lock(mutex_);
    recovered_ = title;
    if (!session_ && !busy_) status_ = std::string(kRecoveredPrefix) + title;
  }
  Push();
  return true;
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
    session->StopRecording(now.Token());
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) + "dropping the recording: " + e.what());
  }
  RemoveLeftovers();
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
  // A meeting left by a process that did not stop is saved before its files are reused, and
  // no recovery runs between that and this recording's journal.
  std::unique_lock recovery(recovery_mutex_);
  if (!RecoverLeftoversLocked()) {
    // Its files would be replaced by this recording's: nothing starts until it is saved.
    {
      std::lock_guard lock(mutex_);
      status_ = kLeftoverNotSavedStatus;
    }
    Push();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (busy_ || session_) return;
    busy_ = true;
    ++meeting_;
    error_.clear();
    error_from_speech_ = false;
    saved_.clear();
    summary_.clear();
    recovered_.clear();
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
    // The journal exists before the audio file does: a recording is never left without one.
    const Instant start = NowUtc();
    std::string key = memory->NewMeetingKey(start);
    std::shared_ptr<MeetingJournal> journal =
        MeetingJournal::Begin(DataDir(), {owner, key, start, settings.EffectiveSampleRate()});
    {
      std::lock_guard lock(mutex_);
      journal_ = std::move(journal);
    }
    recovery.unlock();
    MeetingSessionOptions session_options = options_.session;
    session_options.recorder.keep_file = true;  // removed once the note is saved
    if (session_options.recorder.data_dir.empty()) session_options.recorder.data_dir = DataDir();
    session = MeetingNotesSession::Create(settings, memory->AiPtr(), nullptr, session_options);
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
    RemoveLeftovers();
  }
  SetIdleAndNotify();
  Push();
}

void RecordingHost::StopAsync(const CancellationToken& stop_token) {
  std::shared_ptr<MeetingNotesSession> session;
  MemoryService::MeetingNoteOrigin origin;
  std::uint64_t meeting;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || busy_) return;
    session = session_;
    busy_ = true;
    status_ = kStoppingStatus;
    origin.owner = owner_;
    origin.key = note_key_;
    meeting = meeting_;
  }
  origin.start = session->SessionStart();
  Push();

  bool saved = false;
  try {
    MeetingSummary stopped = session->StopRecording(stop_token);
    auto memory = Memory();
    if (!memory) throw std::runtime_error("the record store is not ready");
    // Saved at once: the rolling summary (when there is one) titles it until the final one.
    std::string error;
    auto item = memory->IngestMeetingNote(
        stopped.FullTranscript,
        IsBlank(stopped.Summary) ? std::nullopt : std::optional<std::string>(stopped.Summary),
        origin, error);
    if (item) {
      saved = true;
      if (auto missing = session->Untranscribed()) {
        std::vector<std::string> texts;
        for (const auto& segment : session->Segments()) texts.push_back(segment.Text);
        try {
          Backlog()->Add(origin, TranscriptFormatter::Join(texts), *missing,
                         MeetingSettings::From(Config()).Language);
        } catch (const std::exception& e) {
          // The journal and the audio file stay: the next start recovers them.
          saved = false;
          LogInfo(std::string(kLog) + "the untranscribed audio could not be kept: " + e.what());
        }
      }
    }
    std::lock_guard lock(mutex_);
    session_.reset();
    transcript_ = stopped.FullTranscript;
    if (!item) {
      status_ = error.empty() ? kNotSavedStatus : error;
    } else {
      summary_ = IsBlank(stopped.Summary) ? std::string(kSummarizingText) : stopped.Summary;
      saved_ = item->Title;
      status_ = std::string(kSavedPrefix) + item->Title;
    }
    if (!item && error == MemoryService::kMeetingEmptyTranscriptError)
      saved = true;  // nothing to keep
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
  if (saved) {
    RemoveLeftovers();
  } else {
    std::lock_guard lock(mutex_);
    journal_.reset();  // closed; the files wait for the next start's recovery
  }
  {
    std::lock_guard lock(mutex_);
    live_text_.clear();
    session_.reset();
  }
  std::weak_ptr<RecordingHost> weak = weak_from_this();
  Executor::Shared().Post([weak, session, origin, meeting] {
    if (auto self = weak.lock()) {
      self->FinishSummary(session, origin, meeting);
    }
    // Disposal waits for the session's threads; the page heard of the stop before that.
    session->DisposeAsync();
  });
  SetIdleAndNotify();
  Push();
}

void RecordingHost::FinishSummary(std::shared_ptr<MeetingNotesSession> session,
                                  MemoryService::MeetingNoteOrigin origin, std::uint64_t meeting) {
  MeetingSummary summary;
  try {
    summary = session->SummarizeFinal(closing_.Token());
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) + "final summary: " + e.what());
    return;
  }
  std::optional<Item> item;
  if (!IsBlank(summary.Summary)) {
    try {
      if (auto memory = Memory())
        item = memory->UpdateMeetingNote(origin, std::nullopt, summary.Summary);
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "the note's title could not be updated: " + e.what());
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (meeting != meeting_ || session_ || saved_.empty()) return;  // the page moved on
    summary_ = IsBlank(summary.Summary) ? std::string(kNoSummaryText) : summary.Summary;
    if (item) {
      saved_ = item->Title;
      status_ = std::string(kSavedPrefix) + item->Title;
    }
  }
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
  const bool stopped =
      idle_.wait_until(lock, deadline, [this] { return !runner_active_ && !busy_ && !session_; });
  lock.unlock();
  // The note is saved: a final summary still being written is not waited for.
  if (stopped) closing_.Cancel();
  return stopped;
}

void RecordingHost::OnTranscript(const TranscriptSegment& segment) {
  std::shared_ptr<MeetingJournal> journal;
  {
    std::lock_guard lock(mutex_);
    ++segment_count_;
    TranscriptFormatter::Append(transcript_, segment.Text);
    live_text_.clear();
    if (std::exchange(error_from_speech_, false)) error_.clear();
    journal = journal_;
  }
  // Flushed to the disk before the page shows it, and outside the lock.
  if (journal) journal->Append(segment.Text, segment.AudioEnd);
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
  bool from_speech = false;
  try {
    std::rethrow_exception(error);
  } catch (const TranscriptionError&) {
    from_speech = true;
  } catch (...) {
    // Any other failure stays shown until the next recording.
  }
  {
    std::lock_guard lock(mutex_);
    error_ = kErrorPrefix + message;
    error_from_speech_ = from_speech;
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
    state["recovered"] = recovered_;
    state["startedAt"] = started_at_ ? Json(FormatApiTime(*started_at_)) : Json(nullptr);
  }
  Json message = Json::object();
  message["type"] = kStateMessageType;
  message["state"] = std::move(state);
  return DumpJson(message);
}

void RecordingHost::Push() {
  // A state is delivered before any state read after it: a push that read the state before a
  // change never lands after the push of that change (the page keeps the last one it got).
  std::lock_guard in_order(push_mutex_);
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
