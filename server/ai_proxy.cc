#include "ai_proxy.h"

#include <cstdio>

#include "util/json.h"

namespace engram::server {

AiProxy::AiProxy(std::string base_url, std::string key, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), key_(std::move(key)), timeout_(timeout), client_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

HttpReply AiProxy::Forward(const std::string& suffix, const std::string& body) const {
  if (!Configured()) return JsonError(503, "This server has no AI service.");
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '{') return JsonError(400, "The request body must be a JSON object.");
  // Only a body that mentions streaming is parsed whole; the rest is only validated, which
  // costs far less on a large image request.
  if (body.find("\"stream\"") != std::string::npos) {
    auto parsed = TryParseJson(body);
    if (!parsed || !parsed->is_object()) return JsonError(400, "The request body must be a JSON object.");
    if (auto stream = Member(*parsed, "stream"); stream && !(stream->is_boolean() && !stream->get<bool>()) &&
                                                 !stream->is_null())
      return JsonError(400, "Streamed replies are not offered: send the request without \"stream\".");
  } else if (!IsJson(body)) {
    return JsonError(400, "The request body must be a JSON object.");
  }

  HttpClientRequest request;
  request.method = "POST";
  request.url = base_url_ + suffix;
  request.headers.emplace_back("Content-Type", "application/json");
  if (!key_.empty()) request.headers.emplace_back("Authorization", "Bearer " + key_);
  request.body = body;
  request.timeout = timeout_;
  try {
    HttpClientResponse response = client_.Send(request, stopping_.Token());
    HttpReply reply;
    reply.status = response.status;
    reply.body = std::move(response.body);
    std::string type = response.Header("Content-Type");
    if (!type.empty()) reply.content_type = type;
    return reply;
  } catch (const OperationCancelled&) {
    return JsonError(502, "The AI service did not answer: the server is stopping.");
  } catch (const HttpError& e) {
    std::fprintf(stderr, "engram-server: AI service request failed: %s\n", e.what());
    return JsonError(502, e.TimedOut() ? "The AI service did not answer in time." : "The AI service could not be reached.");
  }
}

}  // namespace engram::server
