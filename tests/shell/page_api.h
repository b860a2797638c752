#pragma once
// The local API of a running engram, reached through the page URL it prints: the requests carry
// the token of that URL.

#include <chrono>
#include <cstddef>
#include <string>

#include "util/http_client.h"

namespace engram::testing {

class PageApi {
 public:
  // Each request may take up to timeout.
  explicit PageApi(const std::string& page_url,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // path starts with "/api/". A body, a POST and a PATCH are sent with content_type.
  HttpClientResponse Send(const std::string& method, const std::string& path,
                          const std::string& body = "",
                          const std::string& content_type = "application/json");
  // Answers larger than this fail the request (HttpBodyTooLarge); 0, the default, reads any.
  void SetMaxAnswerBytes(std::size_t bytes) { max_answer_bytes_ = bytes; }
  // POST /api/capture of the text, with the file (a PNG image) under file_name when one is named.
  HttpClientResponse PostCapture(const std::string& text, const std::string& file_name = "",
                                 const std::string& file = "");

 private:
  HttpClient client_;
  std::string origin_, token_;
  std::chrono::milliseconds timeout_;
  std::size_t max_answer_bytes_ = 0;
};

}  // namespace engram::testing
