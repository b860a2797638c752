/*
 * Keeps meeting audio that has no text yet and transcribes it later into its note. Add and
 * AddFromFile go through Keep, which writes a folder with the audio and a JSON entry and sets a
 * timer; the timer runs Work, which sends the audio piece by piece, updates note and entry after
 * each, and then deletes the folder or schedules another try. The folders are the state that
 * outlives the process: Resume sets timers for them again, and Sweep removes those whose note is
 * gone. work_mutex_ keeps Work and Sweep apart; mutex_ guards the timer handles.
 */
#include "meeting/meeting_backlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "meeting/api_speech_to_text_service.h"
#include "meeting/segment_transcriber.h"
#include "meeting/transcript_formatter.h"
#include "settings/app.h"
#include "storage/item.h"
#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace engram {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "[Meeting] ";
constexpr const char* kEntryFile = "entry.json";
constexpr const char* kAudioFile = "audio.pcm";
// Kept audio is copied from a file this much at a time.
constexpr std::size_t kCopyPieceBytes = 1 << 20;

}  // namespace

// What is kept of one note, as entry.json holds it.
struct MeetingBacklog::Entry {
  MemoryService::MeetingNoteOrigin origin;
  std::string transcript;  // the note's text before the missing audio
  std::string language;
  int sample_rate = 16000;
  std::int64_t begin = 0;  // position of the kept audio's first byte in the recording
  std::int64_t done = 0;   // bytes of the kept audio whose text is in transcript
  std::int64_t size = 0;   // bytes of the kept audio
  int tries = 0;
  bool given_up = false;

  // Two bytes per sample, one channel: at 16000 Hz, 32000 bytes are one second.
  double Seconds(std::int64_t bytes) const {
    return static_cast<double>(bytes) / (2.0 * (sample_rate > 0 ? sample_rate : 16000));
  }
  // The gap shrinks as done grows. With begin 320000, done 64000 and size 640000 at 16000 Hz the
  // mark runs from 12 s to 30 s; once done reaches size there is no mark.
  std::string Text() const {
    return Render(transcript, Seconds(begin + done), Seconds(begin + size), done < size);
  }

  std::string ToJson() const {
    Json j = Json::object();
    j["owner"] = origin.owner ? Json(*origin.owner) : Json(nullptr);
    j["key"] = origin.key;
    j["start"] = FormatIsoUtc(origin.start);
    j["transcript"] = transcript;
    j["language"] = language;
    j["rate"] = sample_rate;
    j["begin"] = begin;
    j["done"] = done;
    j["size"] = size;
    j["tries"] = tries;
    j["given_up"] = given_up;
    return DumpJson(j);
  }
  // Only the key is required, since without it the note cannot be found; other fields fall back to
  // defaults. A missing "done" therefore starts the audio again from its first byte.
  static std::optional<Entry> FromJson(const std::string& text) {
    auto j = TryParseJson(text);
    if (!j || !j->is_object()) return std::nullopt;
    Entry e;
    auto key = GetString(*j, "key");
    if (!key || key->empty()) return std::nullopt;
    e.origin.owner = GetString(*j, "owner");
    e.origin.key = *key;
    e.origin.start =
        ParseIsoToUtc(GetString(*j, "start").value_or(std::string())).value_or(ZeroInstant());
    e.transcript = GetString(*j, "transcript").value_or(std::string());
    e.language = GetString(*j, "language").value_or(std::string());
    e.sample_rate = GetInt32(*j, "rate").value_or(16000);
    e.begin = GetInt64(*j, "begin").value_or(0);
    e.done = GetInt64(*j, "done").value_or(0);
    e.size = GetInt64(*j, "size").value_or(0);
    e.tries = GetInt32(*j, "tries").value_or(0);
    e.given_up = GetBool(*j, "given_up").value_or(false);
    return e;
  }
};

// The mark stands on a line of its own after the trimmed text, or alone when there is no text yet.
std::string MeetingBacklog::Render(const std::string& transcript, double missing_from_seconds,
                                   double missing_to_seconds, bool missing) {
  std::string text = Trim(transcript);
  if (!missing) return text;
  if (!text.empty()) text += '\n';
  return text + MeetingNotesSession::GapMark(missing_from_seconds, missing_to_seconds);
}

// The instance must be owned by a shared_ptr, because Schedule and ArmSweep hand weak_from_this()
// to their timers; without an owner those timers would find nothing to run.
std::shared_ptr<MeetingBacklog> MeetingBacklog::Create(MeetingBacklogOptions options) {
  return std::shared_ptr<MeetingBacklog>(new MeetingBacklog(std::move(options)));
}

// The pointer is allocated once and never freed, so the destructor does not run at exit for this
// instance; ending its work needs a call to Shutdown.
std::shared_ptr<MeetingBacklog> MeetingBacklog::Process() {
  static const std::shared_ptr<MeetingBacklog>* backlog =
      new std::shared_ptr<MeetingBacklog>(Create());
  return *backlog;
}

MeetingBacklog::MeetingBacklog(MeetingBacklogOptions options) : options_(std::move(options)) {
  stt_ = options_.stt;
  if (!stt_) {
    // The settings are read at every call, as for a recording.
    stt_ = std::make_shared<ApiSpeechToTextService>(nullptr, "");
  }
  // Keep and Resume read front(), so the list must not be empty. With this single wait one failed
  // try is enough to give up.
  if (options_.retry_waits.empty()) options_.retry_waits.push_back(std::chrono::minutes(1));
}

MeetingBacklog::~MeetingBacklog() { Shutdown(); }

// The token goes first, so that Schedule and ArmSweep set no new timers and a Work that still
// fires returns early. The handles are swapped out under the lock but cancelled outside it,
// because a running try takes mutex_ itself. A second call finds an empty map.
void MeetingBacklog::Shutdown() {
  shutdown_.Cancel();
  std::map<std::string, TimerHandle> timers;
  {
    std::lock_guard lock(mutex_);
    timers.swap(timers_);
    sweep_.Cancel();
  }
  for (auto& [id, timer] : timers) timer.Cancel();
}

std::string MeetingBacklog::Folder() const {
  return (fs::path(options_.data_dir.empty() ? App::DataDir() : options_.data_dir) / kFolder)
      .string();
}

std::shared_ptr<MemoryService> MeetingBacklog::Memory() const {
  return options_.memory ? options_.memory : App::Memory();
}

void MeetingBacklog::Add(const MemoryService::MeetingNoteOrigin& origin,
                         const std::string& transcript, const UntranscribedAudio& audio,
                         const std::string& language,
                         std::optional<std::chrono::milliseconds> first_try) {
  // The producer borrows the audio by reference and hands it over in one piece, so it may run only
  // while this call lasts.
  Keep(
      origin, transcript, audio.begin, static_cast<std::int64_t>(audio.pcm.size()),
      audio.sample_rate, language,
      [&audio](const std::function<void(std::string_view)>& write) { write(audio.pcm); },
      first_try);
}

// Two positions are in play: offset is where the audio starts in the file at path, begin is where
// that same byte lies in the recording. Only begin is stored, as the entry refers to its own copy
// of the audio.
void MeetingBacklog::AddFromFile(const MemoryService::MeetingNoteOrigin& origin,
                                 const std::string& transcript, const std::string& path,
                                 std::int64_t offset, std::int64_t begin, std::int64_t size,
                                 int sample_rate, const std::string& language,
                                 std::optional<std::chrono::milliseconds> first_try) {
  Keep(
      origin, transcript, begin, size, sample_rate, language,
      [&](const std::function<void(std::string_view)>& write) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
          throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        std::string piece(kCopyPieceBytes, '\0');
        // A read may return less than asked, so the position advances by what came. A size of 2.5
        // MiB takes at least three reads, the last asking for no more than what remains.
        for (std::int64_t done = 0; done < size;) {
          const auto n = ReadAt(fd.get(), offset + done, piece.data(),
                                static_cast<std::size_t>(std::min<std::int64_t>(
                                    size - done, static_cast<std::int64_t>(piece.size()))));
          if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
          // Without this an early end of file would loop for ever. The exception leaves Keep
          // before the entry is written or a try is scheduled.
          if (n == 0) throw std::runtime_error(path + " is shorter than its audio");
          write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
          done += n;
        }
      },
      first_try);
}

void MeetingBacklog::Keep(
    const MemoryService::MeetingNoteOrigin& origin, const std::string& transcript,
    std::int64_t begin, std::int64_t size, int sample_rate, const std::string& language,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce,
    std::optional<std::chrono::milliseconds> first_try) {
  Entry e;
  e.origin = origin;
  e.transcript = transcript;
  e.language = language;
  e.sample_rate = sample_rate;
  e.begin = begin;
  e.size = size;
  // The folder is named after the note's owner and key, so keeping audio again for the same note
  // writes over both files.
  const std::string id = MemoryService::MeetingRecordId(origin.owner, origin.key);
  const fs::path dir = fs::path(Folder()) / id;
  {
    // A sweep never sees the folder between its two files.
    std::lock_guard files(files_mutex_);
    EnsurePrivateDirectory(Folder());
    EnsurePrivateDirectory(dir);
    // The audio first: an entry never names audio that is not there.
    WriteFileAtomicStreamed(dir / kAudioFile, produce);
    WriteFileAtomic(dir / kEntryFile, e.ToJson());
  }
  LogInfo(std::string(kLog) + "kept " + std::to_string(e.size) + " bytes of audio of " + id +
          " to transcribe later");
  Schedule(id, first_try.value_or(options_.retry_waits.front()), false);
  ArmSweep();
}

// Every folder with a readable entry gets a try after the first wait, whatever its count of tries.
// The sweep that follows may delete some of these folders; their timers then find no entry and do
// nothing. With no folder at all the sweep timer stays unset until Keep arms it.
void MeetingBacklog::Resume() {
  std::error_code ec;
  if (!fs::is_directory(Folder(), ec)) return;
  for (const auto& item : fs::directory_iterator(Folder(), ec)) {
    if (!item.is_directory()) continue;
    const std::string id = item.path().filename().string();
    auto text = ReadFileBytes(item.path() / kEntryFile);
    auto entry = text ? Entry::FromJson(*text) : std::nullopt;
    // Given up by an earlier run, the audio still gets one try at each start.
    if (entry) Schedule(id, options_.retry_waits.front(), entry->given_up);
  }
  Sweep();
  ArmSweep();
}

// Counts entries, not audio files, so a new folder counts once its entry is written; entries that
// were given up count too. No lock is taken, so the number may be out of date when it returns.
std::size_t MeetingBacklog::Count() const {
  std::error_code ec;
  std::size_t n = 0;
  if (!fs::is_directory(Folder(), ec)) return 0;
  for (const auto& item : fs::directory_iterator(Folder(), ec))
    if (item.is_directory() && fs::exists(item.path() / kEntryFile, ec)) ++n;
  return n;
}

void MeetingBacklog::Schedule(const std::string& id, std::chrono::milliseconds delay,
                              bool once_more) {
  if (shutdown_.IsCancellationRequested()) return;
  // A weak pointer, so that a waiting timer does not keep the backlog alive.
  std::weak_ptr<MeetingBacklog> weak = weak_from_this();
  auto timer = TimerService::Shared().Schedule(delay, [weak, id, once_more] {
    if (auto self = weak.lock()) self->Work(id, once_more);
  });
  std::lock_guard lock(mutex_);
  timers_[id] = std::move(timer);
}

void MeetingBacklog::ArmSweep() {
  std::lock_guard lock(mutex_);
  // Keep calls this for each piece of audio it stores; the check leaves a running period
  // undisturbed instead of starting it over.
  if (sweep_.Active() || shutdown_.IsCancellationRequested()) return;
  std::weak_ptr<MeetingBacklog> weak = weak_from_this();
  sweep_ = TimerService::Shared().SchedulePeriodic(options_.sweep_interval, options_.sweep_interval,
                                                   [weak] {
                                                     if (auto self = weak.lock()) self->Sweep();
                                                   });
}

void MeetingBacklog::Sweep() {
  auto memory = Memory();
  if (!memory) return;
  // Not while a try works on a folder, nor while one is being written.
  std::lock_guard work(work_mutex_);
  // Taken after work_mutex_; code that needs both must keep this order.
  std::lock_guard files(files_mutex_);
  std::error_code ec;
  if (fs::is_directory(Folder(), ec)) {
    for (const auto& item : fs::directory_iterator(Folder(), ec)) {
      if (!item.is_directory()) continue;
      auto text = ReadFileBytes(item.path() / kEntryFile);
      auto entry = text ? Entry::FromJson(*text) : std::nullopt;
      try {
        // A folder stays if its note exists. One without a readable entry is removed like one
        // whose note is gone, since nothing tells which note it belongs to.
        if (entry && memory->GetMeetingNote(entry->origin)) continue;
      } catch (const std::exception& e) {
        LogInfo(std::string(kLog) + "kept audio not checked: " + e.what());
        // A store that fails says nothing about the note, so the audio stays for a later sweep.
        continue;
      }
      fs::remove_all(item.path(), ec);
      LogInfo(std::string(kLog) + "removed the kept audio of deleted note " +
              item.path().filename().string());
    }
  }
  // Counts sweeps that ran to the end; one that found no store returned before this.
  ++sweeps_;
}

// Makes one try at a note's audio. The lock is held throughout, calls to the service included, so
// one folder is worked on at a time and a sweep waits for it. State is read from disk afresh, so a
// timer whose folder has gone ends quietly.
void MeetingBacklog::Work(const std::string& id, bool once_more) {
  std::lock_guard work(work_mutex_);
  const CancellationToken token = shutdown_.Token();
  if (token.IsCancellationRequested()) return;
  const fs::path dir = fs::path(Folder()) / id;
  auto text = ReadFileBytes(dir / kEntryFile);
  auto read = text ? Entry::FromJson(*text) : std::nullopt;
  if (!read || (read->given_up && !once_more)) return;
  // What the folder holds: a piece counts here only once the note has its text.
  Entry saved = std::move(*read);
  auto memory = Memory();
  std::error_code ec;
  try {
    // Thrown rather than returned, so that a missing store counts as a failed try and the catch
    // block schedules the next.
    if (!memory) throw std::runtime_error("the record store is not ready");
    auto note = memory->GetMeetingNote(saved.origin);
    if (!note) {
      fs::remove_all(dir, ec);
      LogInfo(std::string(kLog) + "removed the kept audio of deleted note " + id);
      return;
    }
    if (std::find(note->EditedFields.begin(), note->EditedFields.end(), "content") !=
        note->EditedFields.end()) {
      // The user's text of the meeting stands; the audio has no place to go.
      fs::remove_all(dir, ec);
      LogInfo(std::string(kLog) + "note " + id + " was edited: its kept audio is dropped");
      return;
    }
    // A folder counted ahead of its note (a process that died between the two, before the
    // note went first) gives the note what it holds.
    if (saved.done > 0 && !memory->UpdateMeetingNote(saved.origin, saved.Text(), std::nullopt)) {
      fs::remove_all(dir, ec);
      return;
    }
    // Read a piece at a time: an outage of an hour keeps a hundred megabytes.
    UniqueFd audio(::open((dir / kAudioFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (audio.get() < 0) throw std::runtime_error("the kept audio cannot be read");
    auto piece_at = [&audio](std::int64_t at, std::int64_t n) {
      std::string piece(static_cast<std::size_t>(n), '\0');
      if (ReadAt(audio.get(), at, piece.data(), piece.size()) != n)
        throw std::runtime_error("the kept audio is shorter than noted");
      return piece;
    };
    // With piece_seconds at 60 and 16000 Hz a piece is 60 * 16000 * 2 = 1920000 bytes.
    const std::int64_t piece_bytes =
        static_cast<std::int64_t>(std::max(1, options_.piece_seconds)) * saved.sample_rate * 2;
    // Made anew for each try, so audio carried over inside an earlier transcriber is lost with it;
    // that is why a try starts reading at done.
    SegmentTranscriber transcriber(stt_, saved.sample_rate, saved.language, piece_bytes);
    std::int64_t sent = saved.done;  // the next piece starts here (audio carried sits before)
    while (saved.done < saved.size) {
      const std::int64_t to = std::min(saved.size, sent + piece_bytes);
      // The flag marks the last piece, after which nothing may be carried over.
      auto result = transcriber.Transcribe(piece_at(sent, to - sent), saved.begin + sent,
                                           to == saved.size, token);
      // Changes go to a copy, so that an exception leaves saved as the last completed piece had
      // it, and the catch block writes that state.
      Entry next = saved;
      for (const auto& sentence : result.sentences)
        TranscriptFormatter::Append(next.transcript, sentence.text);
      // covered is a position in the recording, hence the subtraction of begin. If the first
      // 1920000 bytes are covered only up to 1800000 bytes past begin, done becomes 1800000 while
      // sent moves to 1920000: the 120000 bytes between are not read again in this try, but a new
      // try starts with them. The last piece sets done to size, which ends the loop.
      next.done =
          to == saved.size ? saved.size : std::min(saved.size, result.covered - saved.begin);
      // The note first: a piece is done once its text is in the note, so a process that
      // dies, or a note that cannot be written, never loses the text.
      if (!memory->UpdateMeetingNote(next.origin, next.Text(), std::nullopt)) {
        fs::remove_all(dir, ec);
        return;
      }
      WriteFileAtomic(dir / kEntryFile, next.ToJson());
      saved = std::move(next);
      sent = to;
    }
    fs::remove_all(dir, ec);
    {
      std::lock_guard lock(mutex_);
      timers_.erase(id);
    }
    LogInfo(std::string(kLog) + "the kept audio of " + id + " is transcribed");
  } catch (...) {
    const std::string why = MessageOf(std::current_exception());
    // A shutdown is not a failure: no try is counted, and the entry stays as the last completed
    // piece left it, ready for Resume.
    if (token.IsCancellationRequested()) return;
    // Tries add up over the whole life of the entry; a completed piece does not reset them.
    ++saved.tries;
    saved.given_up = saved.given_up || saved.tries >= static_cast<int>(options_.retry_waits.size());
    try {
      WriteFileAtomic(dir / kEntryFile, saved.ToJson());
    } catch (const std::exception& e) {
      // The next try is still scheduled, but it reads the older count from disk.
      LogInfo(std::string(kLog) + "the kept audio's state cannot be written: " + e.what());
    }
    if (saved.given_up) {
      LogInfo(std::string(kLog) + "the kept audio of " + id + " is left untranscribed after " +
              std::to_string(saved.tries) + " tries (tried again at the next start): " + why);
      return;
    }
    // The first wait was used before the first try, so tries indexes the wait that comes next, and
    // the check above keeps it in range. With three waits, failures one and two use entries 1 and
    // 2, and the third gives up.
    const auto wait = options_.retry_waits[static_cast<std::size_t>(saved.tries)];
    LogInfo(std::string(kLog) + "the kept audio of " + id + " is not transcribed yet (" + why +
            "); next try in " + std::to_string(wait.count()) + " ms");
    Schedule(id, wait, false);
  }
}

}  // namespace engram
