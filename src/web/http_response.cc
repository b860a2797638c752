/*
 * Fills in responses for the route handlers; factories that set no content type keep the struct's
 * JSON default.
 */
#include "web/http_response.h"

#include "util/json.h"

namespace engram {

HttpResponse HttpResponse::Json(const nlohmann::ordered_json& value, int status) {
  HttpResponse r;
  r.Status = status;
  r.Body = DumpJson(value);
  return r;
}

HttpResponse HttpResponse::JsonRaw(std::string json, int status) {
  HttpResponse r;
  r.Status = status;
  r.Body = std::move(json);
  return r;
}

HttpResponse HttpResponse::Bytes(std::string body, std::string content_type, int status) {
  HttpResponse r;
  r.Status = status;
  r.Body = std::move(body);
  r.ContentType = std::move(content_type);
  return r;
}

HttpResponse HttpResponse::Error(int status, std::optional<std::string_view> message) {
  // The full type name is needed because Json means the factory function inside this struct.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Both branches are JSON values, so a missing message becomes null and not a string.
  j["error"] =
      message ? nlohmann::ordered_json(std::string(*message)) : nlohmann::ordered_json(nullptr);
  return Json(j, status);
}

HttpResponse HttpResponse::NoContent() {
  HttpResponse r;
  r.Status = 204;
  return r;
}

}  // namespace engram
