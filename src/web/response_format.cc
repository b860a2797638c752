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
  static const std::map<int, std::string> kPhrases = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {415, "Unsupported Media Type"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {507, "Insufficient Storage"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? "Unknown Status" : it->second;
}

std::string WebServer::FormatResponse(const HttpResponse& response, bool include_body) {
  std::string out = FormatHead(response);
  if (include_body) out += response.Body;
  return out;
}

}  // namespace engram
