#pragma once
// One HTTP response as a handler returns it, and the factories every route builds its
// answer with. The server writes Content-Length for every response, and Content-Type for every
// one whose ContentType is not empty.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engram {

// The JSON media type of every API reply, of .json static files and of relayed AI replies.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// What the server and the API front door answer (status 500) when serving a request fails.
inline constexpr std::string_view kServerFailureMessage = "Internal server error.";

struct HttpResponse {
  int Status = 200;
  std::string ContentType = std::string(kJsonContentType);
  std::string Body;
  // Extra header fields, written in this order after the fixed ones; duplicates allowed.
  std::vector<std::pair<std::string, std::string>> Headers;

  void AddHeader(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
  }

  // value dumped compactly with invalid UTF-8 replaced, keys in their insertion order.
  static HttpResponse Json(const nlohmann::ordered_json& value, int status = 200);
  // json passed on unchanged and unchecked, under the JSON content type.
  static HttpResponse JsonRaw(std::string json, int status = 200);
  static HttpResponse Bytes(std::string body, std::string content_type, int status = 200);
  // {"error": message}; a missing message is written as null.
  static HttpResponse Error(int status, std::optional<std::string_view> message);
  // 204, empty body, JSON content type.
  static HttpResponse NoContent();
};

}  // namespace engram
