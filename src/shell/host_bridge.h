#pragma once
// The page-to-native message bridge. The page posts one JSON object as text, through the
// window's relay, to the message handler named kHandlerName (web_view_host.h says who is
// heard); "type" says what it asks, and each message gets one JSON answer, {"ok": true, ...}
// or {"ok": false, "error": text}, that the page's promise resolves to. In a plain browser
// there is no relay and the page works without it (web/bridge.js).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace engram {

struct HostMessage {
  // Types, compared exactly.
  static constexpr std::string_view kRecordingStart = "recording-start";
  static constexpr std::string_view kRecordingStop = "recording-stop";
  static constexpr std::string_view kShareExport = "share-export";
  static constexpr std::string_view kShowDataFolder = "show-data-folder";
  static constexpr std::string_view kOpenLink = "open-link";
  static constexpr std::string_view kLog = "log";
  static constexpr std::string_view kLogError = "log-error";
  // The page has shown its first view (sign-in or records).
  static constexpr std::string_view kReady = "ready";

  // Keys.
  static constexpr std::string_view kTypeKey = "type";
  static constexpr std::string_view kMessageKey = "message";
  static constexpr std::string_view kUrlKey = "url";
  static constexpr std::string_view kNameKey = "name";
  static constexpr std::string_view kContentKey = "content";

  // Limits: an export travels whole in one message; everything else is small.
  static constexpr std::size_t kMaxShareBytes = 64u << 20;
  static constexpr std::size_t kMaxSmallBytes = 64u << 10;
  static constexpr std::size_t kMaxUrlBytes = 8u << 10;
  static constexpr std::size_t kMaxNameBytes = 255;

  std::string type;
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<std::string> name;
  std::optional<std::string> content;
};

// Reads a message and checks its shape and size: a JSON object with a known type and, for its
// type, the keys it needs as strings within their limits. Otherwise the reason, for the log.
std::variant<HostMessage, std::string> ParseHostMessage(std::string_view text);

// The start of a text for a log line: at most max_bytes, never cutting a code point.
std::string LogExcerpt(std::string_view text, std::size_t max_bytes = 200);

// Holds the dispatcher of the page's messages.
class HostBridge {
 public:
  using Reply = std::function<void(std::string)>;
  using Callback = std::function<void(const std::string& text, Reply reply)>;

  static constexpr const char* kHandlerName = "engram";  // the health reply's "app"

  explicit HostBridge(Callback callback) : callback_(std::move(callback)) {}

  // A blank or missing body is answered and goes no further.
  void DidReceiveScriptMessage(std::optional<std::string> body, Reply reply);

 private:
  Callback callback_;
};

}  // namespace engram
