#include "meeting/rotating_streaming_speech_to_text.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "meeting/api_streaming_speech_to_text.h"
#include "meeting/level_meter.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

using Task = ApiStreamingSpeechToText;

constexpr const char* kUnknownFailure = "unknown failure";

// Set while this thread raises the stream's sentences: a stop called from a handler must not
// wait for the thread it runs on.
thread_local bool raising_sentences = false;

// A chunk and the position of its first byte in the pushed audio.
struct Positioned {
  std::int64_t at = 0;
  PcmChunk pcm;
  std::int64_t quiet = 0;  // bytes of quiet audio that end it (the pushed audio up to its end)
  std::int64_t End() const { return at + static_cast<std::int64_t>(pcm->size()); }
};

// Drops the audio before position `to`, cutting the chunk that straddles it.
void DropBefore(std::deque<Positioned>& chunks, std::int64_t to) {
  while (!chunks.empty() && chunks.front().End() <= to) chunks.pop_front();
  if (!chunks.empty() && chunks.front().at < to) {
    auto& c = chunks.front();
    c.pcm = std::make_shared<const std::string>(*c.pcm, static_cast<std::size_t>(to - c.at));
    c.at = to;
  }
}

// One stretch of the audio and the task transcribing it. Guarded by the state's lock.
struct Stretch {
  std::shared_ptr<Task> task;  // null while its (next) task connects
  std::int64_t begin = 0;      // position of its first byte
  std::int64_t end = 0;        // position after its last byte
  // Where the task's audio lies in the pushed audio: (task offset, position) at the task's
  // first chunk and after every gap (chunks a full buffer dropped).
  std::vector<std::pair<std::int64_t, std::int64_t>> map;
  std::int64_t task_bytes = 0;
  // Where the audio its task takes live begins: what a restart sends again does not count
  // toward the longest length, or every word after a resend would be a hand-over.
  std::int64_t live_from = 0;
  std::deque<Positioned> unconfirmed;  // audio given to the task whose sentences are still due
  std::int64_t confirmed = 0;          // position its sentences reached
  std::deque<TranscriptSegment> held;  // its sentences, waiting for earlier stretches
  bool done = false;                   // every sentence of its audio arrived
  bool failed = false;                 // its task failed; a replacement is due
  int attempts = 1;

  explicit Stretch(std::int64_t at) : begin(at), end(at), live_from(at), confirmed(at) {}

  std::int64_t Position(std::int64_t task_offset) const {
    if (map.empty()) return begin + task_offset;
    auto it = std::upper_bound(map.begin(), map.end(), task_offset,
                               [](std::int64_t v, const auto& entry) { return v < entry.first; });
    if (it != map.begin()) --it;
    return it->second + (task_offset - it->first);
  }

  void Give(Positioned chunk) {
    if (map.empty() || Position(task_bytes) != chunk.at) map.emplace_back(task_bytes, chunk.at);
    task_bytes += static_cast<std::int64_t>(chunk.pcm->size());
    end = chunk.End();
    task->Push(chunk.pcm);
    unconfirmed.push_back(std::move(chunk));
  }

  // Audio for this stretch while it has no task: its next task is sent it (Restart).
  void Hold(Positioned chunk) {
    end = chunk.End();
    unconfirmed.push_back(std::move(chunk));
  }

  // A new task for this stretch: the audio after its last sentence goes to it first, so no
  // audio whose text arrived is sent twice.
  void Restart(std::shared_ptr<Task> next) {
    auto audio = std::move(unconfirmed);
    unconfirmed.clear();
    DropBefore(audio, confirmed);
    task = std::move(next);
    map.clear();
    task_bytes = 0;
    failed = false;
    live_from = end;
    for (auto& chunk : audio) Give(std::move(chunk));
  }
};

// Bytes of `duration` of audio at this many bytes a second, in whole samples.
std::int64_t AudioBytes(std::chrono::milliseconds duration, std::int64_t bytes_per_second) {
  std::int64_t bytes = duration.count() * bytes_per_second / 1000;
  return std::max<std::int64_t>(2, bytes - bytes % 2);
}

// How a task hands over (see the header).
enum class HandOver {
  kNone,
  kEndHere,  // its audio ends here (at a pause, or at a cap with no sentence to go back to)
  kReplace,  // at the cap: the next task takes its audio from its last sentence on
};

}  // namespace

struct RotatingStreamingSpeechToText::State : std::enable_shared_from_this<State> {
  using SteadyTime = std::chrono::steady_clock::time_point;

  RotatingStreamingSpeechToText* owner = nullptr;
  std::atomic<bool> detached{false};  // the owner is gone or stopped from an event: raise nothing
  std::mutex stop_mutex;
  std::shared_ptr<AppConfig> config;
  std::string model;
  RotationOptions rotation;
  SpeechToTextOptions options;
  std::int64_t min_task_bytes = 0, max_task_bytes = 0, pause_bytes = 0, longest_resend_bytes = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;  // the rotation loop's wait, and the stop's wait for finishers
  std::deque<Positioned> buffer;
  std::int64_t position = 0;   // of the next pushed byte
  std::int64_t delivered = 0;  // text was delivered, in order, up to here
  int delivered_count = 0;
  std::deque<TranscriptSegment> outbox;  // delivered, raised in this order
  bool rotating = false;
  bool started = false;
  bool stopping = false;
  bool loop_stop = false;
  int active_finishers = 0;
  std::int64_t quiet_run = 0;  // bytes of quiet audio that end what was pushed
  LevelMeter meter{16000};     // the meeting's level, from the pushed audio
  HandOver hand_over = HandOver::kNone;
  std::shared_ptr<Stretch> ending;  // kEndHere: its task takes no more audio
  // No hand-over is begun and no task replaced before this (after one could not start).
  SteadyTime not_before{};
  std::string language;
  // In audio order, from the oldest stretch whose text is not all delivered.
  std::deque<std::shared_ptr<Stretch>> stretches;
  std::shared_ptr<Stretch> current;  // takes the live audio; its task may be connecting

  std::mutex raise_mutex;  // one thread raises the outbox at a time

  std::mutex works_mutex;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, ForkedWork<void>>> finishers;

  // Ends the inner tasks' connects and waits: cancelled last, once every task had its say.
  CancellationSource tasks;
  ForkedWork<void> rotation_loop;

  std::shared_ptr<Task> CreateAndStart(const std::shared_ptr<Stretch>& stretch) {
    auto task = std::make_shared<Task>(config, model, options);
    Task* raw = task.get();
    std::weak_ptr<Stretch> weak = stretch;
    task->PartialText.Add([this, weak, raw](const std::string& text) {
      {
        std::lock_guard lock(mutex);
        auto stretch = weak.lock();
        if (!stretch || stretch->task.get() != raw) return;  // a task that was replaced
      }
      if (!detached) owner->PartialText.Raise(text);
    });
    task->Error.Add([this, weak, raw](const std::exception_ptr& e) { OnTaskError(weak, raw, e); });
    task->SentenceFinalized.Add(
        [this, weak, raw](const TranscriptSegment& s) { OnSentence(weak, raw, s); });
    task->StartAsync(language, tasks.Token());
    return task;
  }

  void RaiseError(const std::exception_ptr& e) {
    if (!detached) owner->Error.RaiseSwallowing(e);
  }

  // Under the lock.
  void Deliver(TranscriptSegment s) {
    s.SegmentIndex = delivered_count++;
    delivered = std::max(delivered, s.AudioEnd);
    outbox.push_back(std::move(s));
  }

  // Under the lock: delivers the sentences of the stretch that became the oldest, and drops
  // the stretches that are complete.
  void AdvanceFront() {
    while (!stretches.empty()) {
      auto& front = stretches.front();
      while (!front->held.empty()) {
        Deliver(std::move(front->held.front()));
        front->held.pop_front();
      }
      if (!front->done) break;
      delivered = std::max(delivered, front->end);
      stretches.pop_front();
    }
  }

  void RaiseOutbox() {
    std::lock_guard one_at_a_time(raise_mutex);
    for (;;) {
      TranscriptSegment s;
      {
        std::lock_guard lock(mutex);
        if (outbox.empty()) return;
        s = std::move(outbox.front());
        outbox.pop_front();
      }
      if (detached) continue;
      raising_sentences = true;
      try {
        owner->SentenceFinalized.Raise(s);
      } catch (...) {
        LogInfo("Live STT sentence handler failed: " + MessageOf(std::current_exception()));
      }
      raising_sentences = false;
    }
  }

  void OnSentence(const std::weak_ptr<Stretch>& weak, Task* raw, TranscriptSegment s) {
    {
      std::lock_guard lock(mutex);
      auto stretch = weak.lock();
      if (!stretch || stretch->task.get() != raw) return;  // a task that was replaced
      // Without a position the sentence covers nothing new: the audio after the last known one
      // may hold the next sentence.
      const std::int64_t end = s.AudioEnd >= 0 ? stretch->Position(s.AudioEnd) : stretch->confirmed;
      stretch->confirmed = std::max(stretch->confirmed, end);
      DropBefore(stretch->unconfirmed, stretch->confirmed);
      s.AudioEnd = end;
      if (!stretches.empty() && stretches.front() == stretch)
        Deliver(std::move(s));
      else
        stretch->held.push_back(std::move(s));
    }
    RaiseOutbox();
  }

  // The current task's failure makes the rotation replace it at once; a task that is
  // finishing reports its failure through Finish.
  void OnTaskError(const std::weak_ptr<Stretch>& weak, Task* raw, const std::exception_ptr& e) {
    std::lock_guard lock(mutex);
    auto stretch = weak.lock();
    if (stretch && stretch->task.get() == raw && stretch == current && !stopping) {
      if (!stretch->failed) {
        stretch->failed = true;
        LogInfo("Live STT task failed, replacing it: " + MessageOf(e, kUnknownFailure));
      }
      wake.notify_all();
      return;
    }
    LogInfo("Live STT: a finishing task failed: " + MessageOf(e, kUnknownFailure));
  }

  // Lets the stretch's task finish; when it fails, the audio after its last sentence goes to a
  // new task, which finishes at once. Runs on the pool.
  void Finisher(std::shared_ptr<Stretch> stretch, std::shared_ptr<Task> task) {
    for (;;) {
      const bool ok = task && task->Finish(options.result_timeout, tasks.Token());
      std::int64_t from = 0, to = 0;
      {
        std::lock_guard lock(mutex);
        if (ok) {
          stretch->done = true;
          stretch->confirmed = stretch->end;
          stretch->unconfirmed.clear();
          AdvanceFront();
          break;
        }
        if (tasks.IsCancellationRequested()) {  // the stop ran out of time
          stretch->failed = true;
          return;
        }
        if (stretch->attempts >= kMaxAttempts) {
          stretch->failed = true;
          from = -1;
        } else {
          ++stretch->attempts;
          stretch->task = nullptr;
          from = stretch->confirmed;
          to = stretch->end;
        }
      }
      if (from < 0) {
        LogInfo("Live STT: giving up on a stretch of audio after " + std::to_string(kMaxAttempts) +
                " tasks");
        RaiseError(GaveUp());
        return;
      }
      LogInfo("Live STT: a finishing task failed; bytes " + std::to_string(from) + " to " +
              std::to_string(to) + " go to a new task");
      std::shared_ptr<Task> next;
      try {
        next = CreateAndStart(stretch);
      } catch (...) {
        auto error = std::current_exception();
        bool quiet;
        {
          std::lock_guard lock(mutex);
          stretch->failed = true;
          quiet = stopping;
        }
        if (!quiet) {
          LogInfo("Live STT: no task for the failed audio: " + MessageOf(error, kUnknownFailure));
          RaiseError(error);
        }
        return;
      }
      {
        std::lock_guard lock(mutex);
        stretch->Restart(next);
      }
      task = std::move(next);
    }
    RaiseOutbox();
  }

  static std::exception_ptr GaveUp() {
    return std::make_exception_ptr(std::runtime_error(
        "live transcription failed " + std::to_string(kMaxAttempts) + " times for the same audio"));
  }

  // Work on the pool that the stop joins.
  void Track(std::function<void()> work) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto forked = Executor::Shared().Fork([work = std::move(work), ended] {
      work();
      ended->store(true);
    });
    std::lock_guard lock(works_mutex);
    std::erase_if(finishers, [](const auto& entry) { return entry.first->load(); });
    finishers.emplace_back(ended, std::move(forked));
  }

  void StartFinisher(std::shared_ptr<Stretch> stretch, std::shared_ptr<Task> task) {
    {
      std::lock_guard lock(mutex);
      ++active_finishers;
    }
    Track([weak = weak_from_this(), stretch, task] {
      if (auto self = weak.lock()) {
        self->Finisher(stretch, task);
        {
          std::lock_guard lock(self->mutex);
          --self->active_finishers;
        }
        self->wake.notify_all();
      }
    });
  }

  // Closes a task that failed or was replaced, without waiting for anything more from it.
  void Retire(std::shared_ptr<Task> task) {
    if (!task) return;
    Track([task] { task->Close(); });
  }

  // Under the lock: counts the quiet audio that ends what was pushed, quiet as the meeting's
  // own level has it so far.
  void MeasureQuiet(const std::string& pcm) {
    meter.Feed(pcm);
    const int quiet = meter.QuietLimit();
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      if (std::abs(LevelMeter::Sample(pcm, i)) <= quiet)
        quiet_run += 2;
      else
        quiet_run = 0;
    }
  }

  // Under the lock, after the current task took a chunk that ends in `quiet` bytes of quiet
  // audio: whether it hands over now.
  void MaybeHandOver(std::int64_t quiet) {
    if (hand_over != HandOver::kNone || rotating || !current || !current->task || current->failed)
      return;
    const bool at_pause = current->task_bytes >= min_task_bytes && quiet >= pause_bytes;
    if (!at_pause && current->end - current->live_from < max_task_bytes) return;
    if (std::chrono::steady_clock::now() < not_before) return;
    // The last sentence's end may lag behind the audio by the service's delay: the audio since
    // it is sent again unless that is longer than a speaker says without one.
    if (!at_pause && current->end - current->confirmed < longest_resend_bytes) {
      // The next task connects while this one keeps taking audio.
      hand_over = HandOver::kReplace;
    } else {
      hand_over = HandOver::kEndHere;
      ending = std::move(current);
      current = nullptr;
    }
    wake.notify_all();
  }

  void Stop(const CancellationToken& token);

  // Under the lock: whether the loop has a hand-over, a replacement or a retry to make.
  bool Due(SteadyTime now) const {
    if (hand_over == HandOver::kEndHere) return true;
    if (now < not_before) return false;
    return hand_over != HandOver::kNone || (current && current->failed) || !current ||
           !current->task;
  }

  void RotateLoop() {
    try {
      std::unique_lock lock(mutex);
      while (!loop_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (!Due(now)) {
          // Waits for a hand-over or a failure; a retry is looked at when its time comes.
          auto until = not_before > now ? not_before : now + rotation.retry_wait;
          wake.wait_until(lock, until);
          continue;
        }
        lock.unlock();
        Rotate();
        lock.lock();
      }
      // The audio after a hand-over point still gets its task: a stop may meet one.
      const bool pending = hand_over == HandOver::kEndHere;
      lock.unlock();
      if (pending) Rotate();
    } catch (const std::exception& e) {
      LogInfo(std::string("Live STT rotation loop ended: ") + e.what());
    }
  }

  // Makes the hand-over that is due, replaces a failed task, or retries a start.
  void Rotate() {
    enum class Kind { kNewStretch, kRestart, kReplace } kind;
    std::shared_ptr<Stretch> finishing;
    std::shared_ptr<Stretch> target;  // the stretch that gets the new task
    std::shared_ptr<Task> failed_task;
    bool give_up = false;
    {
      std::lock_guard lock(mutex);
      if (rotating) return;
      if (hand_over == HandOver::kEndHere) {
        finishing = std::move(ending);
        ending = nullptr;
        hand_over = HandOver::kNone;
        kind = Kind::kNewStretch;
      } else if (stopping) {
        return;
      } else if (current && current->failed) {
        hand_over = HandOver::kNone;  // the replacement is the hand-over
        target = current;
        failed_task = std::move(target->task);
        target->task = nullptr;
        kind = Kind::kRestart;
        if (target->attempts >= kMaxAttempts) {
          give_up = true;
          current = nullptr;
        } else {
          ++target->attempts;
        }
      } else if (hand_over == HandOver::kReplace && current && current->task) {
        hand_over = HandOver::kNone;
        target = current;
        kind = Kind::kReplace;
      } else if (!current || !current->task) {
        hand_over = HandOver::kNone;
        if (current) target = current;  // a stretch whose replacement could not start
        kind = current ? Kind::kRestart : Kind::kNewStretch;
      } else {
        hand_over = HandOver::kNone;
        return;
      }
      if (!give_up) rotating = true;
    }
    if (finishing && finishing->task) StartFinisher(finishing, finishing->task);
    Retire(std::move(failed_task));
    if (give_up) {
      {
        std::lock_guard lock(mutex);
        not_before = std::chrono::steady_clock::now() + rotation.retry_wait;
      }
      LogInfo("Live STT: giving up on the current audio after " + std::to_string(kMaxAttempts) +
              " tasks");
      RaiseError(GaveUp());
      return;
    }
    auto stretch = target ? target : std::make_shared<Stretch>(0);
    std::shared_ptr<Task> replaced;
    try {
      // A stop that arrives meanwhile lets this connect finish, so that the audio buffered
      // since the old task stopped taking it is still sent.
      auto next = CreateAndStart(stretch);
      std::lock_guard lock(mutex);
      switch (kind) {
        case Kind::kNewStretch: {
          const std::int64_t at = buffer.empty() ? position : buffer.front().at;
          stretch->begin = stretch->end = stretch->live_from = stretch->confirmed = at;
          stretch->task = std::move(next);
          stretches.push_back(stretch);
          current = stretch;
          break;
        }
        case Kind::kRestart:
          target->Restart(std::move(next));
          break;
        case Kind::kReplace:
          if (current != target || stopping) {
            replaced = std::move(next);  // the stream moved on meanwhile
            break;
          }
          // The cut word is sent again from the end of the last sentence, and only the new
          // task's text of it counts.
          replaced = std::move(target->task);
          target->Restart(std::move(next));
          target->attempts = 1;
          LogInfo("Live STT: a task reached its longest length; bytes from " +
                  std::to_string(target->confirmed) + " go to the next task again");
          break;
      }
      rotating = false;
      // The buffered audio may hold the next hand-over point already.
      while (current && current->task && !buffer.empty()) {
        const std::int64_t quiet = buffer.front().quiet;
        current->Give(std::move(buffer.front()));
        buffer.pop_front();
        MaybeHandOver(quiet);
      }
    } catch (...) {
      auto error = std::current_exception();
      bool quiet;
      {
        std::lock_guard lock(mutex);
        quiet = stopping && tasks.IsCancellationRequested();
        if (kind == Kind::kRestart) target->failed = true;  // tried again after the wait
        rotating = false;
        not_before = std::chrono::steady_clock::now() + rotation.retry_wait;
      }
      if (quiet) {
        LogInfo("Live STT: rotation ended by the stop");
      } else {
        LogInfo("Live STT rotation failed: " + MessageOf(error, kUnknownFailure));
        RaiseError(error);
      }
    }
    Retire(std::move(replaced));
  }
};

RotatingStreamingSpeechToText::RotatingStreamingSpeechToText(std::shared_ptr<AppConfig> config,
                                                             std::string model,
                                                             RotationOptions rotation,
                                                             SpeechToTextOptions options)
    : state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->config = std::move(config);
  state_->model = std::move(model);
  state_->rotation = rotation;
  state_->options = std::move(options);
  const std::int64_t per_second =
      2 * static_cast<std::int64_t>(state_->options.sample_rate > 0 ? state_->options.sample_rate
                                                                    : 16000);
  state_->min_task_bytes = AudioBytes(rotation.min_task, per_second);
  state_->max_task_bytes =
      std::max(state_->min_task_bytes, AudioBytes(rotation.max_task, per_second));
  state_->pause_bytes = AudioBytes(rotation.pause, per_second);
  state_->longest_resend_bytes =
      std::max(state_->max_task_bytes, AudioBytes(rotation.longest_resend, per_second));
  state_->meter = LevelMeter(static_cast<int>(per_second / 2));
}

RotatingStreamingSpeechToText::~RotatingStreamingSpeechToText() {
  try {
    DisposeAsync();
  } catch (...) {
    LogInfo("Live STT: disposing failed: " + MessageOf(std::current_exception()));
  }
  state_->detached = true;
}

void RotatingStreamingSpeechToText::StartAsync(const std::string& language,
                                               const CancellationToken& token) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.started) return;
    s.language = speech::LanguageOrDefault(language);
  }
  s.tasks = CancellationSource::Linked({token});
  auto first = std::make_shared<Stretch>(0);
  auto task = s.CreateAndStart(first);
  {
    std::lock_guard lock(s.mutex);
    first->task = std::move(task);
    s.stretches.push_back(first);
    s.current = first;
    s.started = true;
  }
  // Weak: the loop's work is held by the state it runs on, and a strong pointer there would
  // keep the state alive for ever.
  s.rotation_loop = Executor::Shared().Fork([weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->RotateLoop();
  });
  LogInfo("Live STT: tasks hand over at a pause after " +
          std::to_string(s.rotation.min_task.count()) + " ms of audio, at the latest after " +
          std::to_string(s.rotation.max_task.count()) + " ms");
}

void RotatingStreamingSpeechToText::Push(PcmChunk pcm) {
  if (!pcm || pcm->empty()) return;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started) return;
  Positioned chunk{s.position, std::move(pcm)};
  s.position = chunk.End();
  s.MeasureQuiet(*chunk.pcm);
  chunk.quiet = s.quiet_run;
  if (s.stopping) return;
  if (!s.current || !s.current->task) {
    if (s.buffer.size() < kMaxBuffered) s.buffer.push_back(std::move(chunk));
    return;
  }
  s.current->Give(std::move(chunk));
  s.MaybeHandOver(s.quiet_run);
}

void RotatingStreamingSpeechToText::StopAsync(const CancellationToken& token) {
  if (WebSocketIo().get_executor().running_in_this_thread() || raising_sentences) {
    // Called from one of its own events: the stop runs on the pool, since this thread cannot
    // wait for itself, and nothing more is raised.
    state_->detached = true;
    Executor::Shared().Post([state = state_] { state->Stop(CancellationToken::None()); });
    return;
  }
  state_->Stop(token);
}

void RotatingStreamingSpeechToText::State::Stop(const CancellationToken& token) {
  std::lock_guard one_at_a_time(stop_mutex);
  {
    std::lock_guard lock(mutex);
    stopping = true;
    loop_stop = true;
  }
  // The caller's token may cut the stop short; without it every task finishes its sentences
  // within the finish time-out. Registered only once the stop is marked: a token that is
  // already cancelled cancels the tasks at once, and a connect that fails of it must find the
  // stop that caused it, not report an error.
  std::stop_callback cut_short(token.StopToken(), [this] { tasks.Cancel(); });
  wake.notify_all();
  if (rotation_loop.valid()) {
    try {
      rotation_loop.Join();
    } catch (...) {
      LogInfo("Live STT rotation loop failed: " +
              MessageOf(std::current_exception(), kUnknownFailure));
    }
  }
  std::shared_ptr<Stretch> last;
  std::shared_ptr<Task> last_task;
  {
    std::lock_guard lock(mutex);
    // A current task that failed (or whose replacement never started) gets one more go, with
    // the audio that waited meanwhile for a task.
    if (!current && !buffer.empty()) {
      current = std::make_shared<Stretch>(buffer.front().at);
      stretches.push_back(current);
    }
    if (current) {
      if (!current->task)
        for (auto& chunk : buffer) current->Hold(std::move(chunk));
      last = current;
      last_task = current->task;
    }
    current = nullptr;
    buffer.clear();
  }
  if (last) StartFinisher(last, std::move(last_task));
  {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, options.finish_timeout, [this] { return active_finishers == 0; });
  }
  tasks.Cancel();
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, ForkedWork<void>>> works;
  {
    std::lock_guard lock(works_mutex);
    works = std::move(finishers);
    finishers.clear();
  }
  for (auto& [ended, work] : works) {
    try {
      work.Join();
    } catch (...) {
      LogInfo("Live STT: a finishing task failed: " +
              MessageOf(std::current_exception(), kUnknownFailure));
    }
  }
  RaiseOutbox();
  // Sentences waiting behind a stretch that never completed are dropped with it: its audio
  // lies before them, and the owner is told where delivered text ends.
  std::deque<std::shared_ptr<Stretch>> left;
  {
    std::lock_guard lock(mutex);
    left = std::move(stretches);
    stretches.clear();
    if (!left.empty())
      LogInfo("Live STT stopped with text delivered up to byte " + std::to_string(delivered) +
              " of " + std::to_string(position));
  }
  left.clear();  // closes their tasks outside the lock: closing waits for their handlers
}

void RotatingStreamingSpeechToText::DisposeAsync() { StopAsync(CancellationToken::None()); }

std::int64_t RotatingStreamingSpeechToText::TranscribedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

std::size_t RotatingStreamingSpeechToText::BufferedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer.size();
}

}  // namespace engram
