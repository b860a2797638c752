#include "meeting/recording_host.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "ai/ai_service.h"
#include "meeting/api_speech_to_text_service.h"
#include "meeting/level_meter.h"
#include "meeting/meeting_backlog.h"
#include "meeting/microphone_recorder.h"
#include "meeting/transcript_formatter.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "memory/public_item.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/item.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timers.h"
#include "util/unique_fd.h"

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
  // The audio first: a process that dies between the two leaves a journal alone, which names
  // the note already saved; a recording without its journal would be saved again as new.
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(DataDir()) / MicrophoneRecorder::kTempFileName,
                          ignored);
  MeetingJournal::Remove(DataDir());
}

namespace {

// What a recording file a process left holds: where its samples start, how many bytes of
// whole samples there are, and its rate (16000 when it names none).
struct LeftoverWav {
  std::int64_t data = -1;  // offset of the first sample; -1: no data chunk
  std::int64_t bytes = 0;
  int rate = 16000;
};

LeftoverWav ReadLeftoverWav(const std::filesystem::path& path) {
  LeftoverWav wav;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return wav;
  std::string head(MicrophoneRecorder::kHeaderScanBytes, '\0');
  const auto n = ReadAt(fd.get(), 0, head.data(), head.size());
  head.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, n)));
  const int data = MicrophoneRecorder::FindDataChunk(head, head.size());
  if (data < 0) return wav;
  const int rate = ApiSpeechToTextService::Analyze(head).sample_rate;
  wav.rate = rate > 0 ? rate : 16000;
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  if (ec) return wav;
  wav.data = data;
  wav.bytes = std::max<std::int64_t>(0, size - data);
  wav.bytes -= wav.bytes % 2;
  return wav;
}

// Reads the samples [from, to) of a leftover a piece at a time.
void ReadSamples(const std::filesystem::path& path, const LeftoverWav& wav, std::int64_t from,
                 std::int64_t to, const std::function<void(std::string_view)>& take) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("the recording file cannot be read");
  std::string piece(1 << 20, '\0');
  while (from < to) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(to - from, static_cast<std::int64_t>(piece.size())));
    const auto n = ReadAt(fd.get(), wav.data + from, piece.data(), want);
    if (n <= 0) throw std::runtime_error("the recording file is shorter than it was");
    take(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    from += n;
  }
}

// A meeting key for a recording left without a journal, from its own samples, so that every
// try to save it names the same note.
std::string LeftoverKey(const std::filesystem::path& path, const LeftoverWav& wav) {
  constexpr std::int64_t kSampled = 1 << 20;  // its first and last mebibyte, and its length
  std::string seen = std::to_string(wav.bytes) + ":";
  ReadSamples(path, wav, 0, std::min(wav.bytes, kSampled),
              [&seen](std::string_view piece) { seen.append(piece); });
  ReadSamples(path, wav, std::max<std::int64_t>(0, wav.bytes - kSampled), wav.bytes,
              [&seen](std::string_view piece) { seen.append(piece); });
  return std::string(MemoryService::kMeetingKeyPrefix) + "leftover-" +
         Sha256Hex(seen).substr(0, 32);
}

}  // namespace

void RecordingHost::RecoverLeftovers() {
  std::lock_guard one_at_a_time(recovery_mutex_);
  RecoverLeftoversLocked();
}

std::string RecordingHost::RecoverLeftoversLocked() {
  {
    std::lock_guard lock(mutex_);
    if (session_ || journal_) return "";  // the files are this process's own recording
  }
  const std::string dir = DataDir();
  const auto path = std::filesystem::path(dir) / MicrophoneRecorder::kTempFileName;
  auto leftover = MeetingJournal::Read(dir);
  std::error_code ec;
  const bool has_wav = std::filesystem::exists(path, ec);
  if (!leftover && !has_wav) return "";
  auto memory = Memory();
  if (!memory) return kLeftoverNotSavedStatus;  // kept for a start that has the record store
  const LeftoverWav wav = has_wav ? ReadLeftoverWav(path) : LeftoverWav{};
  try {
    if (!leftover) {
      // A recording without a journal: left by a version that kept none (with the diagnostic
      // switch on, a stop keeps the file on purpose). Its account is the one signed in now.
      const char* diagnostic = std::getenv(MicrophoneRecorder::kDiagnosticVariable);
      if (diagnostic && std::string(diagnostic) == MicrophoneRecorder::kDiagnosticValue) return "";
      const auto written = std::filesystem::last_write_time(path, ec);
      Instant start = NowUtc();
      if (!ec)
        start = std::chrono::time_point_cast<Ticks>(std::chrono::file_clock::to_sys(written)) -
                std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(
                    static_cast<double>(wav.bytes) / (2.0 * wav.rate)));
      leftover = MeetingJournal::Leftover{};
      leftover->header.owner = memory->CurrentOwnerId();
      leftover->header.key = LeftoverKey(path, wav);
      leftover->header.start = start;
      leftover->header.sample_rate = wav.rate;
    }
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) +
            "the recording left by a process that did not stop cannot be "
            "read: " +
            e.what());
    return kLeftoverNotSavedStatus;
  }
  const auto& header = leftover->header;
  std::vector<std::string> lines;
  std::int64_t covered = 0;
  for (const auto& line : leftover->lines) {
    lines.push_back(line.text);
    covered = std::max(covered, line.audio_end);
  }
  covered = std::clamp<std::int64_t>(covered, 0, wav.bytes);
  const std::string transcript = TranscriptFormatter::Join(lines);
  const int rate = header.sample_rate > 0 ? header.sample_rate : 16000;
  // Kept unless silent by any measure against the level of the whole recording.
  bool has_missing = false;
  if (wav.data >= 0 && covered < wav.bytes) {
    LevelMeter meter(rate);
    int peak = 0;
    try {
      std::int64_t at = 0;
      ReadSamples(path, wav, 0, wav.bytes, [&](std::string_view piece) {
        meter.Feed(piece);
        const std::int64_t end = at + static_cast<std::int64_t>(piece.size());
        if (end > covered)
          peak = std::max(peak, LevelMeter::Peak(piece.substr(static_cast<std::size_t>(
                                    std::max<std::int64_t>(0, covered - at)))));
        at = end;
      });
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "the recording left behind cannot be read: " + e.what());
      return kLeftoverNotSavedStatus;
    }
    has_missing = !meter.Silent(peak);
  }
  const double per_second = 2.0 * rate;
  const std::string content =
      MeetingBacklog::Render(transcript, static_cast<double>(covered) / per_second,
                             static_cast<double>(wav.bytes) / per_second, has_missing);
  MemoryService::MeetingNoteOrigin origin{header.owner, header.key, header.start};
  LogInfo(std::string(kLog) + "a recording of " + FormatIsoUtc(header.start) +
          " was left by a process that did not stop: " + std::to_string(lines.size()) +
          " sentences, " + std::to_string(wav.bytes) + " bytes of audio");
  std::string title;
  bool news = has_missing;
  if (!IsBlank(content)) {
    std::string error;
    std::optional<Item> item;
    try {
      // A journal whose note is saved already: its process died while removing its files.
      news = news || !memory->GetMeetingNote(origin);
      item = memory->IngestMeetingNote(content, std::nullopt, origin, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!item) {
      // Kept for the next try: nothing is removed before its note is saved.
      LogInfo(std::string(kLog) + "the recovered meeting could not be saved: " + error);
      return kLeftoverNotSavedStatus;
    }
    title = item->Title;
    if (has_missing) {
      try {
        // Never tried yet: at once.
        Backlog()->AddFromFile(origin, transcript, path.string(), wav.data + covered, covered,
                               wav.bytes - covered, rate, MeetingSettings::From(Config()).Language,
                               std::chrono::milliseconds(0));
      } catch (const std::exception& e) {
        LogInfo(std::string(kLog) + "the recovered meeting's audio could not be kept: " + e.what());
        return std::string(kLeftoverAudioNotKeptPrefix) + title + kLeftoverAudioNotKeptSuffix;
      }
    }
  }
  RemoveLeftovers();
  if (title.empty() || !news) return "";
  {
    std::lock_guard lock(mutex_);
    recovered_ = title;
    if (!session_ && !busy_) status_ = std::string(kRecoveredPrefix) + title;
  }
  Push();
  return "";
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
  if (auto problem = RecoverLeftoversLocked(); !problem.empty()) {
    // Its files would be replaced by this recording's: nothing starts until it is kept.
    {
      std::lock_guard lock(mutex_);
      status_ = std::move(problem);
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
