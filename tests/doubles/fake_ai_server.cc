/*
 * Answers chat and embeddings requests over HTTP from state that a test sets, so that a client can
 * run without a real model. HttpDouble hands a request to Impl::Handle, which picks the answer by
 * method and path and turns it into a ScriptedReply. The setters change the same state from the
 * test's side, so one mutex guards it, and it is released before a test's callback runs. On both
 * paths queued replies are used up first, then the standing behaviour applies. The inspection
 * methods filter what HttpDouble recorded.
 */
#include "fake_ai_server.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>

#include "util/json.h"
#include "util/text.h"

namespace engram::testing {

namespace {

// Both paths are appended to base_path, for routing as well as for filtering the recorded
// requests, so the two uses agree.
constexpr const char* kChatPath = "/chat/completions";
constexpr const char* kEmbeddingsPath = "/embeddings";

// Takes Json rather than text so that a reply can also carry null or a number as its content.
std::string CompletionWith(Json content) {
  Json message = {{"role", "assistant"}, {"content", std::move(content)}};
  Json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", "fake-model"},
      {"choices", Json::array({Json{
                      {"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}})}};
  return DumpJson(body);
}

// The seed alters the starting value, so one word can be hashed twice to get two unrelated slots.
std::uint64_t Fnv1a(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Outside ASCII everything but white space counts as part of a word, so accented letters and other
// scripts stay whole. ASCII punctuation splits: "foo_bar" gives the words "foo" and "bar".
bool IsWordCodePoint(char32_t cp) {
  if (cp < 0x80)
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return !IsWhiteSpace(cp);
}

ScriptedReply ToScripted(const FakeAiServer::Reply& r) {
  ScriptedReply s;
  s.status = r.status;
  s.body = r.body;
  s.delay = r.delay;
  s.close_without_reply = r.drop;
  return s;
}

}  // namespace

struct FakeAiServer::Impl {
  std::string base_path;
  mutable std::mutex mutex;
  int dimension;
  std::deque<Reply> chat_queue;
  ChatHandler chat_handler;
  Reply default_chat = Chat("ok");
  std::deque<Reply> embed_queue;
  std::optional<Reply> embed_failure;
  std::chrono::milliseconds embed_delay{0};
  bool per_model = false;
  std::function<void(const std::vector<std::string>&)> embed_hook;
  // Last, so that it stops (and joins its connection threads) before the state above goes.
  HttpDouble http;

  Impl(std::string base, int dim) : base_path(std::move(base)), dimension(dim) {}

  // Method and path must both match: a GET on the chat path answers 404.
  ScriptedReply Handle(const RecordedRequest& req) {
    if (req.method == "POST" && req.Path() == base_path + kChatPath)
      return ToScripted(AnswerChat(req));
    if (req.method == "POST" && req.Path() == base_path + kEmbeddingsPath)
      return ToScripted(AnswerEmbeddings(req));
    return ToScripted(Status(404));
  }

  Reply AnswerChat(const RecordedRequest& req) {
    ChatHandler handler;
    {
      std::lock_guard lock(mutex);
      // A queued reply serves one request and wins over the handler, which is then not called.
      if (!chat_queue.empty()) {
        Reply r = chat_queue.front();
        chat_queue.pop_front();
        return r;
      }
      // Copied so that it can be called without the lock; a handler that calls a setter of this
      // server would otherwise deadlock.
      handler = chat_handler;
    }
    if (handler) {
      std::vector<std::pair<std::string, std::string>> messages;
      // A body that is not JSON, or has no "messages" array, still reaches the handler, with an
      // empty list.
      if (auto doc = TryParseJson(req.body)) {
        if (const Json* list = Member(*doc, "messages"); list && list->is_array()) {
          for (const auto& m : *list) {
            std::string role = GetString(m, "role").value_or("");
            const Json* content = Member(m, "content");
            // A missing content becomes empty text, while an explicit null is dumped as JSON.
            std::string text = !content               ? ""
                               : content->is_string() ? content->get<std::string>()
                                                      : DumpJson(*content);
            messages.emplace_back(std::move(role), std::move(text));
          }
        }
      }
      if (auto r = handler(req, messages)) return *r;
    }
    std::lock_guard lock(mutex);
    return default_chat;
  }

  // The order is hook, queue, standing failure, computed vectors. The state is read after the hook
  // returns, so what the hook changes already applies to this request.
  Reply AnswerEmbeddings(const RecordedRequest& req) {
    std::function<void(const std::vector<std::string>&)> hook;
    {
      std::lock_guard lock(mutex);
      hook = embed_hook;
    }
    if (hook) {
      auto doc = TryParseJson(req.body);
      auto inputs = doc ? GetStringArray(*doc, "input") : std::nullopt;
      // Unreadable input reaches the hook as an empty list.
      hook(inputs.value_or(std::vector<std::string>{}));
    }
    int dim;
    std::chrono::milliseconds delay;
    bool model_matters;
    {
      std::lock_guard lock(mutex);
      if (!embed_queue.empty()) {
        Reply r = embed_queue.front();
        embed_queue.pop_front();
        return r;
      }
      // Unlike a queued reply this one is not used up.
      if (embed_failure) return *embed_failure;
      // Copied together under one lock, so that every vector of the answer has the same dimension
      // even if a setter runs meanwhile.
      dim = dimension;
      delay = embed_delay;
      model_matters = per_model;
    }
    auto doc = TryParseJson(req.body);
    auto inputs = doc ? GetStringArray(*doc, "input") : std::nullopt;
    // Past this check doc is known to hold a value, which the dereferences below rely on.
    if (!inputs) return Raw(400, R"({"error":{"message":"input must be an array of strings"}})");
    const std::string model = model_matters ? GetString(*doc, "model").value_or("") : "";
    Json data = Json::array();
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      data.push_back(Json{{"object", "embedding"},
                          {"index", i},
                          {"embedding", EmbedText((*inputs)[i], dim, model)}});
    }
    Json body = {{"object", "list"},
                 {"data", std::move(data)},
                 {"model", GetString(*doc, "model").value_or("")}};
    // Only computed answers get the delay; queued replies, the standing failure and the 400 above
    // bring their own or none.
    return Delayed(Raw(200, DumpJson(body)), delay);
  }
};

FakeAiServer::Reply FakeAiServer::Chat(std::string_view content) {
  return Raw(200, CompletionWith(std::string(content)));
}
FakeAiServer::Reply FakeAiServer::ChatNullContent() { return Raw(200, CompletionWith(nullptr)); }
FakeAiServer::Reply FakeAiServer::ChatNumericContent() { return Raw(200, CompletionWith(42)); }
FakeAiServer::Reply FakeAiServer::ChatWithoutChoices() {
  return Raw(200, R"({"id":"chatcmpl-fake","object":"chat.completion"})");
}
FakeAiServer::Reply FakeAiServer::Raw(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
// The code is written as a JSON number, so Status(503) ends in "code":503.
FakeAiServer::Reply FakeAiServer::Status(int status) {
  return Raw(status,
             R"({"error":{"message":"scripted failure","code":)" + std::to_string(status) + "}}");
}
FakeAiServer::Reply FakeAiServer::Hang() {
  return Delayed(Chat("too late"), std::chrono::hours(1));
}
FakeAiServer::Reply FakeAiServer::Dropped() {
  Reply r;
  r.drop = true;
  return r;
}
FakeAiServer::Reply FakeAiServer::Delayed(Reply r, std::chrono::milliseconds delay) {
  r.delay = delay;
  return r;
}

// The handler keeps a plain pointer to Impl, which lives on the heap and owns http, so the pointer
// holds for as long as http can call it.
FakeAiServer::FakeAiServer(std::string base_path, int dimension)
    : impl_(std::make_unique<Impl>(std::move(base_path), dimension)) {
  Impl* impl = impl_.get();
  impl_->http.SetHandler([impl](const RecordedRequest& req) { return impl->Handle(req); });
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
FakeAiServer::~FakeAiServer() = default;

std::string FakeAiServer::BaseUrl() const { return impl_->http.BaseUrl() + impl_->base_path; }
std::string FakeAiServer::Origin() const { return impl_->http.BaseUrl(); }

void FakeAiServer::EnqueueChat(Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->chat_queue.push_back(std::move(r));
}
void FakeAiServer::SetChatHandler(ChatHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->chat_handler = std::move(handler);
}
void FakeAiServer::SetDefaultChat(Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_chat = std::move(r);
}
void FakeAiServer::EnqueueEmbeddings(Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->embed_queue.push_back(std::move(r));
}
void FakeAiServer::SetEmbeddingsFailure(std::optional<Reply> r) {
  std::lock_guard lock(impl_->mutex);
  impl_->embed_failure = std::move(r);
}
void FakeAiServer::SetEmbeddingsHook(std::function<void(const std::vector<std::string>&)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->embed_hook = std::move(hook);
}
void FakeAiServer::SetEmbeddingsDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->embed_delay = delay;
}
// A request that has already copied the dimension keeps the old one.
void FakeAiServer::SetDimension(int dimension) {
  std::lock_guard lock(impl_->mutex);
  impl_->dimension = dimension;
}
int FakeAiServer::Dimension() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dimension;
}

void FakeAiServer::SetVectorsDependOnModel(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->per_model = on;
}

// Each word adds 1 to one slot and 0.5 to another, then the vector is scaled to length 1. A single
// word in two distinct slots has the squared norm 1.25 and ends as about 0.894 and 0.447. Word
// order has no influence.
std::vector<float> FakeAiServer::EmbedText(std::string_view text, int dimension,
                                           std::string_view model) {
  std::vector<float> v(static_cast<std::size_t>(std::max(dimension, 0)), 0.0f);
  // A dimension of zero or less ends here, before the modulo by the size.
  if (v.empty()) return v;
  auto add_word = [&](const std::string& word) {
    if (word.empty()) return;
    std::string lower = ToLowerInvariant(word);
    // The separator keeps model "ab" with word "c" apart from model "a" with word "bc".
    if (!model.empty()) lower = std::string(model) + '\x1f' + lower;
    auto h = Fnv1a(lower, 0);
    v[h % v.size()] += 1.0f;
    // A second, weaker slot keeps unrelated words from colliding into equal vectors.
    v[Fnv1a(lower, 0x9e3779b97f4a7c15ull) % v.size()] += 0.5f;
  };
  std::string word;
  for (char32_t cp : CodePoints(text)) {
    if (IsWordCodePoint(cp)) {
      AppendUtf8(word, cp);
    } else {
      add_word(word);
      word.clear();
    }
  }
  // The last word has no separator after it to trigger the call in the loop.
  add_word(word);
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  // A text without words stays all zeros instead of being divided by zero.
  if (norm > 0) {
    float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= inv;
  }
  return v;
}

std::vector<RecordedRequest> FakeAiServer::Requests() const { return impl_->http.Requests(); }

// Selects by path alone, so a request with another method, answered 404, is listed too.
std::vector<RecordedRequest> FakeAiServer::ChatRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->http.Requests())
    if (r.Path() == impl_->base_path + kChatPath) out.push_back(std::move(r));
  return out;
}

std::vector<RecordedRequest> FakeAiServer::EmbeddingRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->http.Requests())
    if (r.Path() == impl_->base_path + kEmbeddingsPath) out.push_back(std::move(r));
  return out;
}

std::size_t FakeAiServer::ChatCount() const { return ChatRequests().size(); }
std::size_t FakeAiServer::EmbeddingCount() const { return EmbeddingRequests().size(); }

// A body without a readable "input" gives an empty entry, which keeps the indexes in step with
// EmbeddingRequests.
std::vector<std::vector<std::string>> FakeAiServer::EmbeddedInputs() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : EmbeddingRequests()) {
    auto doc = TryParseJson(r.body);
    out.push_back(doc ? GetStringArray(*doc, "input").value_or(std::vector<std::string>{})
                      : std::vector<std::string>{});
  }
  return out;
}

void FakeAiServer::ClearRequests() { impl_->http.ClearRequests(); }

bool FakeAiServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->http.WaitForRequests(n, timeout);
}

HttpDouble& FakeAiServer::Http() { return impl_->http; }

}  // namespace engram::testing
