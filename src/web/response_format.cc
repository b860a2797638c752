// The bytes of an answer as the web server writes them.

#include <map>
#include <string>
#include <string_view>

#include "web/web_server.h"

namespace engram {
namespace {

// Header text goes out one byte per character: a character outside ASCII becomes '?', and
// a line break inside a name or value (which would forge further header fields) a space.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c == '\r' || c == '\n' ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t j = i + 1;
    while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80)
      ++j;
    out.push_back('?');
    i = j;
  }
}

std::string FormatHead(const HttpResponse& response) {
  std::string out;
  out.reserve(160);
  out += "HTTP/1.1 ";
  out += std::to_string(response.Status);
  out += ' ';
  out += WebServer::ReasonPhrase(response.Status);
  // An answer without a body may have no type (an empty ContentType).
  if (!response.ContentType.empty()) {
    out += "\r\nContent-Type: ";
    AppendHeaderText(out, response.ContentType);
  }
  out += "\r\nContent-Length: ";
  out += std::to_string(response.Body.size());
  out += "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.Headers) {
    AppendHeaderText(out, name);
    out += ": ";
    AppendHeaderText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::string WebServer::ReasonPhrase(int status) {
  // Every code of the IANA HTTP status code registry: the app passes on the account server's
  // and the sidecar's codes, so any of them may go out.
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  // A code outside the registry has no phrase; HTTP/1.1 allows an empty one.
  return it == kPhrases.end() ? std::string() : std::string(it->second);
}

std::string WebServer::FormatResponse(const HttpResponse& response, bool include_body) {
  std::string out = FormatHead(response);
  if (include_body) out += response.Body;
  return out;
}

}  // namespace engram
