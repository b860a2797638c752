/*
 * Splits the page URL into an origin and a token once, on construction, and builds each request
 * from those two parts. PostCapture only assembles a multipart body and hands it to Send, which
 * adds the token header, the timeout and the answer limit.
 */
#include "page_api.h"

namespace engram::testing {

PageApi::PageApi(const std::string& page_url, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  auto q = page_url.find("?token=");
  origin_ = page_url.substr(0, q);
  if (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  token_ = page_url.substr(q + 7);
}

HttpClientResponse PageApi::Send(const std::string& method, const std::string& path,
                                 const std::string& body, const std::string& content_type) {
  HttpClientRequest r;
  r.method = method;
  r.url = origin_ + path;
  r.headers = {{"X-Engram-Token", token_}};
  if (!body.empty() || method == "POST" || method == "PATCH")
    r.headers.push_back({"Content-Type", content_type});
  r.body = body;
  r.timeout = timeout_;
  r.max_body_bytes = max_answer_bytes_;
  return client_.Send(r);
}

HttpClientResponse PageApi::PostCapture(const std::string& text, const std::string& file_name,
                                        const std::string& file) {
  // Delimiter lines put "--" before this value and the last one also ends in "--", so neither text
  // nor file may contain such a line.
  const std::string b = "----engram-capture-boundary";
  std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + text + "\r\n";
  if (!file_name.empty()) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            file_name + "\"\r\nContent-Type: image/png\r\n\r\n" + file + "\r\n";
  }
  body += "--" + b + "--\r\n";
  return Send("POST", "/api/capture", body, "multipart/form-data; boundary=" + b);
}

}  // namespace engram::testing
