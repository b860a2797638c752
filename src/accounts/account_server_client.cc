/*
 * Carries one request to the account server and turns its JSON answer into typed values. Send
 * returns a reply whatever its HTTP status, so callers judge the status themselves, then pass the
 * reply to ParseReply and its object to the field readers. Strict readers throw on a value of the
 * wrong kind, while lenient ones treat it as absent. FailureText puts an exception from either
 * step into words. Requests share one client and one timeout.
 */
#include "accounts/account_server_client.h"

#include <atomic>
#include <stdexcept>

#include "util/json.h"

namespace engram::account_server {
namespace {

std::atomic<std::int64_t> g_timeout_ms{kDefaultTimeout.count()};

const HttpClient& Client() {
  static const HttpClient* client = new HttpClient(kDefaultTimeout);  // used by pool tasks at exit
  return *client;
}

}  // namespace

void SetTimeout(std::chrono::milliseconds timeout) {
  // Zero or a negative value brings back the 15 second default. A request already built keeps the
  // timeout it copied.
  g_timeout_ms.store(timeout.count() > 0 ? timeout.count() : kDefaultTimeout.count());
}

HttpClientResponse Send(std::string_view method, const std::string& base, std::string_view path,
                        const std::optional<Json>& body, const std::optional<std::string>& token,
                        const CancellationToken& cancel, const HttpHeaders& headers,
                        std::size_t max_reply_bytes) {
  HttpClientRequest request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  // Set on each request because the shared client was built with the default and is not rebuilt
  // when SetTimeout changes the value.
  request.timeout = std::chrono::milliseconds(g_timeout_ms.load());
  request.max_body_bytes = max_reply_bytes;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    request.body = DumpJson(*body);
  }
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  // Appended, not merged: a caller's header with a name already set above becomes a second entry.
  for (const auto& header : headers) request.headers.push_back(header);
  return Client().Send(request, cancel);
}

std::string FailureText(const std::exception& error, std::string_view network_prefix) {
  // network_prefix is left out here because the server did answer; the size limit ended the
  // exchange.
  if (const auto* large = dynamic_cast<const HttpBodyTooLarge*>(&error))
    return "The account server's answer was larger than " + ByteSizeText(large->Limit()) +
           ", more than any answer to this request can be, so it was not read.";
  if (const auto* http = dynamic_cast<const HttpError*>(&error))
    return std::string(network_prefix) + HttpFailureReason(*http);
  return std::string(network_prefix) + error.what();
}

Json ParseReply(const HttpClientResponse& reply) {
  auto root = TryParseJson(reply.body);
  if (!root)
    throw std::runtime_error("the reply (HTTP " + std::to_string(reply.status) + ") is not JSON");
  if (!root->is_object())
    throw std::runtime_error("the reply (HTTP " + std::to_string(reply.status) +
                             ") is not a JSON object");
  return std::move(*root);
}

bool StrictSuccess(const Json& root) {
  const Json* flag = Member(root, kSuccessKey);
  if (!flag) return false;
  // A number 1 or a string "true" throws here, where LenientSuccess reads it as false.
  if (!flag->is_boolean()) throw std::runtime_error("the reply's success flag is not a boolean");
  return flag->get<bool>();
}

bool LenientSuccess(const Json& root) {
  const Json* flag = Member(root, kSuccessKey);
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::optional<std::string> StrictText(const Json& root, std::string_view key) {
  const Json* m = Member(root, key);
  if (!m || m->is_null()) return std::nullopt;
  if (!m->is_string())
    throw std::runtime_error("the reply's " + std::string(key) + " is not a string");
  return m->get<std::string>();
}

std::optional<std::string> LenientText(const Json& root, std::string_view key) {
  const Json* m = Member(root, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<Instant> ReadTime(const Json& root, std::string_view key) {
  auto text = LenientText(root, key);
  if (!text) return std::nullopt;
  // Text that does not parse gives nothing, just like a missing member, so callers cannot tell the
  // two apart.
  return ParseIsoToUtc(*text);
}

}  // namespace engram::account_server
