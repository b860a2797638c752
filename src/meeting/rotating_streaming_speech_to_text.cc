#include "meeting/rotating_streaming_speech_to_text.h"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/io_context.hpp>

#include "meeting/api_streaming_speech_to_text.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "util/executor.h"
#include "util/text.h"

namespace engram {

namespace {

// Stripped from the end of every delivered sentence and from both sides of an overlap check.
constexpr char32_t kTrimSet[] = {U',', U'.', U'!', U'?', U';', U':', U'\u3001', U'\uFF0C', U'\u3002', U'\uFF01',
                                 U'\uFF1F', U'\uFF1B'};

bool InTrimSet(char32_t c) { return std::find(std::begin(kTrimSet), std::end(kTrimSet), c) != std::end(kTrimSet); }

std::vector<char32_t> StripTrailingTrimSet(std::vector<char32_t> v) {
  while (!v.empty() && InTrimSet(v.back())) v.pop_back();
  return v;
}

std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

struct RotatingStreamingSpeechToText::State : std::enable_shared_from_this<State> {
  RotatingStreamingSpeechToText* owner = nullptr;
  std::atomic<bool> detached{false};  // the owner is gone: raise nothing
  std::mutex stop_mutex;
  std::shared_ptr<AppConfig> config;
  std::string model;
  std::chrono::milliseconds interval{};
  SpeechToTextOptions options;

  mutable std::mutex mutex;
  std::condition_variable wake;  // the rotation loop's wait
  std::deque<PcmChunk> buffer;
  std::shared_ptr<ApiStreamingSpeechToText> current;
  // Chunks the current task took since its last finished sentence: the audio whose text is
  // still due. When the current task's connection fails they go to its replacement.
  std::deque<PcmChunk> unconfirmed;
  bool current_failed = false;
  bool rotating = false;
  bool started = false;
  bool stopping = false;
  bool rotate_now = false;
  bool loop_stop = false;
  std::string language;
  std::string tail;

  // Ends the inner tasks' connects and loops: cancelled last, once every task had its say.
  CancellationSource tasks;
  ForkedWork<void> rotation_loop;

  std::shared_ptr<ApiStreamingSpeechToText> CreateAndStart() {
    auto inner = std::make_shared<ApiStreamingSpeechToText>(config, model, options);
    ApiStreamingSpeechToText* raw = inner.get();
    inner->PartialText.Add([this](const std::string& text) {
      if (!detached) owner->PartialText.Raise(text);
    });
    inner->Error.Add([this, raw](const std::exception_ptr& e) { OnInnerError(raw, e); });
    inner->SentenceFinalized.Add([this, raw](const TranscriptSegment& s) {
      {
        std::lock_guard lock(mutex);
        if (current.get() == raw) unconfirmed.clear();
      }
      Finalize(s);
    });
    inner->StartAsync(language, tasks.Token());
    return inner;
  }

  // A failed current task is replaced at once and its unconfirmed audio sent again, so a
  // dropped connection loses no text; only a replacement that cannot start reaches the owner
  // (as a failed rotation). Failures of other tasks pass through.
  void OnInnerError(ApiStreamingSpeechToText* raw, const std::exception_ptr& e) {
    {
      std::lock_guard lock(mutex);
      if (current.get() == raw && !stopping) {
        if (!current_failed) {
          current_failed = true;
          rotate_now = true;
          App::LogInfo("Live STT task failed, replacing it: " + Describe(e));
        }
        wake.notify_all();
        return;
      }
    }
    if (!detached) owner->Error.Raise(e);
  }

  void Finalize(TranscriptSegment s) {
    std::string text;
    {
      std::lock_guard lock(mutex);
      auto cps = CodePoints(Trim(TrimOverlap(tail, s.Text)));
      text = Trim(FromCodePoints(StripTrailingTrimSet(std::move(cps))));
      if (IsBlank(text)) return;
      auto all = CodePoints(tail + text);
      if (all.size() > kTailLength) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(kTailLength));
      tail = FromCodePoints(all);
    }
    s.Text = text;
    if (!detached) owner->SentenceFinalized.Raise(s);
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
      App::LogInfo(std::string("Live STT rotation loop ended: ") + e.what());
    }
  }

  void Rotate() {
    std::shared_ptr<ApiStreamingSpeechToText> old;
    {
      std::lock_guard lock(mutex);
      if (rotating) return;
      rotating = true;
      old = std::move(current);
      current = nullptr;
      if (current_failed) {
        // The failed task's unconfirmed audio goes first, then what came during the rotation.
        for (auto it = unconfirmed.rbegin(); it != unconfirmed.rend(); ++it) buffer.push_front(std::move(*it));
        while (buffer.size() > kMaxBuffered) buffer.pop_back();
      }
      unconfirmed.clear();
      current_failed = false;
    }
    ForkedWork<void> old_stop;
    if (old) old_stop = Executor::Shared().Fork([old] { old->StopAsync(CancellationToken::None()); });
    try {
      // A stop that arrives meanwhile lets this connect finish, so that the audio buffered
      // since the old task stopped taking it is still sent.
      auto next = CreateAndStart();
      {
        std::lock_guard lock(mutex);
        current = next;
        while (!buffer.empty()) {
          unconfirmed.push_back(buffer.front());
          next->Push(std::move(buffer.front()));
          buffer.pop_front();
        }
        rotating = false;
      }
      if (old_stop.valid()) {
        try {
          old_stop.Join();
        } catch (const std::exception& e) {
          App::LogInfo(std::string("Live STT: stopping the previous task failed: ") + e.what());
        }
      }
    } catch (...) {
      auto error = std::current_exception();
      bool quiet;
      {
        std::lock_guard lock(mutex);
        quiet = stopping && tasks.IsCancellationRequested();
        if (!current) rotating = false;
      }
      if (old_stop.valid()) {
        try {
          old_stop.Join();
        } catch (...) {
        }
      }
      if (quiet) {
        App::LogInfo("Live STT: rotation ended by the stop");
      } else {
        App::LogInfo("Live STT rotation failed: " + Describe(error));
        if (!detached) owner->Error.Raise(error);
      }
    }
  }
};

RotatingStreamingSpeechToText::RotatingStreamingSpeechToText(std::shared_ptr<AppConfig> config, std::string model,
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
  }
  state_->detached = true;
}

void RotatingStreamingSpeechToText::StartAsync(const std::string& language, const CancellationToken& token) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.started) return;
    s.language = speech::LanguageOrDefault(language);
    s.tail.clear();
  }
  s.tasks = CancellationSource::Linked({token});
  auto first = s.CreateAndStart();
  {
    std::lock_guard lock(s.mutex);
    s.current = std::move(first);
    s.started = true;
  }
  // Weak: the loop's work is held by the state it runs on, and a strong pointer there would
  // keep the state alive for ever.
  s.rotation_loop = Executor::Shared().Fork([weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->RotateLoop();
  });
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(s.interval).count());
  App::LogInfo(std::string("Live STT rotating every ") + seconds + " s");
}

void RotatingStreamingSpeechToText::Push(PcmChunk pcm) {
  if (!pcm || pcm->empty()) return;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started) return;
  if (!s.current || s.rotating) {
    if (s.buffer.size() < kMaxBuffered) s.buffer.push_back(std::move(pcm));
    return;
  }
  if (s.unconfirmed.size() < kMaxBuffered) s.unconfirmed.push_back(pcm);
  s.current->Push(std::move(pcm));
}

void RotatingStreamingSpeechToText::StopAsync(const CancellationToken& token) {
  if (WebSocketIo().get_executor().running_in_this_thread()) {
    // Called from one of its own events: the stop runs on the pool, since the I/O thread
    // cannot wait for itself, and nothing more is raised.
    state_->detached = true;
    Executor::Shared().Post([state = state_] { state->Stop(CancellationToken::None()); });
    return;
  }
  state_->Stop(token);
}

void RotatingStreamingSpeechToText::State::Stop(const CancellationToken& token) {
  std::lock_guard one_at_a_time(stop_mutex);
  auto& s = *this;
  // The caller's token may cut the stop short; without it every task finishes its results.
  std::stop_callback cut_short(token.StopToken(), [&s] { s.tasks.Cancel(); });
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.loop_stop = true;
  }
  s.wake.notify_all();
  if (s.rotation_loop.valid()) {
    try {
      s.rotation_loop.Join();
    } catch (...) {
    }
  }
  std::shared_ptr<ApiStreamingSpeechToText> current;
  {
    std::lock_guard lock(s.mutex);
    current = std::move(s.current);
    s.current = nullptr;
    s.buffer.clear();
    s.unconfirmed.clear();
  }
  if (current) {
    try {
      current->StopAsync(CancellationToken::None());
    } catch (const std::exception& e) {
      App::LogInfo(std::string("Live STT: stopping the task failed: ") + e.what());
    }
  }
  s.tasks.Cancel();
}

void RotatingStreamingSpeechToText::DisposeAsync() { StopAsync(CancellationToken::None()); }

std::string RotatingStreamingSpeechToText::TrimOverlap(const std::string& previous, const std::string& next) {
  if (previous.empty() || next.empty()) return next;
  auto a = StripTrailingTrimSet(CodePoints(previous));
  auto b = CodePoints(next);
  std::size_t lead = 0;
  while (lead < b.size() && InTrimSet(b[lead])) ++lead;
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(lead));
  if (a.empty() || b.empty()) return next;
  for (std::size_t k = std::min({kMaxOverlap, a.size(), b.size()}); k >= 1; --k) {
    if (std::equal(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k), a.end() - static_cast<std::ptrdiff_t>(k))) {
      return TrimStart(FromCodePoints(std::vector<char32_t>(b.begin() + static_cast<std::ptrdiff_t>(k), b.end())));
    }
  }
  return next;
}

std::size_t RotatingStreamingSpeechToText::BufferedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer.size();
}

}  // namespace engram
