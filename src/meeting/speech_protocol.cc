/*
 * Builds the JSON messages that open and close a speech task on a WebSocket and turns the
 * service's replies into events and sentences. A connection takes its address and credential from
 * the settings, then its socket and headers, after which the run message is sent and the wait for
 * the started event begins. Every later reply takes the same way through the event parser, and the
 * sentence reader works on the parsed message. No state is kept between calls: the task id, passed
 * in by the caller, ties the messages of one task together.
 */
#include "meeting/speech_protocol.h"

#include "accounts/auth_service.h"
#include "settings/app_config.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/json.h"
#include "util/text.h"

namespace engram::speech {

namespace {
constexpr const char* kNoSessionToken = "Sign in to use speech-to-text through the account server.";
}

Endpoint ResolveEndpoint(const AppConfig& config) {
  // One snapshot serves the whole choice, so the address and the credential come from the same
  // settings even if these change meanwhile.
  auto s = config.Snapshot();
  Endpoint e;
  if (s->AiUseProxy) {
    auto token = AuthService::SyncToken();
    // Through the proxy a missing or blank token throws here, before a connection is tried.
    if (!token || IsBlank(*token)) throw InvalidOperation(kNoSessionToken);
    e.url = s->AsrProxyWebSocketUrl();
    e.credential = *token;
  } else {
    e.url = s->AsrWebSocketUrl();
    e.credential = s->ApiKey;
  }
  return e;
}

std::string NewTaskId() { return NewGuidN(); }

// RunTask sends exactly one language hint, so a blank language has to become the default rather
// than an empty hint.
std::string LanguageOrDefault(const std::string& language) {
  return IsBlank(language) ? std::string(Settings::kDefaultMeetingLanguage) : language;
}

Json RunTask(const std::string& task_id, const std::string& model, const std::string& format,
             int sample_rate, const std::string& language, bool first_switch) {
  Json header = Json::object();
  header["action"] = kRunTask;
  header["task_id"] = task_id;
  header["streaming"] = kStreamingMode;
  Json parameters = Json::object();
  parameters["format"] = format;
  parameters["sample_rate"] = sample_rate;
  parameters["language_hints"] = Json::array({LanguageOrDefault(language)});
  parameters["semantic_punctuation_enabled"] = first_switch;
  parameters["punctuation_prediction_enabled"] = true;
  Json payload = Json::object();
  payload["task_group"] = kTaskGroup;
  payload["task"] = kTask;
  payload["function"] = kFunction;
  payload["model"] = model;
  payload["parameters"] = std::move(parameters);
  payload["input"] = Json::object();
  Json message = Json::object();
  message["header"] = std::move(header);
  message["payload"] = std::move(payload);
  return message;
}

// task_id must be the one RunTask was given, since nothing else in the message names the task to
// finish.
Json FinishTask(const std::string& task_id) {
  Json header = Json::object();
  header["action"] = kFinishTask;
  header["task_id"] = task_id;
  header["streaming"] = kStreamingMode;
  Json payload = Json::object();
  payload["input"] = Json::object();
  Json message = Json::object();
  message["header"] = std::move(header);
  message["payload"] = std::move(payload);
  return message;
}

namespace {
// A missing key, a null and a value of another type all give "", so a caller can't tell them from
// an empty text. The type is tested first because get would throw on a non-string.
std::string TextOrEmpty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A time in milliseconds: a non-negative integer, nothing otherwise (null included).
std::optional<std::int64_t> Millis(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for unsigned values too. A value
  // above INT64_MAX ends as nothing instead of turning negative in the cast; 1200.0 is a float and
  // gives nothing either.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return v;
  }
  return std::nullopt;
}
}  // namespace

// Throws when the text is not a JSON object or has no header object. A missing event name is no
// error here: name stays empty, and RequireEventName is the stricter check.
Event ParseEvent(const std::string& text) {
  Event e;
  auto parsed = TryParseJson(text);
  if (!parsed || !parsed->is_object())
    throw std::runtime_error("the speech-to-text service sent a message that is not a JSON object");
  // The document moves into shared storage first, so header below points into the message the
  // event keeps, not into the emptied parsed.
  e.message = std::make_shared<const Json>(std::move(*parsed));
  auto header = e.message->find("header");
  if (header == e.message->end() || !header->is_object())
    throw std::runtime_error("the speech-to-text service sent a message without a header");
  e.name = TextOrEmpty(*header, "event");
  e.task_id = TextOrEmpty(*header, "task_id");
  e.error_code = TextOrEmpty(*header, "error_code");
  e.error_message = TextOrEmpty(*header, "error_message");
  return e;
}

// Gives nothing when a level on the way to payload.output.sentence is missing or not an object, so
// events that carry no sentence can be passed in as well.
std::optional<Sentence> ReadSentence(const Json& message) {
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return std::nullopt;
  auto output = payload->find("output");
  if (output == payload->end() || !output->is_object()) return std::nullopt;
  auto sentence = output->find("sentence");
  if (sentence == output->end() || !sentence->is_object()) return std::nullopt;
  auto skip = sentence->find("heartbeat");
  // Only a boolean true drops the sentence; a null or false heartbeat is read like any other.
  if (skip != sentence->end() && skip->is_boolean() && skip->get<bool>()) return std::nullopt;
  Sentence s;
  auto index = sentence->find("sentence_id");
  if (index != sentence->end() && index->is_number_integer()) {
    auto v = index->get<std::int64_t>();
    // An id outside the int range, such as 2147483648, leaves index unset by this message instead
    // of wrapping to another number.
    if (v >= INT32_MIN && v <= INT32_MAX) s.index = static_cast<int>(v);
  }
  s.text = TextOrEmpty(*sentence, "text");
  auto end = sentence->find("sentence_end");
  if (end != sentence->end() && end->is_boolean()) s.end = end->get<bool>();
  s.end_ms = Millis(*sentence, "end_time");
  // Without a usable end time of its own, the sentence ends where its last word does: a null
  // end_time with a last word ending at 1840 gives 1840.
  if (!s.end_ms) {
    auto words = sentence->find("words");
    if (words != sentence->end() && words->is_array() && !words->empty() &&
        words->back().is_object())
      s.end_ms = Millis(words->back(), "end_time");
  }
  return s;
}

std::shared_ptr<WebSocketClient> NewSocket(const SpeechToTextOptions& options) {
  WebSocketClient::Options o;
  o.connect_timeout = options.connect_timeout;
  o.write_timeout = options.write_timeout;
  o.close_timeout = options.close_timeout;
  o.keep_alive = std::chrono::seconds(30);
  o.extra_ca_file = options.extra_ca_file;
  return WebSocketClient::Create(o);
}

WebSocketClient::Headers ConnectionHeaders(const std::string& credential) {
  return {{kAuthorizationHeader, std::string(kBearerPrefix) + credential},
          {kInspectionHeader, kInspectionValue}};
}

void SendJson(WebSocketClient& socket, const Json& message, const CancellationToken& token) {
  socket.Write(DumpJson(message), false, token);
}

Event ReceiveEvent(WebSocketClient& socket, std::chrono::milliseconds deadline,
                   const CancellationToken& token) {
  auto m = socket.Read(deadline, token);
  return ParseEvent(m.data);
}

// Expects an event from ParseEvent, which has made sure of the header, so at() finds it. Only the
// key's presence counts, not its type.
void RequireEventName(const Event& event) {
  if (!event.message->at("header").contains("event"))
    throw std::runtime_error("the speech-to-text service sent a message without an event");
}

void WaitTaskStarted(WebSocketClient& socket, std::chrono::milliseconds deadline,
                     const std::string& failure_prefix, bool require_event,
                     const CancellationToken& token) {
  // The deadline covers the whole wait, not each read: with 5000 ms and an unrelated event after
  // 1200, the next read gets 3800.
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond left counts as time-out and a read is never
    // given a zero or negative wait.
    if (left.count() <= 0)
      throw HttpError("the speech-to-text service did not start the task in time", true);
    Event e;
    try {
      e = ReceiveEvent(socket, left, token);
    } catch (const HttpError& error) {
      // A read that times out gets the same message as the check above; other errors pass
      // unchanged.
      if (error.TimedOut())
        throw HttpError("the speech-to-text service did not start the task in time", true);
      throw;
    }
    if (require_event) RequireEventName(e);
    if (e.name == kTaskStarted) return;
    // Thrown with false where the time-outs pass true, which keeps a refused task apart from a
    // slow one. Events with other names are skipped and the wait goes on.
    if (e.name == kTaskFailed)
      throw HttpError(failure_prefix + e.error_code + kCodeSeparator + e.error_message, false);
  }
}

}  // namespace engram::speech
