#include "meeting/api_streaming_speech_to_text.h"

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>

#include "meeting/transcript_formatter.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {
constexpr const char* kAiDisabled =
    "Live speech-to-text needs the AI service: turn on the proxy or set an API key.";
constexpr const char* kStartFailedPrefix = "Live speech-to-text task failed to start: ";
constexpr const char* kTaskFailedPrefix = "Live speech-to-text task failed: ";
constexpr const char* kClosed = "the speech-to-text service closed the live connection";
// The index the service gives the first sentence of a task.
constexpr int kFirstSentenceIndex = 1;
}  // namespace

// Everything the I/O handlers touch. The owner waits for both chains to end before it goes away,
// so `owner` is valid whenever a handler raises an event.
struct ApiStreamingSpeechToText::State {
  IStreamingSpeechToText* owner = nullptr;
  // Set when the owner goes away without waiting for the chains (a stop from one of its own
  // event handlers, on the I/O thread, where waiting would never end): no event is raised after.
  std::atomic<bool> detached{false};
  std::shared_ptr<WebSocketClient> socket;
  std::string task_id;
  std::chrono::milliseconds result_timeout{};
  std::int64_t bytes_per_second = 32000;

  std::mutex mutex;
  std::condition_variable changed;
  bool accepting = false;     // Push queues chunks
  bool stopping = false;      // failures from here on are the stop's own doing
  bool receive_ended = true;  // the receive chain is not running
  bool send_failed = false;   // the send side reported its failure
  bool stop_begun = false;
  bool finish_sent = false;
  bool finished = false;  // task-finished came after finish-task
  int writes_in_flight = 0;
  std::map<int, std::string> sentences;  // open sentences
  // Finished sentences that wait for a lower index still open or not yet heard.
  struct HeldFinal {
    std::string text;
    std::int64_t audio_end = 0;
  };
  std::map<int, HeldFinal> held;
  int next_index = kFirstSentenceIndex;  // the lowest index not delivered nor passed over
  std::set<int> delivered;
  std::int64_t accepted_bytes = 0;   // audio Push accepted
  std::int64_t sent_bytes = 0;       // audio written to the connection
  std::int64_t confirmed_bytes = 0;  // audio whose sentences all arrived

  std::atomic<int> finalized{0};
  std::atomic<std::int64_t> pushed{0}, sent{0}, results{0};

  void RaiseError(const std::exception_ptr& error) {
    LogInfo("Live STT error: " + MessageOf(error));
    try {
      if (!detached) owner->Error.Raise(error);
    } catch (...) {
      LogInfo("Live STT error handler failed: " + MessageOf(std::current_exception()));
    }
  }

  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void OnWritten(const WebSocketResult& r, std::int64_t audio_bytes) {
    const bool audio = audio_bytes > 0;
    bool raise = false;
    {
      std::lock_guard lock(mutex);
      --writes_in_flight;
      if (r.ok()) sent_bytes += audio_bytes;
      if (!r.ok() && !stopping && !send_failed && r.kind != WebSocketResult::Kind::kCancelled) {
        send_failed = true;
        raise = true;
      }
    }
    changed.notify_all();
    if (r.ok()) {
      if (!audio) return;
      auto n = ++sent;
      if (n % 50 == 0) LogInfo("Live STT sent " + std::to_string(n) + " chunks");
      return;
    }
    if (raise) {
      try {
        r.ThrowIfFailed();
      } catch (...) {
        RaiseError(std::current_exception());
      }
    }
  }

  void ReadNext(const std::shared_ptr<State>& self) {
    socket->AsyncRead(result_timeout, [self](const WebSocketResult& r, WebSocketMessage m) {
      if (!r.ok()) return self->EndReceive(r);
      speech::Event e;
      try {
        e = speech::ParseEvent(m.data);
      } catch (...) {
        return self->EndReceive(std::current_exception());
      }
      if (e.name == speech::kResultGenerated) {
        self->HandleResult(*e.message);
      } else if (e.name == speech::kTaskFinished) {
        LogInfo("Live STT task finished");
        // The task has said all it will: sentences held for a gap in the indexes go now.
        self->Release(true);
        {
          std::lock_guard lock(self->mutex);
          if (self->finish_sent) {
            self->finished = true;
            self->confirmed_bytes = self->accepted_bytes;
          }
        }
        return self->EndReceive(nullptr);
      } else if (e.name == speech::kTaskFailed) {
        return self->EndReceive(std::make_exception_ptr(HttpError(
            kTaskFailedPrefix + e.error_code + speech::kCodeSeparator + e.error_message, false)));
      }
      self->ReadNext(self);
    });
  }

  void EndReceive(const WebSocketResult& r) {
    std::exception_ptr error;
    if (r.kind == WebSocketResult::Kind::kClosed) {
      error = std::make_exception_ptr(HttpError(kClosed, false));
    } else if (r.kind != WebSocketResult::Kind::kCancelled) {
      try {
        r.ThrowIfFailed();
      } catch (...) {
        error = std::current_exception();
      }
    }
    EndReceive(error);
  }

  void EndReceive(const std::exception_ptr& error) {
    bool raise = false;
    {
      std::lock_guard lock(mutex);
      raise = error && !stopping;
    }
    if (raise) RaiseError(error);
    {
      std::lock_guard lock(mutex);
      receive_ended = true;
    }
    changed.notify_all();
  }

  // The byte position in the task's audio where a sentence ending at end_ms ends: rounded up
  // to a whole sample, never beyond what was pushed. Without a time it ends somewhere in the
  // audio sent so far, which may hold the start of the next sentence: it is taken to end
  // where the text before it ended, so that its position never passes audio whose text is
  // still to come (what lies between may be heard again, never lost). Called under the lock.
  std::int64_t AudioEnd(std::optional<std::int64_t> end_ms) const {
    if (!end_ms) return confirmed_bytes;
    const std::int64_t ms = std::min<std::int64_t>(*end_ms, INT64_MAX / bytes_per_second - 1);
    std::int64_t bytes = (ms * bytes_per_second + 999) / 1000;
    bytes += bytes % 2;
    return std::min(bytes, accepted_bytes);
  }

  // A result updates the open sentences, or finishes one; a finished sentence is delivered
  // once per index and in index order (see the header), then the open ones go out as the
  // partial text.
  void HandleResult(const Json& message) {
    auto s = speech::ReadSentence(message);
    if (!s) return;
    int index = s->index.value_or(0);
    std::string text = TranscriptFormatter::Clean(s->text);
    bool end = s->end.value_or(false);
    auto n = ++results;
    if (n <= 3 || end)
      LogInfo("Live STT result " + std::to_string(n) + " end=" + (end ? "true" : "false") + ": " +
              text);
    std::optional<HeldFinal> unnumbered;
    {
      std::lock_guard lock(mutex);
      if (delivered.contains(index) && s->index) {
        // Already delivered: a repeat changes nothing.
        if (end) LogInfo("Live STT: sentence " + std::to_string(index) + " came again; kept once");
        return;
      }
      if (!end) {
        sentences[index] = text;
      } else if (!s->index) {
        // Without an index nothing tells a repeat from the next sentence: it goes as it came.
        sentences.erase(index);
        unnumbered = HeldFinal{text, AudioEnd(s->end_ms)};
        confirmed_bytes = std::max(confirmed_bytes, unnumbered->audio_end);
      } else {
        sentences.erase(index);
        held[index] = HeldFinal{text, AudioEnd(s->end_ms)};  // a later final replaces it
      }
    }
    Release(false, std::move(unnumbered));
  }

  // Delivers the held sentences that are due in index order: one is due when every lower index
  // was delivered and none is open; with all_due (the task ended) every held one is.
  void Release(bool all_due, std::optional<HeldFinal> unnumbered = std::nullopt) {
    std::vector<TranscriptSegment> due;
    std::string partial;
    auto add = [&](HeldFinal& final) {
      if (IsBlank(final.text)) return;
      TranscriptSegment segment;
      segment.SegmentIndex = finalized.fetch_add(1);
      segment.StartTime = NowUtc();
      segment.Text = std::move(final.text);
      segment.AudioEnd = final.audio_end;
      due.push_back(std::move(segment));
    };
    {
      std::lock_guard lock(mutex);
      if (unnumbered) add(*unnumbered);
      while (!held.empty()) {
        auto it = held.begin();
        const bool open_before = !sentences.empty() && sentences.begin()->first < it->first;
        if (!all_due && (it->first > next_index || open_before)) break;
        next_index = std::max(next_index, it->first + 1);
        delivered.insert(it->first);
        confirmed_bytes = std::max(confirmed_bytes, it->second.audio_end);
        add(it->second);
        held.erase(it);
      }
      for (const auto& [i, piece] : sentences) partial += piece;
    }
    // The task's end changes the open text only when it released a sentence.
    if (detached || (all_due && due.empty())) return;
    for (const auto& segment : due) {
      try {
        if (!detached) owner->SentenceFinalized.Raise(segment);
      } catch (...) {
        LogInfo("Live STT sentence handler failed: " + MessageOf(std::current_exception()));
      }
    }
    try {
      if (!detached) owner->PartialText.Raise(partial);
    } catch (...) {
      LogInfo("Live STT partial handler failed: " + MessageOf(std::current_exception()));
    }
  }
};

ApiStreamingSpeechToText::ApiStreamingSpeechToText(std::shared_ptr<AppConfig> config,
                                                   std::string model, SpeechToTextOptions options)
    : config_(std::move(config)),
      model_(IsBlank(model) ? std::string(Settings::kDefaultMeetingSttModel) : std::move(model)),
      options_(std::move(options)),
      state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->result_timeout = options_.result_timeout;
  state_->bytes_per_second =
      2 * static_cast<std::int64_t>(options_.sample_rate > 0 ? options_.sample_rate : 16000);
}

ApiStreamingSpeechToText::~ApiStreamingSpeechToText() {
  DisposeAsync();
  state_->detached = true;
}

std::int64_t ApiStreamingSpeechToText::PushedCount() const { return state_->pushed.load(); }
std::int64_t ApiStreamingSpeechToText::SentCount() const { return state_->sent.load(); }

std::int64_t ApiStreamingSpeechToText::TranscribedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->confirmed_bytes;
}

void ApiStreamingSpeechToText::StartAsync(const std::string& language,
                                          const CancellationToken& token) {
  if (state_->socket) return;
  auto config = config_ ? config_ : App::Config();
  if (!config->Snapshot()->AiEnabled()) throw InvalidOperation(kAiDisabled);
  auto endpoint = speech::ResolveEndpoint(*config);
  auto socket = speech::NewSocket(options_);
  std::string task_id = speech::NewTaskId();
  LogInfo("Live STT connect " + endpoint.url + " model " + model_ + " task " +
          task_id.substr(0, 8));
  try {
    socket->Connect(endpoint.url, speech::ConnectionHeaders(endpoint.credential), token);
    int rate = options_.sample_rate > 0 ? options_.sample_rate : 16000;
    speech::SendJson(
        *socket, speech::RunTask(task_id, model_, speech::kFormatPcm, rate, language, true), token);
    speech::WaitTaskStarted(*socket, options_.start_timeout, kStartFailedPrefix, false, token);
  } catch (...) {
    socket->Abort();
    throw;
  }
  auto state = state_;
  state->socket = socket;
  state->task_id = task_id;
  {
    std::lock_guard lock(state->mutex);
    state->accepting = true;
    state->receive_ended = false;
  }
  // A cancelled start token ends the task at once, quietly.
  if (token.CanBeCancelled()) {
    cancel_on_token_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        token.StopToken(), std::function<void()>([state] {
          {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
            state->accepting = false;
          }
          state->socket->Abort();
        }));
  }
  state->ReadNext(state);
}

void ApiStreamingSpeechToText::Push(PcmChunk pcm) {
  if (!pcm || pcm->empty()) return;
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.accepting) return;
    ++s.writes_in_flight;
    s.accepted_bytes += static_cast<std::int64_t>(pcm->size());
  }
  auto n = ++s.pushed;
  if (n % 50 == 0)
    LogInfo("Live STT pushed " + std::to_string(n) + " chunks (" +
            std::to_string(n * 0.08).substr(0, 6) + " s)");
  auto bytes = static_cast<std::int64_t>(pcm->size());
  s.socket->AsyncWrite(std::move(pcm), true, [state = state_, bytes](const WebSocketResult& r) {
    state->OnWritten(r, bytes);
  });
}

void ApiStreamingSpeechToText::StopAsync(const CancellationToken& token) {
  Finish(options_.finish_timeout, token);
}

bool ApiStreamingSpeechToText::Finish(std::chrono::milliseconds wait,
                                      const CancellationToken& token) {
  return End(true, wait, token);
}

void ApiStreamingSpeechToText::Close() {
  End(false, std::chrono::milliseconds(0), CancellationToken::None());
}

bool ApiStreamingSpeechToText::End(bool ask_for_results, std::chrono::milliseconds wait,
                                   const CancellationToken& token) {
  auto& s = *state_;
  bool finish = false;
  bool on_io_thread = WebSocketIo().get_executor().running_in_this_thread();
  {
    std::lock_guard lock(s.mutex);
    if (!s.socket || s.stop_begun) return false;
    s.stop_begun = true;
    s.accepting = false;
    finish = ask_for_results && !s.stopping && !s.receive_ended;
    if (on_io_thread || !ask_for_results) s.stopping = true;
  }
  if (!ask_for_results) s.detached = true;
  if (on_io_thread) {
    // Called from one of this task's own events: the I/O thread cannot wait for itself, so
    // the task ends at once and raises nothing more.
    s.detached = true;
    s.socket->Abort();
    LogInfo("Live STT stopped from the I/O thread; last results dropped");
    return false;
  }
  std::stop_callback wake(token.StopToken(), [&s] {
    std::lock_guard lock(s.mutex);
    s.changed.notify_all();
  });
  if (finish && s.socket->IsOpen()) {
    // finish-task goes out after every chunk queued before it.
    {
      std::lock_guard lock(s.mutex);
      ++s.writes_in_flight;
      s.finish_sent = true;
    }
    s.socket->AsyncWrite(DumpJson(speech::FinishTask(s.task_id)), false,
                         [state = state_](const WebSocketResult& r) { state->OnWritten(r, 0); });
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] {
      return s.writes_in_flight == 0 || s.receive_ended || token.IsCancellationRequested();
    });
    bool ended = s.changed.wait_for(
        lock, wait, [&] { return s.receive_ended || token.IsCancellationRequested(); });
    if (!ended) LogInfo("Live STT: no task-finished within the wait; closing");
  }
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.socket->Close(speech::kCloseReason);
  s.socket->Abort();
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.receive_ended && s.writes_in_flight == 0; });
  }
  LogInfo("Live STT stopped: pushed " + std::to_string(s.pushed.load()) + ", sent " +
          std::to_string(s.sent.load()) + ", results " + std::to_string(s.results.load()));
  std::lock_guard lock(s.mutex);
  return s.finished;
}

void ApiStreamingSpeechToText::DisposeAsync() {
  try {
    StopAsync(CancellationToken::None());
  } catch (...) {
    LogInfo("Live STT: stopping on dispose failed: " + MessageOf(std::current_exception()));
  }
  cancel_on_token_.reset();
  // A stop made from an event returned without waiting; the owner may only go once no
  // handler of this task runs any more.
  if (!WebSocketIo().get_executor().running_in_this_thread()) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.receive_ended && s.writes_in_flight == 0; });
  }
}

}  // namespace engram
