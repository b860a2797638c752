#include "meeting/rotating_streaming_speech_to_text.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "meeting/api_streaming_speech_to_text.h"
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
  std::deque<Positioned> unconfirmed;  // audio given to the task whose sentences are still due
  std::int64_t confirmed = 0;          // position its sentences reached
  std::deque<TranscriptSegment> held;  // its sentences, waiting for earlier stretches
  bool done = false;                   // every sentence of its audio arrived
  bool failed = false;                 // its task failed; a replacement is due
  int attempts = 1;

  explicit Stretch(std::int64_t at) : begin(at), end(at), confirmed(at) {}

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
    for (auto& chunk : audio) Give(std::move(chunk));
  }
};

}  // namespace

struct RotatingStreamingSpeechToText::State : std::enable_shared_from_this<State> {
  RotatingStreamingSpeechToText* owner = nullptr;
  std::atomic<bool> detached{false};  // the owner is gone or stopped from an event: raise nothing
  std::mutex stop_mutex;
  std::shared_ptr<AppConfig> config;
  std::string model;
  std::chrono::milliseconds interval{};
  SpeechToTextOptions options;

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
  bool rotate_now = false;
  bool loop_stop = false;
  int active_finishers = 0;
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
    task->PartialText.Add([this](const std::string& text) {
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
      const std::int64_t end = s.AudioEnd >= 0 ? stretch->Position(s.AudioEnd) : stretch->end;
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
        rotate_now = true;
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

  // Closes a task that failed, without waiting for anything more from it.
  void Retire(std::shared_ptr<Task> task) {
    if (!task) return;
    Track([task] { task->Finish(std::chrono::milliseconds(0), CancellationToken::None()); });
  }

  void Stop(const CancellationToken& token);

  void RotateLoop() {
    try {
      std::unique_lock lock(mutex);
      auto began = std::chrono::steady_clock::now();
      while (!loop_stop) {
        wake.wait_until(lock, began + interval, [&] { return loop_stop || rotate_now; });
        if (loop_stop) break;
        rotate_now = false;
        began = std::chrono::steady_clock::now();
        lock.unlock();
        Rotate();
        lock.lock();
      }
    } catch (const std::exception& e) {
      LogInfo(std::string("Live STT rotation loop ended: ") + e.what());
    }
  }

  // Replaces the current task: a healthy one keeps finishing its stretch while a new stretch
  // takes the live audio; a failed one is replaced within its stretch.
  void Rotate() {
    std::shared_ptr<Stretch> finishing;
    std::shared_ptr<Task> finishing_task;
    std::shared_ptr<Stretch> target;  // the stretch that gets the new task
    std::shared_ptr<Task> failed_task;
    bool give_up = false;
    {
      std::lock_guard lock(mutex);
      if (rotating || stopping) return;
      rotating = true;
      if (current && current->failed) {
        target = current;
        failed_task = std::move(target->task);
        target->task = nullptr;
        if (target->attempts >= kMaxAttempts) {
          give_up = true;
          current = nullptr;
          rotating = false;
        } else {
          ++target->attempts;
        }
      } else {
        if (current && current->task) {
          finishing = std::move(current);
          finishing_task = finishing->task;
        }
        current = nullptr;
      }
    }
    if (finishing) StartFinisher(finishing, std::move(finishing_task));
    Retire(std::move(failed_task));
    if (give_up) {
      LogInfo("Live STT: giving up on the current audio after " + std::to_string(kMaxAttempts) +
              " tasks");
      RaiseError(GaveUp());
      return;
    }
    auto stretch = target ? target : std::make_shared<Stretch>(0);
    try {
      // A stop that arrives meanwhile lets this connect finish, so that the audio buffered
      // since the old task stopped taking it is still sent.
      auto next = CreateAndStart(stretch);
      std::lock_guard lock(mutex);
      if (target) {
        target->Restart(std::move(next));
      } else {
        const std::int64_t at = buffer.empty() ? position : buffer.front().at;
        stretch->begin = stretch->end = stretch->confirmed = at;
        stretch->task = std::move(next);
        stretches.push_back(stretch);
        current = stretch;
      }
      while (!buffer.empty()) {
        current->Give(std::move(buffer.front()));
        buffer.pop_front();
      }
      rotating = false;
    } catch (...) {
      auto error = std::current_exception();
      bool quiet;
      {
        std::lock_guard lock(mutex);
        quiet = stopping && tasks.IsCancellationRequested();
        if (target) target->failed = true;  // the next period tries again
        rotating = false;
      }
      if (quiet) {
        LogInfo("Live STT: rotation ended by the stop");
      } else {
        LogInfo("Live STT rotation failed: " + MessageOf(error, kUnknownFailure));
        RaiseError(error);
      }
    }
  }
};

RotatingStreamingSpeechToText::RotatingStreamingSpeechToText(std::shared_ptr<AppConfig> config,
                                                             std::string model,
                                                             std::chrono::milliseconds interval,
                                                             SpeechToTextOptions options)
    : state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->config = std::move(config);
  state_->model = std::move(model);
  state_->interval = interval.count() > 0 ? interval : kDefaultInterval;
  state_->options = std::move(options);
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
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(s.interval).count());
  LogInfo(std::string("Live STT rotating every ") + seconds + " s");
}

void RotatingStreamingSpeechToText::Push(PcmChunk pcm) {
  if (!pcm || pcm->empty()) return;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started) return;
  Positioned chunk{s.position, std::move(pcm)};
  s.position = chunk.End();
  if (s.stopping) return;
  if (!s.current || !s.current->task) {
    if (s.buffer.size() < kMaxBuffered) s.buffer.push_back(std::move(chunk));
    return;
  }
  s.current->Give(std::move(chunk));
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
    // A current task that failed (or whose replacement never started) gets one more go.
    if (current) {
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
