#pragma once
// The one gateway to the outside AI service (an OpenAI-compatible chat-completion, vision and
// embeddings interface). Each call reads the settings afresh and picks its mode: direct (the
// provider's base URLs and the user's API keys) or proxy (the account server's AI proxy and
// the session token). Any thread may call any operation concurrently.
//
// Every call passes the client's back-off (Backoff()): while the service keeps failing or
// timing out, chats are refused at once with AiUnavailable and embeddings give nothing, with
// no request sent; the connection test always goes through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_backoff.h"
#include "util/cancellation.h"

namespace engram {

class AppConfig;
class HttpClient;
struct Settings;

struct ChatMessage {
  std::string Role;  // "system", "user" or "assistant"
  std::string Content;
  bool operator==(const ChatMessage&) const = default;
};

// The AI service answered with a status outside 200-299.
class AiStatusError : public std::runtime_error {
 public:
  AiStatusError(const std::string& what, int status) : std::runtime_error(what), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

// The call was refused without being sent: the AI service kept failing and is left alone for a
// while (see AiBackoff).
class AiUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Time budgets; the defaults are the real values, tests shrink them.
struct AiServiceTimings {
  std::chrono::milliseconds chat_timeout{60000};    // whole chat exchange
  std::chrono::milliseconds vision_timeout{60000};  // whole image-analysis exchange
  std::chrono::milliseconds embed_attempt_timeout{4000};
  std::chrono::milliseconds embed_retry_pause{300};  // doubled per failed attempt
  std::chrono::milliseconds ping_timeout{15000};
  // When calls stop being sent after failures in a row, and for how long.
  AiBackoff::Options backoff;
};

// What the account server says its proxies offer (GET /api/server/info); each nothing until
// it has said, or when it is a server that does not say.
struct AccountServerOffers {
  std::optional<bool> ai;
  std::optional<bool> speech_to_text;
  bool operator==(const AccountServerOffers&) const = default;
};

class AiService {
 public:
  using Vectors = std::vector<std::vector<float>>;
  using TokenProvider = std::function<std::optional<std::string>()>;

  // Why Enabled() is false: no API key in direct mode, nobody signed in for the proxy, or the
  // account server, whose proxy is in use, offers no AI.
  enum class Off { kNot, kNoKey, kSignedOut, kServerWithoutAi };

  struct PingResult {
    bool Ok = false;
    std::int64_t ElapsedMs = 0;
    std::string Message;
  };

  static constexpr const char* kRoleSystem = "system";
  static constexpr const char* kRoleUser = "user";
  static constexpr const char* kRoleAssistant = "assistant";
  // Recorded beside vectors when the embedding-model setting is blank.
  static constexpr const char* kDefaultEmbeddingModelName = "text-embedding-ada-002";
  static constexpr const char* kNotConfiguredText = "AI is not configured";
  // The ping's answer when the account server's proxy has no AI behind it.
  static constexpr const char* kServerWithoutAiText =
      "The account server offers no AI: save an API key here, or set ENGRAM_SERVER_AI_BASE_URL "
      "(and "
      "ENGRAM_SERVER_AI_KEY) where the server runs.";
  static constexpr const char* kEmbeddingFailedText = "Embedding failed";
  static constexpr const char* kPingTimeoutText = "The AI service did not answer in time";
  static constexpr const char* kRetryableStatusPrefix = "AI service answered HTTP ";
  // Why a call was refused while the client backs off (AiUnavailable's text begins with it).
  static constexpr const char* kNotAnsweringText = "The AI service is not answering";

  // A null config means App::Config(), looked up on every call.
  explicit AiService(std::shared_ptr<AppConfig> config = nullptr, AiServiceTimings timings = {});
  ~AiService();
  AiService(const AiService&) = delete;
  AiService& operator=(const AiService&) = delete;

  // Where proxy mode gets the session token. Read on every call.
  static void SetProxyTokenProvider(TokenProvider provider);
  // Installs the provider only when none is set yet; true when it was installed.
  static bool SetProxyTokenProviderIfUnset(TokenProvider provider);

  // The clients shared by every instance that keeps the default time-outs.
  static const HttpClient& ChatHttp();
  static const HttpClient& VisionHttp();

  // What the account server said it offers, as start-up's watch of its server information
  // last read it. Judges only the account server's own proxy (no AiProxyBaseUrl of another).
  void SetAccountServerOffers(const AccountServerOffers& offers);
  AccountServerOffers AccountServerOffersNow() const;
  // Called (on the calling thread, after the request) when the account server's own AI proxy
  // answers 503, as it does once its AI service is gone: what it offers is worth asking again.
  void SetProxyUnavailableHandler(std::function<void()> handler);

  // ---- Derived values (read from the current settings) ----
  std::string ProxyToken() const;  // "" without a provider or token
  std::string ProxyBase() const;
  bool Enabled() const;
  Off WhyOff() const;  // kNot while Enabled()
  // False only when speech-to-text would go through the account server's proxy and the server
  // said it has none.
  bool SpeechToTextOffered() const;
  std::string VisionKey() const;
  std::string VisionBaseUrl() const;
  std::string VisionModelName() const;
  bool VisionEnabled() const;
  std::string EmbeddingModelName() const;

  // ---- Operations ----
  // The reply text. Throws InvalidOperation when AI is not configured (or proxy mode has no
  // token), AiStatusError on a status outside 200-299, HttpError on transport failure or the
  // client time-out, OperationCancelled, and std::runtime_error on a malformed reply.
  std::string ChatAsync(const std::vector<ChatMessage>& messages, bool json,
                        const CancellationToken& token = CancellationToken::None()) const;
  // content_json is the user message's content as JSON text (normally an array of content
  // parts, see VisionContent) and is sent unchanged. max_tokens is sent only when above 0.
  std::string ChatVisionAsync(std::string_view content_json, bool json,
                              std::optional<int> max_tokens,
                              const CancellationToken& token = CancellationToken::None()) const;
  // The content parts of one prompt and one image: a text part and a data-URL image part.
  static std::string VisionContent(std::string_view prompt, std::string_view mime_type,
                                   std::string_view image_bytes);

  // One vector per text, in input order, or nothing on failure (disabled, no texts, a
  // refused request, exhausted retries). Throws only OperationCancelled.
  std::optional<Vectors> TryEmbedAsync(
      const std::vector<std::string>& texts,
      const CancellationToken& token = CancellationToken::None()) const;
  // As TryEmbedAsync; failure throws InvalidOperation whose message says why
  // (kEmbeddingFailedText, then the cause).
  Vectors EmbedAsync(const std::vector<std::string>& texts,
                     const CancellationToken& token = CancellationToken::None()) const;

  // A connection test through chat; never throws. Sent also while the client backs off; an
  // answer ends the back-off.
  PingResult PingAsync(const CancellationToken& token = CancellationToken::None()) const;

  // Whether calls are sent now, and when they will be again.
  AiBackoff& Backoff() const { return *backoff_; }

 private:
  // The chat operations' sender. body_json is the request body (a JSON object as text). In
  // direct mode an unset base URL or key falls back to the settings. A forced call is sent
  // also while the client backs off.
  std::string SendChat(std::string_view body_json, const HttpClient& client,
                       const CancellationToken& token, const std::optional<std::string>& base_url,
                       const std::optional<std::string>& key, bool forced) const;
  std::string Chat(const std::vector<ChatMessage>& messages, bool json,
                   const CancellationToken& token, bool forced) const;
  std::shared_ptr<const Settings> Current() const;
  std::string ProxyTokenOf() const;
  bool EnabledFor(const Settings& s) const;
  Off WhyOffFor(const Settings& s) const;
  // TryEmbedAsync, with the reason of a failure in `why`.
  std::optional<Vectors> Embed(const std::vector<std::string>& texts,
                               const CancellationToken& token, std::string& why) const;
  // Tells the handler when a request through the account server's proxy answered 503.
  void NoteProxyStatus(const Settings& s, int status) const;
  std::string BuildChatBody(const Settings& s, const std::vector<ChatMessage>& messages,
                            bool json) const;

  std::shared_ptr<AppConfig> config_;
  AiServiceTimings timings_;
  std::shared_ptr<const HttpClient> chat_http_;
  std::shared_ptr<const HttpClient> vision_http_;
  std::unique_ptr<AiBackoff> backoff_;
  // AccountServerOffers as two tri-states: -1 not said, 0 no, 1 yes.
  std::atomic<int> server_ai_{-1};
  std::atomic<int> server_speech_{-1};
  mutable std::mutex handler_mutex_;
  std::shared_ptr<const std::function<void()>> proxy_unavailable_;  // under handler_mutex_
};

}  // namespace engram
