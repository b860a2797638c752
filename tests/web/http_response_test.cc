/*
 * Compares the exact text that WebServer::FormatResponse makes of HttpResponse values, without
 * opening a socket. The factory functions set status, type and body, AddHeader appends to them,
 * and FormatResponse writes the status line, the standard headers, the added ones, a blank line
 * and the body. Since whole strings are compared, even a changed header order fails WireFormat.
 */
#include "web/http_response.h"

#include <gtest/gtest.h>

#include "util/json.h"
#include "web/web_server.h"

namespace engram {
namespace {

// Keeps the blank line, hence the 4. The text must contain one: otherwise npos + 4 wraps round to
// 3 and only three characters come back.
std::string HeadOf(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }

// "zeta" is set first and must come out first, which a key-sorted object would not do. The byte FF
// can't occur in UTF-8 and turns into EF BF BD, the replacement character U+FFFD.
TEST(HttpResponse, JsonKeepsKeyOrderAndReplacesInvalidUtf8) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = std::string("a\xFF");
  EXPECT_EQ(HttpResponse::Json(j).Body, "{\"zeta\":1,\"alpha\":\"a\xEF\xBF\xBD\"}");
}

// Each kind of answer as it goes on the wire: status, type, length, body.
TEST(HttpResponse, WireFormat) {
  auto repeated = HttpResponse::NoContent();  // a header given twice goes twice
  repeated.AddHeader("Link", "</a>");
  repeated.AddHeader("Link", "</b>");
  const std::string json_head = "Content-Type: application/json; charset=utf-8\r\n";
  // Content-Length differs per case, so it is put between json_head and this part; added headers
  // follow it.
  const std::string tail = "Connection: close\r\nX-Content-Type-Options: nosniff\r\n";
  struct Case {
    const char* name;
    HttpResponse response;
    // Lengths count the body as sent, escapes included: {"error":null} is 14 bytes, and the two
    // backslashes before the quotes bring the quoted error to 21. The bytes case gives its length
    // explicitly because the body starts with a NUL.
    std::string wire;
  } cases[] = {
      {"no content", repeated,
       "HTTP/1.1 204 No Content\r\n" + json_head + "Content-Length: 0\r\n" + tail +
           "Link: </a>\r\nLink: </b>\r\n\r\n"},
      {"error without a text", HttpResponse::Error(404, std::nullopt),
       "HTTP/1.1 404 Not Found\r\n" + json_head + "Content-Length: 14\r\n" + tail +
           "\r\n{\"error\":null}"},
      {"error text quoted", HttpResponse::Error(400, "bad \"x\""),
       "HTTP/1.1 400 Bad Request\r\n" + json_head + "Content-Length: 21\r\n" + tail +
           "\r\n{\"error\":\"bad \\\"x\\\"\"}"},
      {"JSON as given", HttpResponse::JsonRaw("not json", 201),
       "HTTP/1.1 201 Created\r\n" + json_head + "Content-Length: 8\r\n" + tail + "\r\nnot json"},
      {"bytes", HttpResponse::Bytes(std::string("\0\x01", 2), "image/png", 200),
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 2\r\n" + tail + "\r\n" +
           std::string("\0\x01", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WebServer::FormatResponse(c.response), c.wire);
  }
}

TEST(HttpResponse, HeadRequestsGetTheHeadOnly) {
  auto r = HttpResponse::Bytes("hello", "text/plain", 200);
  std::string full = WebServer::FormatResponse(r, true);
  // Without the body, Content-Length still says 5, the size a GET would receive.
  std::string head = WebServer::FormatResponse(r, false);
  EXPECT_EQ(full, head + "hello");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
}

TEST(HttpResponse, HeaderTextIsAsciiOnOneLine) {
  auto r = HttpResponse::Bytes("", "text/plain", 200);
  // Replacement goes by character, not by byte: the two bytes of é and the four of the emoji each
  // become one question mark.
  r.AddHeader("X-Name", "caf\xC3\xA9 \xF0\x9F\x98\x80!");
  r.AddHeader("X-Split", "a\r\nSet-Cookie: evil=1");
  std::string head = HeadOf(WebServer::FormatResponse(r));
  EXPECT_NE(head.find("X-Name: caf? ?!\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Split: a  Set-Cookie: evil=1\r\n"), std::string::npos);
  // CR and LF each became a space, so the cookie text stays inside the X-Split value and starts no
  // header line.
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
}

// Every status the app sends, its own or passed on from the account server, goes out with its
// standard phrase.
TEST(HttpResponse, EveryStatusSentCarriesItsStandardReasonPhrase) {
  // The last entry has no phrase, yet the space after the code stays: "HTTP/1.1 599 " and then
  // CRLF.
  struct Case {
    int status;
    const char* phrase;
  } cases[] = {{200, "OK"},
               {202, "Accepted"},
               {204, "No Content"},
               {400, "Bad Request"},
               {401, "Unauthorized"},
               {403, "Forbidden"},
               {404, "Not Found"},
               {405, "Method Not Allowed"},
               {409, "Conflict"},
               {410, "Gone"},
               {413, "Content Too Large"},
               {415, "Unsupported Media Type"},
               {429, "Too Many Requests"},
               {500, "Internal Server Error"},
               {502, "Bad Gateway"},
               {503, "Service Unavailable"},
               {507, "Insufficient Storage"},
               {599, ""}};
  for (const auto& c : cases) {
    HttpResponse r;
    r.Status = c.status;
    // rfind with position 0 matches only at the very start, and the CRLF in the pattern makes a
    // longer phrase fail.
    EXPECT_EQ(WebServer::FormatResponse(r).rfind(
                  "HTTP/1.1 " + std::to_string(c.status) + " " + c.phrase + "\r\n", 0),
              0u)
        << c.status;
  }
}

}  // namespace
}  // namespace engram
