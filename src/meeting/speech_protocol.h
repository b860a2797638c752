#pragma once
// The speech-to-text service's task protocol over one WebSocket per task: the client opens the
// connection (bearer credential and the data-inspection header), sends a run-task message,
// waits for task-started, sends audio as binary messages, sends finish-task and reads
// result-generated events until task-finished or task-failed. These helpers are shared by the
// per-segment and the streaming client; the time budgets of both live in SpeechToTextOptions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cancellation.h"
#include "util/json_fwd.h"
#include "util/websocket_client.h"

namespace engram {

class AppConfig;

// Time budgets and transport settings of the speech-to-text clients; the defaults are the
// production values, tests shorten them.
struct SpeechToTextOptions {
  // The rate the streamed PCM is recorded at, sent in run-task (the per-segment client sends
  // the rate of each WAV file's header instead). Values <= 0 read as 16000.
  int sample_rate = 16000;
  std::chrono::milliseconds connect_timeout{15'000};  // resolve + TCP + TLS + upgrade
  std::chrono::milliseconds start_timeout{15'000};    // run-task until task-started
  std::chrono::milliseconds result_timeout{60'000};   // longest silence of the service mid-task
  std::chrono::milliseconds finish_timeout{10'000};   // streaming stop: finish-task until finished
  std::chrono::milliseconds close_timeout{2'000};     // the closing handshake
  std::chrono::milliseconds write_timeout{30'000};    // one message
  // Waits before the per-segment client's 2nd..5th attempt.
  std::vector<std::chrono::milliseconds> retry_waits{
      std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
      std::chrono::seconds(16)};
  std::string extra_ca_file;    // PEM certificates trusted besides the system store
  std::string diagnostics_dir;  // "" = the data directory's diagnostics folder
};

namespace speech {

// Wire texts of the service.
inline constexpr const char* kAuthorizationHeader = "Authorization";
inline constexpr const char* kBearerPrefix = "Bearer ";
inline constexpr const char* kInspectionHeader = "X-DashScope-DataInspection";
inline constexpr const char* kInspectionValue = "enable";
inline constexpr const char* kRunTask = "run-task";
inline constexpr const char* kFinishTask = "finish-task";
inline constexpr const char* kStreamingMode = "duplex";
inline constexpr const char* kTaskGroup = "audio";
inline constexpr const char* kTask = "asr";
inline constexpr const char* kFunction = "recognition";
inline constexpr const char* kFormatWav = "wav";
inline constexpr const char* kFormatPcm = "pcm";
inline constexpr const char* kTaskStarted = "task-started";
inline constexpr const char* kResultGenerated = "result-generated";
inline constexpr const char* kTaskFinished = "task-finished";
inline constexpr const char* kTaskFailed = "task-failed";
inline constexpr const char* kCloseReason = "bye";
// Separates a failed task's code from its message in every failure text.
inline constexpr const char* kCodeSeparator = ": ";
// The service's error codes containing one of these (ignoring case) are final: no retry.
inline constexpr const char* kFinalErrorCodes[] = {"InvalidApiKey", "AccessDenied", "Arrearage",
                                                   "Model", "InvalidParameter"};

// Where and with what a task connects, read from the settings and the session at the moment
// of the call.
struct Endpoint {
  std::string url;
  std::string credential;
};
// Throws InvalidOperation (proxy mode without a session token) before anything is opened.
Endpoint ResolveEndpoint(const AppConfig& config);

std::string NewTaskId();  // 32 lower-case hex digits

Json RunTask(const std::string& task_id, const std::string& model, const std::string& format,
             int sample_rate, const std::string& language, bool first_switch);
Json FinishTask(const std::string& task_id);
// language, or the default meeting language when blank.
std::string LanguageOrDefault(const std::string& language);

// One received service message, as the clients read it.
struct Event {
  std::string name;  // "" when the header has no event
  std::string task_id;
  std::string error_code;
  std::string error_message;
  std::shared_ptr<const Json> message;  // the whole document; set by ParseEvent
};
// Parses one message; throws std::runtime_error on malformed JSON or a message without a
// header object.
Event ParseEvent(const std::string& text);

// One recognised sentence of a result-generated event; nothing when the event carries none
// (no output or sentence, or the skip flag set). end_ms: where the sentence ends, in
// milliseconds from the task's first audio byte, as the service reports it; a sentence without
// its own end time takes the end of its last word.
struct Sentence {
  std::optional<int> index;
  std::string text;
  std::optional<bool> end;
  std::optional<std::int64_t> end_ms;
};
std::optional<Sentence> ReadSentence(const Json& message);

// The connection of one task: the WebSocket with its headers and budgets.
std::shared_ptr<WebSocketClient> NewSocket(const SpeechToTextOptions& options);
WebSocketClient::Headers ConnectionHeaders(const std::string& credential);

void SendJson(WebSocketClient& socket, const Json& message, const CancellationToken& token);
// Reads one whole message (a close frame throws WebSocketClosed) and parses it.
Event ReceiveEvent(WebSocketClient& socket, std::chrono::milliseconds deadline,
                   const CancellationToken& token);
// Reads until task-started, ignoring anything else (results of an earlier task included);
// task-failed throws HttpError "<prefix><code>: <message>". The whole wait is bounded by
// deadline (HttpError with TimedOut()). With require_event a message whose header has no event
// throws std::runtime_error (the per-segment client's rule); without, it is ignored.
void WaitTaskStarted(WebSocketClient& socket, std::chrono::milliseconds deadline,
                     const std::string& failure_prefix, bool require_event,
                     const CancellationToken& token);
// Throws std::runtime_error when the header of the event has no event member.
void RequireEventName(const Event& event);

}  // namespace speech
}  // namespace engram
