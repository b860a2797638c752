/*
 * Tests the incremental HTTP request parser, which takes bytes in feeds of any size until it is
 * complete or invalid. Parse hands over a request whole, ParseBytewise and the loops in the tests
 * cut it up, and the outcome must not depend on the cuts. After completion TakeRequest gives the
 * request. When the input stops early, EndOfInput settles the state, and Refusal then holds the
 * status and the message. The cases cover the request line, header fields, both ways of framing a
 * body, and the limits on head, body and chunk size line.
 */
#include "web/request_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace engram {
namespace {

// The tests of the limits count on the default values: 65,536 bytes of head and 16,777,216 bytes
// of body.
std::optional<HttpRequest> Parse(const std::string& bytes, RequestLimits limits = {}) {
  return ParseHttpRequest(bytes, limits);
}

// Feeding the same bytes one at a time must give the same result as feeding them whole.
std::optional<HttpRequest> ParseBytewise(const std::string& bytes, RequestLimits limits = {}) {
  RequestParser parser(limits);
  for (char c : bytes) {
    // The view covers a loop variable that is gone on the next turn, so the parser must have
    // copied the byte by the time Feed returns. The loop ends at the first final state; input that
    // runs out early leaves kNeedMore, which the check below turns into no request.
    if (parser.Feed(std::string_view(&c, 1)) != RequestParser::State::kNeedMore) break;
  }
  if (parser.state() != RequestParser::State::kComplete) return std::nullopt;
  return parser.TakeRequest();
}

TEST(RequestParser, ReadsMethodPathQueryHeadersAndBody) {
  auto r = Parse(
      "post /api/notes?x=1 HTTP/1.1\r\nHost: 127.0.0.1:5174\r\ncontent-length: 5\r\n\r\nhello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Path, "/api/notes");
  // Query keys and header names are found in any letter case, and the method comes out in capitals
  // however it was sent.
  EXPECT_EQ(r->QueryValue("X"), "1");
  EXPECT_EQ(r->Header("CONTENT-LENGTH"), "5");
  EXPECT_EQ(r->Body, "hello");
  EXPECT_FALSE(r->ContentType());
}

TEST(RequestParser, RequestWithoutBodyHasEmptyBodyAndIgnoresTrailingBytes) {
  // With neither a Content-Length nor a chunked coding, the request is complete at the empty line,
  // so "leftover" doesn't become its body.
  auto r = Parse("GET / HTTP/1.1\r\nHost: x\r\n\r\nleftover");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "");
  EXPECT_EQ(r->Path, "/");
}

TEST(RequestParser, QueryRules) {
  auto r = Parse("GET /p?a=1&a=2&&b&c=x+y%2Bz&d+e=1&%5A=%zz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->QueryValue("a"), "1");  // first occurrence wins
  EXPECT_EQ(r->QueryValue("b"), "");
  EXPECT_EQ(r->QueryValue("c"), "x y+z");  // '+' is a space, %2B a plus, in a value
  EXPECT_EQ(r->QueryValue("d+e"), "1");    // '+' stays in a key
  // The key %5A is decoded to "Z" and then found as "z".
  EXPECT_EQ(r->QueryValue("z"), "%zz");    // a '%' that starts no escape stays
  // The five are a, b, c, d+e and z: the second "a" is dropped, and the empty part between the two
  // '&' adds nothing.
  EXPECT_EQ(r->Query.size(), 5u);
}

TEST(RequestParser, PathIsPercentDecoded) {
  auto r = Parse("GET /a%2Fb/%2e%2e/%C3%A9%FF HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r);
  // %2F turns into a real slash and %2e%2e into "..", which is not resolved, so users of Path can
  // meet dot segments. %C3%A9 is a valid two-byte character and stays as it is.
  EXPECT_EQ(r->Path, "/a/b/../\xC3\xA9\xEF\xBF\xBD");  // an invalid UTF-8 byte becomes U+FFFD
  // An escape cut short by the end of the text is kept as written. The '+' also stays here; it
  // becomes a space only in query values.
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
}

// The line is split at each single space and only the first two parts count. "GET  /x" therefore
// gives "GET", an empty part and "/x", and is accepted with an empty path.
TEST(RequestParser, RequestLineForms) {
  struct Case {
    const char* first_line;
    bool ok;
    const char* method;
    const char* path;
  } cases[] = {
      {"GET /x HTTP/1.1", true, "GET", "/x"},
      {"GET /x", true, "GET", "/x"},  // no version
      {"get /x HTTP/1.1 extra", true, "GET", "/x"},
      {"GET", false, "", ""},        // one part
      {"", false, "", ""},           // empty first line
      {"GET  /x", true, "GET", ""},  // the second part is the empty text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    // For the empty first line the bytes start with a line end. It is not skipped as a blank line
    // before the request but taken as the request line, and refused.
    auto r = Parse(std::string(c.first_line) + "\r\nHost: h\r\n\r\n");
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->Method, c.method);
      EXPECT_EQ(r->Path, c.path);
    }
  }
}

TEST(RequestParser, HeaderFieldRules) {
  auto r = Parse(
      "GET / HTTP/1.1\r\nHost: first\r\nno colon here\r\n: empty name\r\nX-Twice: one\r\nx-twice: "
      "two\r\n"
      "X-Spaced :  value with spaces  \r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Host"), "first");
  EXPECT_EQ(r->Header("x-twice"), "one");  // the first occurrence wins
  // White space is removed before the colon as well as around the value; the spaces inside the
  // value stay.
  EXPECT_EQ(r->Header("x-spaced"), "value with spaces");
  // Host, X-Twice and X-Spaced are left. The line without a colon and the one with an empty name
  // are skipped without failing the request.
  EXPECT_EQ(r->Headers.size(), 3u);
}

// "007" is read as decimal 7. 16777216 is exactly the default limit and still passes; one more is
// refused with 413 in the table of refusals below.
TEST(RequestParser, ContentLengthRules) {
  struct Case {
    const char* length;
    std::size_t body_size;  // bytes sent after the head
    std::size_t expected;
  } cases[] = {
      {"5", 5, 5}, {" 3 ", 5, 3},  // white space around the value is not part of it
      {"0", 5, 0}, {"007", 7, 7}, {"16777216", 16777216, 16777216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string req = std::string("POST /x HTTP/1.1\r\nContent-Length: ") + c.length + "\r\n\r\n" +
                      std::string(c.body_size, 'b');
    auto r = Parse(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body.size(), c.expected);
  }
}

// Every way bytes can fail to be a request, with the status the server answers and its text.
TEST(RequestParser, RefusalsCarryTheirStatusAndText) {
  // Ends after a header line, so that cases can add more fields; they must supply the empty line
  // themselves. The text below adds that line already, so its cases append only the body.
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Two equal Content-Length fields are refused like different ones. A length past 64 bits counts
  // as too large (413), not as malformed. For chunks, hexadecimal 100000000 is 2^32 and malformed
  // (400), while 1000001 is 16,777,217, one byte over the body limit (413). That case sends only
  // 16 bytes of data, so the announced size decides.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string_view message;
  } cases[] = {
      {"empty request line", "\r\nHost: h\r\n\r\n", 400, kBadRequestLineMessage},
      {"one-part request line", "GET\r\n\r\n", 400, kBadRequestLineMessage},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Fill: " + std::string(70000, 'a'), 431,
       kHeadTooLargeMessage},
      {"head cut short", "GET / HTTP/1.1\r\nHost: h\r\n", 400, kTruncatedRequestMessage},
      {"nothing at all", "", 400, kTruncatedRequestMessage},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400,
       kDuplicateHostMessage},
      {"two Content-Length fields", post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400,
       kBadContentLengthMessage},
      {"Content-Length with a sign", post + "Content-Length: +3\r\n\r\nabc", 400,
       kBadContentLengthMessage},
      {"negative Content-Length", post + "Content-Length: -5\r\n\r\n", 400,
       kBadContentLengthMessage},
      {"Content-Length not a number", post + "Content-Length: abc\r\n\r\n", 400,
       kBadContentLengthMessage},
      {"Content-Length as a list", post + "Content-Length: 3, 3\r\n\r\nabc", 400,
       kBadContentLengthMessage},
      {"empty Content-Length", post + "Content-Length:\r\n\r\n", 400, kBadContentLengthMessage},
      {"Content-Length over the limit", post + "Content-Length: 16777217\r\n\r\n", 413,
       kBodyTooLargeMessage},
      {"Content-Length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 413,
       kBodyTooLargeMessage},
      {"body cut short", post + "Content-Length: 10\r\n\r\nabc", 400, kTruncatedRequestMessage},
      {"another coding before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 400,
       kBadTransferEncodingMessage},
      {"identity coding", post + "Transfer-Encoding: identity\r\n\r\n", 400,
       kBadTransferEncodingMessage},
      {"two Transfer-Encoding fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       kBadTransferEncodingMessage},
      {"both framings", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, kBadTransferEncodingMessage},
      {"chunk size not hexadecimal", chunked + "zz\r\nhi\r\n0\r\n\r\n", 400, kBadChunkMessage},
      {"empty chunk size", chunked + "\r\nhi\r\n0\r\n\r\n", 400, kBadChunkMessage},
      {"chunk size past 32 bits", chunked + "100000000\r\n", 400, kBadChunkMessage},
      {"chunk size line over the limit", chunked + "1;" + std::string(70000, 'x') + "\r\n", 400,
       kBadChunkMessage},
      {"chunks over the body limit", chunked + "1000001\r\n" + std::string(16, 'x'), 413,
       kBodyTooLargeMessage},
      {"chunked body cut short", chunked + "5\r\nab", 400, kTruncatedRequestMessage},
      {"no byte after the last chunk", chunked + "2\r\nhi\r\n0\r\n", 400, kTruncatedRequestMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool bytewise : {false, true}) {
      RequestParser parser;
      if (bytewise) {
        // Feeding goes on after a refusal: the oversized head is invalid long before its last
        // byte. Later bytes must not change the status or the message.
        for (char ch : c.bytes) parser.Feed(std::string_view(&ch, 1));
      } else {
        parser.Feed(c.bytes);
      }
      // Input that merely stopped is still waiting for more, and this call turns it into a
      // truncated request. A refusal made earlier keeps its own status.
      ASSERT_EQ(parser.EndOfInput(), RequestParser::State::kInvalid);
      EXPECT_EQ(parser.Refusal().status, c.status);
      EXPECT_EQ(parser.Refusal().message, c.message);
    }
  }
}

// Sizes are hexadecimal, so "10" announces 16 bytes and "A" ten. "0000000002" has more digits than
// the refused "100000000" but a value of 2: the value is limited, not the number of digits.
// 80000000 is 2^31, which would be negative in a signed 32-bit number.
TEST(RequestParser, ChunkedBodies) {
  struct Case {
    const char* name;
    std::string transfer_encoding;
    std::string body;
    bool ok;
    std::string expected;
  } cases[] = {
      {"extension", "chunked", "10;name=value\r\n0123456789abcdef\r\n0\r\n\r\n", true,
       "0123456789abcdef"},
      {"spaces around hex", "chunked", " A \r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
      {"several chunks", "chunked", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, "abcde"},
      {"letter case of the coding", "Chunked", "2\r\nhi\r\n0\r\n\r\n", true, "hi"},
      {"leading zeros", "chunked", "0000000002\r\nhi\r\n0\r\n\r\n", true, "hi"},
      {"not hex", "chunked", "zz\r\nhi\r\n0\r\n\r\n", false, ""},
      {"empty size", "chunked", "\r\nhi\r\n0\r\n\r\n", false, ""},
      {"negative as 32 bits", "chunked", "80000000\r\n", false, ""},
      {"too many digits", "chunked", "100000000\r\n", false, ""},
      {"cut in data", "chunked", "5\r\nab", false, ""},
      {"no byte after last chunk", "chunked", "2\r\nhi\r\n0\r\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req =
        "POST /x HTTP/1.1\r\nTransfer-Encoding: " + c.transfer_encoding + "\r\n\r\n" + c.body;
    auto whole = Parse(req);
    auto bytewise = ParseBytewise(req);
    // Stops here on a mismatch, so the bodies below are read only when both requests exist.
    ASSERT_EQ(whole.has_value(), c.ok);
    ASSERT_EQ(bytewise.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(whole->Body, c.expected);
      EXPECT_EQ(bytewise->Body, c.expected);
    }
  }
}

// The server lingers before closing only when the client sent more than its request.
TEST(RequestParser, SurplusBytesCountWhatFollowsTheRequest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t surplus;
  } cases[] = {
      {"no body, nothing after", "GET / HTTP/1.1\r\n\r\n", 0},
      {"no body, bytes after", "GET / HTTP/1.1\r\n\r\nleftover", 8},
      {"length body exact", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 0},
      {"length body, bytes after", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcde", 2},
      // One byte after the last chunk's size line is read; the rest of the line end is not.
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser whole;
    ASSERT_EQ(whole.Feed(c.bytes), RequestParser::State::kComplete);
    EXPECT_EQ(whole.SurplusBytes(), c.surplus);
    RequestParser bytewise;
    // Bytes fed after completion must be counted and not parsed: "leftover" comes in eight feeds
    // of one byte and still adds up to 8.
    for (char ch : c.bytes) bytewise.Feed(std::string_view(&ch, 1));
    ASSERT_EQ(bytewise.state(), RequestParser::State::kComplete);
    EXPECT_EQ(bytewise.SurplusBytes(), c.surplus);
  }
}

TEST(RequestParser, ChunkedTotalIsLimited) {
  RequestLimits limits;
  // The limit holds for the sum of the chunks. 4 + 4 = 8 just fits, while 4 + 5 = 9 is refused
  // although neither chunk alone is over 8.
  limits.max_body_bytes = 8;
  std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_TRUE(Parse(head + "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", limits));
  EXPECT_FALSE(Parse(head + "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", limits));
  EXPECT_FALSE(Parse(head + "9\r\n", limits));

  RequestLimits line_limits;
  // The size line below has 22 characters, "1;" and twenty x: the text of an extension counts
  // towards the line's limit.
  line_limits.max_chunk_line_bytes = 16;
  EXPECT_FALSE(Parse(head + "1;" + std::string(20, 'x') + "\r\n", line_limits));
}

// Bodies are gathered in pieces and joined when whole: the bytes come out intact and in
// order whatever the sizes of the feeds, across the pieces' edges, fixed or chunked.
TEST(RequestParser, LargeBodiesArriveIntactWhateverTheFeedSizes) {
  std::string payload(700 * 1024 + 3, '\0');
  // The pattern repeats every 253 bytes, which fits none of the feed or chunk sizes evenly, so a
  // lost or swapped piece shows up. It also holds CR, LF and bytes above 127, which must pass
  // through the body untouched.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 253);
  std::string fixed = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(payload.size()) +
                      "\r\n\r\n" + payload;
  std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < payload.size(); at += 100000) {
    std::string piece = payload.substr(at, 100000);
    char size[16];
    // Chunk sizes are written in hexadecimal without a prefix: 100000 becomes "186a0", and the
    // last piece of 16,803 bytes becomes "41a3".
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  for (const std::string* wire : {&fixed, &chunked}) {
    // 4093 is a prime just below 4096, so the edges of its feeds shift against any buffer whose
    // size is a power of two.
    for (std::size_t feed : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}, wire->size()}) {
      SCOPED_TRACE(feed);
      RequestParser parser;
      std::size_t at = 0;
      while (at < wire->size() && parser.state() == RequestParser::State::kNeedMore) {
        // substr shortens the last piece to what is left. The position may then pass the end,
        // where the loop stops before substr could throw.
        parser.Feed(std::string_view(*wire).substr(at, feed));
        at += feed;
      }
      ASSERT_EQ(parser.state(), RequestParser::State::kComplete);
      EXPECT_EQ(parser.BodyBytes(), payload.size());
      // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both bodies of some
      // 700 KB.
      EXPECT_TRUE(parser.TakeRequest().Body == payload);
    }
  }
}

TEST(RequestParser, HeadLimit) {
  // A head of exactly 65,536 bytes including its terminator is read.
  std::string line = "GET / HTTP/1.1\r\nX-Fill: ";
  // The line takes 24 bytes and the terminator 4, which leaves 65,508 for the filler.
  std::string exact = line + std::string(65536 - line.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(Parse(exact));
  EXPECT_TRUE(ParseBytewise(exact));

  // Without a terminator the request is dropped once more than 65,536 bytes arrived.
  RequestParser parser;
  EXPECT_EQ(parser.Feed(std::string(65536, 'a')), RequestParser::State::kNeedMore);
  EXPECT_EQ(parser.Feed("a"), RequestParser::State::kInvalid);

  // This head has its terminator but is 24 + 65,536 + 4 = 65,564 bytes long. Finding the end must
  // not excuse the length, even when everything comes in one feed.
  std::string over = line + std::string(65536, 'a') + "\r\n\r\n";
  EXPECT_FALSE(Parse(over));
  EXPECT_FALSE(ParseBytewise(over));
}

TEST(RequestParser, TerminatorSplitAcrossFeeds) {
  RequestParser parser;
  // The four bytes that end the head are cut after the first and the third, so the search for them
  // must reach back into earlier feeds.
  EXPECT_EQ(parser.Feed("GET /x HTTP/1.1\r\nHost: h\r"), RequestParser::State::kNeedMore);
  EXPECT_EQ(parser.Feed("\n\r"), RequestParser::State::kNeedMore);
  EXPECT_EQ(parser.Feed("\n"), RequestParser::State::kComplete);
  EXPECT_EQ(parser.TakeRequest().Header("host"), "h");
}

TEST(RequestParser, NoTerminatorIsNoRequest) {
  // One line end after the last field doesn't finish the head; that takes an empty line.
  EXPECT_FALSE(Parse("GET / HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_FALSE(Parse(""));
}

TEST(RequestParser, InvalidUtf8InHeadIsReplaced) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // read as one value too large for a char.
  auto r = Parse(
      "GET / HTTP/1.1\r\nX-Name: a\xFF"
      "b\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("x-name"),
            "a\xEF\xBF\xBD"
            "b");
}

// White space is allowed around the number but not inside it, a sign needs digits after it, and
// only decimal is read. A value past 32 bits gives nothing instead of wrapping round.
TEST(RequestParser, ParseInt32Forms) {
  EXPECT_EQ(ParseInt32(" 42 "), 42);
  // Written as a subtraction because 2147483648, before the minus is applied, doesn't fit an int.
  EXPECT_EQ(ParseInt32("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(ParseInt32("2147483647"), 2147483647);
  EXPECT_FALSE(ParseInt32("2147483648"));
  EXPECT_FALSE(ParseInt32("+"));
  EXPECT_FALSE(ParseInt32("1 2"));
  EXPECT_FALSE(ParseInt32("0x10"));
}

}  // namespace
}  // namespace engram
