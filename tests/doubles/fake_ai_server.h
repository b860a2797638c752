#pragma once
// A stand-in for the OpenAI-compatible AI service on 127.0.0.1:
//   POST {BaseUrl()}/chat/completions  answered from a script (queue, then a handler, then a
//                                       default reply);
//   POST {BaseUrl()}/embeddings        answered deterministically: each text becomes a hashed
//                                       bag of its lowercased words, L2-normalised, so texts that
//                                       share words get similar vectors. Scripted replies queued
//                                       for embeddings (errors, hangs) are used first.
// Every request is recorded (method, path, headers, body). Other paths answer 404.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_double.h"

namespace engram::testing {

class FakeAiServer {
 public:
  // One scripted answer. Build them with the factories below.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection without answering
  };

  // A chat completion whose first choice's message content is this text (which may be JSON,
  // prose around JSON, or broken JSON: it is sent as the content string).
  static Reply Chat(std::string_view content);
  static Reply ChatNullContent();                  // content is JSON null
  static Reply ChatNumericContent();               // content is the number 42
  static Reply ChatWithoutChoices();               // a JSON object without "choices"
  static Reply Raw(int status, std::string body);  // any body, e.g. not JSON at all
  static Reply Status(int status);                 // an error status with a small JSON error body
  static Reply Hang();                             // answers only when the server is destroyed
  static Reply Dropped();
  static Reply Delayed(Reply r, std::chrono::milliseconds delay);

  // base_path is the path part of BaseUrl(), e.g. "/v1" (may be empty).
  explicit FakeAiServer(std::string base_path = "/v1", int dimension = 64);
  ~FakeAiServer();
  FakeAiServer(const FakeAiServer&) = delete;
  FakeAiServer& operator=(const FakeAiServer&) = delete;

  std::string BaseUrl() const;  // "http://127.0.0.1:PORT" + base_path
  std::string Origin() const;   // "http://127.0.0.1:PORT"

  // ---- Chat ----
  void EnqueueChat(Reply r);
  // Asked when the queue is empty; gets the request and its "messages" as (role, content)
  // pairs (content as JSON text when it is not a string). Nothing falls back to the default.
  using ChatHandler = std::function<std::optional<Reply>(
      const RecordedRequest&, const std::vector<std::pair<std::string, std::string>>&)>;
  void SetChatHandler(ChatHandler handler);
  void SetDefaultChat(Reply r);  // initially Chat("ok")

  // ---- Embeddings ----
  void EnqueueEmbeddings(Reply r);
  // Every embeddings request answers r (until cleared with nothing) after the queue.
  void SetEmbeddingsFailure(std::optional<Reply> r);
  // Called with the inputs of every embeddings request before it is answered, on the server's
  // thread: a test may act there while the client waits for the answer. Null: none.
  void SetEmbeddingsHook(std::function<void(const std::vector<std::string>& inputs)> hook);
  // Deterministic embeddings answers wait this long first.
  void SetEmbeddingsDelay(std::chrono::milliseconds delay);
  void SetDimension(int dimension);
  int Dimension() const;
  // When on, the request's "model" changes every vector, as two real embedding models give
  // vectors that mean nothing to each other; off (the default), the model is not looked at.
  void SetVectorsDependOnModel(bool on);
  // The vector the server gives this text (for this model, when vectors depend on it).
  static std::vector<float> EmbedText(std::string_view text, int dimension,
                                      std::string_view model = {});

  // ---- What arrived ----
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> ChatRequests() const;
  std::vector<RecordedRequest> EmbeddingRequests() const;
  std::size_t ChatCount() const;
  std::size_t EmbeddingCount() const;
  // The "input" texts of every embeddings request, in arrival order.
  std::vector<std::vector<std::string>> EmbeddedInputs() const;
  void ClearRequests();
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  HttpDouble& Http();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engram::testing
