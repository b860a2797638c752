/*
 * Sends chat, image and embedding requests to an AI service, directly with the user's keys or
 * through a proxy with a session token. A call checks a settings snapshot, takes a pass from the
 * back-off, posts JSON and tells the pass how the service behaved. Chat and image requests meet in
 * SendChat; Embed has its own loop, with a second attempt. The token provider is shared by the
 * whole process, while the back-off, the server's offers and the 503 handler belong to one
 * instance.
 */
#include "ai/ai_service.h"

#include <mutex>

#include "settings/app.h"
#include "settings/app_config.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

constexpr const char* kChatPath = "/chat/completions";
constexpr const char* kEmbeddingsPath = "/embeddings";
constexpr double kTemperature = 0.2;
constexpr const char* kPingPrompt = "Reply with the single word: pong";
constexpr std::chrono::milliseconds kDefaultHttpTimeout{60000};
constexpr int kEmbedAttempts = 2;

// Guards ProviderSlot. Both are function-local statics, built on first use, so a provider can be
// set during static initialization of another source file.
std::mutex& ProviderMutex() {
  static std::mutex m;
  return m;
}
// Holds a pointer to an immutable function: a reader copies the pointer under the lock and can
// still call the old provider after a setter has replaced it.
std::shared_ptr<const AiService::TokenProvider>& ProviderSlot() {
  static std::shared_ptr<const AiService::TokenProvider> slot;
  return slot;
}
std::shared_ptr<const AiService::TokenProvider> LoadProvider() {
  std::lock_guard lock(ProviderMutex());
  return ProviderSlot();
}

// The request paths start with a slash, so a base ending in "/v1//" is cut to "/v1" to avoid
// doubled slashes in the address.
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The largest AI answer that is read: a chat answer is a few KiB, a batch of embeddings a few
// MiB at most. A larger one (from a faulty service or proxy) fails the call unread.
constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;

HttpClientRequest JsonPost(const std::string& url, const std::string& key, std::string body) {
  HttpClientRequest req;
  req.max_body_bytes = kMaxReplyBytes;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + key},
                 {"Content-Type", "application/json; charset=utf-8"}};
  req.body = std::move(body);
  return req;
}

// The proxy in use is the account server's own: no proxy address of another is set.
bool ThroughAccountServer(const Settings& s) { return s.AiUseProxy && IsBlank(s.AiProxyBaseUrl); }

// Packs the three states into one int that can be stored and loaded as a single value: -1 not
// said, 0 no, 1 yes.
int TriState(std::optional<bool> value) { return value ? (*value ? 1 : 0) : -1; }
std::optional<bool> FromTriState(int value) {
  if (value < 0) return std::nullopt;
  return value == 1;
}

// The statuses on which Embed tries again. Others, such as 400 or 401, end the call at the first
// attempt, as the same request would likely meet the same answer.
bool IsRetryableStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// An overloaded or broken service; any other status is an answer (the service is there).
bool IsServiceFailure(int status) { return status == 429 || status >= 500; }

std::string RefusalText(const AiBackoff& backoff) {
  // Rounded up, so the text does not promise too early a retry: 29,400 ms left reads as 30 s.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(backoff.RetryIn()).count();
  return std::string(AiService::kNotAnsweringText) + "; it is tried again in " +
         std::to_string(seconds) + " s";
}

// The text of the first choice's message; null content is "". Throws on any other shape.
std::string ReplyText(const std::string& body) {
  auto doc = TryParseJson(body);
  if (!doc) throw std::runtime_error("The AI reply is not valid JSON");
  const Json* choices = Member(*doc, "choices");
  if (!choices || !choices->is_array() || choices->empty())
    throw std::runtime_error("The AI reply has no choices");
  const Json* message = Member((*choices)[0], "message");
  const Json* content = message ? Member(*message, "content") : nullptr;
  if (!content) throw std::runtime_error("The AI reply has no message content");
  if (content->is_null()) return {};
  if (!content->is_string())
    throw std::runtime_error("The AI reply's message content is not a string");
  return content->get<std::string>();
}

// Vectors in the order of the reply's data array. Nothing when the count differs from
// expected; throws when the reply has another shape.
std::optional<AiService::Vectors> ParseEmbeddings(const std::string& body, std::size_t expected) {
  auto doc = TryParseJson(body);
  if (!doc) throw std::runtime_error("The embeddings reply is not valid JSON");
  const Json* data = Member(*doc, "data");
  if (!data || !data->is_array())
    throw std::runtime_error("The embeddings reply has no data array");
  // The vectors belong to the texts by position, so with another count no pairing can be relied
  // on. Embed returns this case at once, whereas the exceptions thrown here count as a failed
  // attempt and are tried again.
  if (data->size() != expected) return std::nullopt;
  AiService::Vectors out;
  out.reserve(data->size());
  for (const auto& element : *data) {
    const Json* embedding = Member(element, "embedding");
    if (!embedding || !embedding->is_array())
      throw std::runtime_error("An embeddings element has no embedding array");
    std::vector<float> v;
    v.reserve(embedding->size());
    for (const auto& x : *embedding) {
      // Integers pass as well, so a component written as 0 or 1 without a decimal point is
      // accepted.
      if (!x.is_number())
        throw std::runtime_error("An embedding holds a value that is not a number");
      v.push_back(static_cast<float>(x.get<double>()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

AiService::AiService(std::shared_ptr<AppConfig> config, AiServiceTimings timings)
    : config_(std::move(config)), timings_(timings) {
  // The shared clients serve every instance that keeps the real time-outs.
  auto shared_or_own = [](std::chrono::milliseconds timeout, const HttpClient& shared) {
    // An aliasing pointer with an empty owner: it refers to the static client and deletes nothing.
    // With a chat_timeout of 60000 ms the shared client is used; with 5000 ms the instance gets a
    // client of its own.
    if (timeout == kDefaultHttpTimeout)
      return std::shared_ptr<const HttpClient>(std::shared_ptr<void>(), &shared);
    return std::shared_ptr<const HttpClient>(std::make_shared<HttpClient>(timeout));
  };
  chat_http_ = shared_or_own(timings_.chat_timeout, ChatHttp());
  vision_http_ = shared_or_own(timings_.vision_timeout, VisionHttp());
  backoff_ = std::make_unique<AiBackoff>(timings_.backoff);
}

AiService::~AiService() = default;

void AiService::SetProxyTokenProvider(TokenProvider provider) {
  // An empty function becomes a null pointer, which removes the provider; ProxyTokenOf then
  // returns an empty token.
  auto p = provider ? std::make_shared<const TokenProvider>(std::move(provider)) : nullptr;
  std::lock_guard lock(ProviderMutex());
  ProviderSlot() = std::move(p);
}

bool AiService::SetProxyTokenProviderIfUnset(TokenProvider provider) {
  if (!provider) return false;
  auto p = std::make_shared<const TokenProvider>(std::move(provider));
  // The test and the store share one lock, so of two callers racing to install a provider exactly
  // one gets true.
  std::lock_guard lock(ProviderMutex());
  if (ProviderSlot()) return false;
  ProviderSlot() = std::move(p);
  return true;
}

const HttpClient& AiService::ChatHttp() {
  static const HttpClient client(kDefaultHttpTimeout);
  return client;
}

const HttpClient& AiService::VisionHttp() {
  static const HttpClient client(kDefaultHttpTimeout);
  return client;
}

// Without a configuration of its own the instance follows the application's. Callers hold on to
// the snapshot, so the values they read from it belong together even if settings are saved
// meanwhile.
std::shared_ptr<const Settings> AiService::Current() const {
  auto config = config_ ? config_ : App::Config();
  return config->Snapshot();
}

// No provider and a provider without a token both give an empty string; callers test it with
// IsBlank.
std::string AiService::ProxyTokenOf() const {
  auto provider = LoadProvider();
  if (!provider) return {};
  // The provider runs outside the lock: it may take locks of its own.
  auto token = (*provider)();
  return token ? *token : std::string();
}

std::string AiService::ProxyToken() const { return ProxyTokenOf(); }

std::string AiService::ProxyBase() const { return Current()->NormalizedAiProxyBaseUrl(); }

void AiService::SetAccountServerOffers(const AccountServerOffers& offers) {
  server_ai_.store(TriState(offers.ai));
  server_speech_.store(TriState(offers.speech_to_text));
}

AccountServerOffers AiService::AccountServerOffersNow() const {
  return {FromTriState(server_ai_.load()), FromTriState(server_speech_.load())};
}

void AiService::SetProxyUnavailableHandler(std::function<void()> handler) {
  auto h = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard lock(handler_mutex_);
  proxy_unavailable_ = std::move(h);
}

// Only a 503 from the account server's own proxy counts, not one from a direct service or another
// proxy. The handler is copied under the lock and called outside it, so it may replace itself. It
// runs on the thread of the AI call, which waits for it.
void AiService::NoteProxyStatus(const Settings& s, int status) const {
  if (status != 503 || !ThroughAccountServer(s)) return;
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = proxy_unavailable_;
  }
  if (handler) (*handler)();
}

// The order decides which reason is given: direct mode looks only at the key, proxy mode first at
// the token and then at the server's answer. Signed in, with no other proxy address set and
// server_ai_ at 0, the result is kServerWithoutAi; with another proxy address, or server_ai_ at
// -1, it is kNot.
AiService::Off AiService::WhyOffFor(const Settings& s) const {
  if (!s.AiUseProxy) return s.AiEnabled() ? Off::kNot : Off::kNoKey;
  if (IsBlank(ProxyTokenOf())) return Off::kSignedOut;
  // A server that has not said (or an older one) is taken at its word that it has AI.
  if (ThroughAccountServer(s) && server_ai_.load() == 0) return Off::kServerWithoutAi;
  return Off::kNot;
}

bool AiService::EnabledFor(const Settings& s) const { return WhyOffFor(s) == Off::kNot; }

bool AiService::Enabled() const { return EnabledFor(*Current()); }

AiService::Off AiService::WhyOff() const { return WhyOffFor(*Current()); }

// Speaks only of the server's offer: it is false after a clear "no" from the account server in
// use, and true in direct mode whether or not a key is set.
bool AiService::SpeechToTextOffered() const {
  return !(ThroughAccountServer(*Current()) && server_speech_.load() == 0);
}

// Key, address and model for images each fall back to the chat setting on their own. With only
// VisionModel set, that model is asked for at the chat address with the chat key.
std::string AiService::VisionKey() const {
  auto s = Current();
  return IsBlank(s->VisionApiKey) ? s->ApiKey : s->VisionApiKey;
}

std::string AiService::VisionBaseUrl() const {
  auto s = Current();
  if (IsBlank(s->VisionBaseUrl)) return s->NormalizedBaseUrl();
  return TrimTrailingSlashes(Trim(s->VisionBaseUrl));
}

std::string AiService::VisionModelName() const {
  auto s = Current();
  return IsBlank(s->VisionModel) ? s->Model : s->VisionModel;
}

bool AiService::VisionEnabled() const {
  auto s = Current();
  if (IsBlank(VisionModelName())) return false;
  // With the proxy no key is needed here; SendChat checks the session token when the request is
  // made.
  if (s->AiUseProxy) return !(ThroughAccountServer(*s) && server_ai_.load() == 0);
  return !IsBlank(VisionKey());
}

std::string AiService::EmbeddingModelName() const {
  auto s = Current();
  return IsBlank(s->EmbeddingModel) ? std::string(kDefaultEmbeddingModelName) : s->EmbeddingModel;
}

std::string AiService::BuildChatBody(const Settings& s, const std::vector<ChatMessage>& messages,
                                     bool json) const {
  Json body = Json::object();
  body["model"] = s.Model;
  body["temperature"] = kTemperature;
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(Json{{"role", m.Role}, {"content", m.Content}});
  body["messages"] = std::move(list);
  // This only asks the service for a JSON object. The answer still comes back as plain text, and
  // parsing it is left to the caller.
  if (json) body["response_format"] = Json{{"type", "json_object"}};
  return DumpJson(body);
}

std::string AiService::ChatAsync(const std::vector<ChatMessage>& messages, bool json,
                                 const CancellationToken& token) const {
  return Chat(messages, json, token, /*forced=*/false);
}

std::string AiService::Chat(const std::vector<ChatMessage>& messages, bool json,
                            const CancellationToken& token, bool forced) const {
  auto s = Current();
  if (!EnabledFor(*s)) throw InvalidOperation("AI is not configured");
  // No address or key is passed, which makes SendChat use the chat settings. Only PingAsync sets
  // forced.
  return SendChat(BuildChatBody(*s, messages, json), *chat_http_, token, std::nullopt, std::nullopt,
                  forced);
}

std::string AiService::ChatVisionAsync(std::string_view content_json, bool json,
                                       std::optional<int> max_tokens,
                                       const CancellationToken& token) const {
  if (!VisionEnabled()) throw InvalidOperation("Image analysis is not configured");
  // Parsed first so that the parts are nested in the body as JSON; inserted as a string they would
  // be sent as quoted text. VisionContent builds content of this form.
  auto content = TryParseJson(content_json);
  if (!content) throw std::invalid_argument("The image request content is not JSON");
  Json body = Json::object();
  body["model"] = VisionModelName();
  body["temperature"] = kTemperature;
  body["messages"] = Json::array({Json{{"role", kRoleUser}, {"content", std::move(*content)}}});
  body["stream"] = false;
  if (json) body["response_format"] = Json{{"type", "json_object"}};
  // Zero or a negative number is treated like no limit given, and the field is left out.
  if (max_tokens && *max_tokens > 0) body["max_tokens"] = *max_tokens;
  return SendChat(DumpJson(body), *vision_http_, token, VisionBaseUrl(), VisionKey(),
                  /*forced=*/false);
}

std::string AiService::VisionContent(std::string_view prompt, std::string_view mime_type,
                                     std::string_view image_bytes) {
  Json parts = Json::array();
  parts.push_back(Json{{"type", "text"}, {"text", std::string(prompt)}});
  // The image travels inside the JSON as a data URL: image/png with the bytes "abc" becomes
  // "data:image/png;base64,YWJj". Base64 makes the image about a third larger.
  std::string url = "data:" + std::string(mime_type) + ";base64," + Base64Encode(image_bytes);
  parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
  return DumpJson(parts);
}

std::string AiService::SendChat(std::string_view body_json, const HttpClient& client,
                                const CancellationToken& token,
                                const std::optional<std::string>& base_url,
                                const std::optional<std::string>& key, bool forced) const {
  auto s = Current();
  std::string base, credential;
  // In proxy mode base_url and key are ignored: image requests go to the same proxy as chat and
  // differ by the model in the body.
  if (s->AiUseProxy) {
    base = s->NormalizedAiProxyBaseUrl();
    credential = ProxyTokenOf();
    // A blank token would only make a malformed Authorization header.
    if (IsBlank(credential))
      throw InvalidOperation("Not signed in: the AI proxy needs a session token");
  } else {
    base = base_url ? *base_url : s->NormalizedBaseUrl();
    credential = key ? *key : s->ApiKey;
  }
  // Taken after the credential check, so a call that cannot be sent does not use up the one check
  // slot of a back-off. An exception other than the two caught below drops the pass without a
  // verdict, which frees the slot.
  auto pass = backoff_->TryPass(forced);
  if (!pass) throw AiUnavailable(RefusalText(*backoff_));
  HttpClientResponse response;
  try {
    response = client.Send(
        JsonPost(TrimTrailingSlashes(base) + kChatPath, credential, std::string(body_json)), token);
  } catch (const OperationCancelled&) {
    pass->Failed();  // no reply within the time the caller could give
    throw;
  } catch (const HttpError&) {
    pass->Failed();
    throw;
  }
  NoteProxyStatus(*s, response.status);
  // The verdict comes before the success test because a refusal is still a sign of life: 401
  // resets the failure count and then throws, while 503 counts as a failure and then throws. With
  // the default options, three such failures in a row start the back-off.
  if (IsServiceFailure(response.status)) {
    pass->Failed();
  } else {
    pass->Answered();
  }
  if (!response.IsSuccess())
    throw AiStatusError("AI chat request failed with HTTP " + std::to_string(response.status),
                        response.status);
  // A caller that cancelled while the reply came in gets the cancellation, not the text; the
  // service keeps its good verdict.
  token.ThrowIfCancelled();
  return ReplyText(response.body);
}

std::optional<AiService::Vectors> AiService::TryEmbedAsync(const std::vector<std::string>& texts,
                                                           const CancellationToken& token) const {
  // The reason is dropped here; EmbedAsync is the variant that puts it into an exception.
  std::string why;
  return Embed(texts, token, why);
}

// Ends in one of three ways: the vectors, nothing with the reason in why, or OperationCancelled
// when the caller's own token was cancelled. Empty input is turned away before anything is sent.
std::optional<AiService::Vectors> AiService::Embed(const std::vector<std::string>& texts,
                                                   const CancellationToken& token,
                                                   std::string& why) const {
  auto s = Current();
  if (texts.empty()) {
    why = "there is no text to embed";
    return std::nullopt;
  }
  if (!EnabledFor(*s)) {
    why = WhyOffFor(*s) == Off::kServerWithoutAi ? "the account server offers no AI"
                                                 : kNotConfiguredText;
    return std::nullopt;
  }

  Json body = Json::object();
  body["model"] = s->EmbeddingModel;
  body["input"] = texts;
  const std::string body_text = DumpJson(body);

  // Only a service that never answered counts against it; a caller that stopped waiting
  // first (its own short budget) says nothing about the service.
  auto pass = backoff_->TryPass();
  // why stays empty on a refusal by the back-off, so EmbedAsync then throws its general text
  // without a reason.
  if (!pass) return std::nullopt;
  std::string last_error;
  for (int attempt = 0; attempt < kEmbedAttempts; ++attempt) {
    token.ThrowIfCancelled();
    // Cancelled by the caller or by the attempt's own time limit, whichever comes first. A new
    // source per attempt gives the second one its full time again.
    CancellationSource attempt_source = CancellationSource::Linked({token});
    attempt_source.CancelAfter(timings_.embed_attempt_timeout);
    try {
      // Read afresh per attempt: a sign-in or a settings change between attempts applies.
      auto cur = Current();
      std::string base, key;
      if (cur->AiUseProxy) {
        base = cur->NormalizedAiProxyBaseUrl();
        key = ProxyTokenOf();
      } else {
        base = cur->NormalizedEmbeddingBaseUrl();
        key = cur->EffectiveEmbeddingApiKey();
      }
      auto response =
          chat_http_->Send(JsonPost(TrimTrailingSlashes(base) + kEmbeddingsPath, key, body_text),
                           attempt_source.Token());
      // Told before the body is read, since a malformed answer still shows that the service is
      // there. A pass takes only its first verdict: if attempt one returns 200 with a broken body
      // and attempt two times out, the Failed call after the loop has no effect.
      if (!IsRetryableStatus(response.status)) pass->Answered();
      NoteProxyStatus(*cur, response.status);
      if (IsRetryableStatus(response.status)) {
        last_error = kRetryableStatusPrefix + std::to_string(response.status);
      } else if (response.status != 200) {
        why = kRetryableStatusPrefix + std::to_string(response.status);
        return std::nullopt;
      } else {
        // The time limit may have passed while the reply came in; that then counts as a timed-out
        // attempt.
        attempt_source.Token().ThrowIfCancelled();
        auto vectors = ParseEmbeddings(response.body, texts.size());
        if (!vectors) why = "the AI service answered a different number of embeddings";
        return vectors;
      }
    } catch (const OperationCancelled&) {
      // Both kinds of cancellation arrive as the same exception, so the caller's token tells them
      // apart. If the caller stopped, the exception goes on and no failure is recorded; otherwise
      // the attempt's limit ran out and the loop continues.
      if (token.IsCancellationRequested()) throw;
      last_error = "Embeddings request timed out after " +
                   std::to_string(timings_.embed_attempt_timeout.count()) + " ms";
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    if (attempt + 1 < kEmbedAttempts) {
      // The pause doubles with each attempt: the factor is 1 after the first and would be 2 after
      // a second. With two attempts there is a single pause, of embed_retry_pause itself. The
      // throw is outside the try block, so it leaves the method.
      if (!token.SleepFor(timings_.embed_retry_pause * (1 << attempt))) throw OperationCancelled();
    }
  }
  // One pass covers the whole loop, so two failed attempts count as one failure towards the
  // back-off.
  pass->Failed();
  LogWarning("embedding failed: " + last_error);
  why = last_error;
  return std::nullopt;
}

AiService::Vectors AiService::EmbedAsync(const std::vector<std::string>& texts,
                                         const CancellationToken& token) const {
  std::string why;
  auto result = Embed(texts, token, why);
  if (!result)
    throw InvalidOperation(std::string(kEmbeddingFailedText) + (why.empty() ? "" : ": " + why));
  return std::move(*result);
}

AiService::PingResult AiService::PingAsync(const CancellationToken& token) const {
  // Answered without a request, so the time is 0. A server without AI has its own text; a missing
  // key and a missing sign-in share the other.
  if (Off off = WhyOff(); off != Off::kNot)
    return {false, 0, off == Off::kServerWithoutAi ? kServerWithoutAiText : kNotConfiguredText};
  // The steady clock keeps the measured time right when the system clock is changed during the
  // ping.
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  CancellationSource limit = CancellationSource::Linked({token});
  limit.CancelAfter(timings_.ping_timeout);
  try {
    std::string reply =
        Chat({ChatMessage{kRoleUser, kPingPrompt}}, false, limit.Token(), /*forced=*/true);
    return {true, elapsed(), Trim(reply)};
  } catch (const OperationCancelled& e) {
    // If the caller's token is not cancelled, the ping's own limit ended the call and the time-out
    // text is shown. Failures of the request come back as a result, not as an exception.
    if (!token.IsCancellationRequested()) return {false, elapsed(), kPingTimeoutText};
    return {false, elapsed(), e.what()};
  } catch (const std::exception& e) {
    return {false, elapsed(), e.what()};
  }
}

}  // namespace engram
