#pragma once
// The HTTP/1.1 request reader of the loopback server, as a pure parser over bytes so that
// it can be tested and fuzzed without sockets. Feed it what arrives; it says when one
// request is complete or the bytes can never form one, and then why, as the status and the
// error text the server answers with. Bytes after the request are ignored (the server answers
// one request per connection).
//
// What could be read two ways is refused rather than guessed at: a Content-Length that is not
// one plain number, a transfer coding other than exactly chunked, both framings at once, and a
// second Host, Content-Length or Transfer-Encoding field.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_request.h"

namespace engram {

struct RequestLimits {
  // Bytes gathered without the head's terminator being complete.
  std::size_t max_head_bytes = 65536;
  // Declared Content-Length, or all chunks together.
  std::size_t max_body_bytes = 16777216;
  // One chunk-size line (extensions included).
  std::size_t max_chunk_line_bytes = 65536;
};

// Why bytes can never form a request: the status to answer (400, 413 or 431) and the text
// of the API's JSON error.
struct RequestRefusal {
  int status = 400;
  std::string_view message;
};

// The refusal texts.
inline constexpr std::string_view kBadRequestLineMessage = "The request line is malformed.";
inline constexpr std::string_view kHeadTooLargeMessage = "The request head is too large.";
inline constexpr std::string_view kBodyTooLargeMessage = "The request body is too large.";
inline constexpr std::string_view kBadContentLengthMessage =
    "Content-Length must be given once, as a plain number.";
inline constexpr std::string_view kBadTransferEncodingMessage =
    "Transfer-Encoding must be given once, as chunked, and not together with Content-Length.";
inline constexpr std::string_view kDuplicateHostMessage =
    "The request names its Host more than once.";
inline constexpr std::string_view kBadChunkMessage = "A chunk of the request body is malformed.";
inline constexpr std::string_view kTruncatedRequestMessage =
    "The request ended before it was complete.";

class RequestParser {
 public:
  enum class State { kNeedMore, kComplete, kInvalid };

  explicit RequestParser(RequestLimits limits = {});

  // Consumes bytes; once the state is kComplete or kInvalid further bytes are ignored.
  State Feed(std::string_view data);
  // The stream ended: a request still incomplete is refused as truncated.
  State EndOfInput();
  State state() const { return state_; }
  // Why the bytes were refused; only when state() is kInvalid.
  const RequestRefusal& Refusal() const { return refusal_; }
  // The parsed request; only when state() is kComplete.
  HttpRequest TakeRequest();
  // Bytes fed that are not part of the request (they followed it); only when kComplete. The
  // server lingers before closing when the client sent more than its request.
  std::size_t SurplusBytes() const { return surplus_; }
  // True while the request line and header fields are still arriving.
  bool ReadingHead() const { return state_ == State::kNeedMore && phase_ == Phase::kHead; }
  // True once the request line and header fields are read, whether or not the body is.
  bool HeadRead() const { return state_ != State::kInvalid && phase_ != Phase::kHead; }
  // The request as read so far: method, path, query and header fields once HeadRead(); the
  // body only once the state is kComplete.
  const HttpRequest& Head() const { return request_; }
  // Body bytes gathered so far (the server gives memory back after large ones).
  std::size_t BodyBytes() const { return body_bytes_; }

 private:
  enum class Phase {
    kHead,
    kFixedBody,
    kChunkLine,
    kChunkData,
    kChunkDataEnd,
    kLastChunkEnd,
    kDone
  };
  State Fail(int status, std::string_view message);
  void OnHead(std::string_view head, std::string_view rest);
  void FeedBody(std::string_view data);
  void AppendBody(std::string_view data);
  void FinishBody();

  RequestLimits limits_;
  State state_ = State::kNeedMore;
  RequestRefusal refusal_;
  Phase phase_ = Phase::kHead;
  std::string head_;
  std::string chunk_line_;
  std::size_t remaining_ = 0;  // bytes still wanted in the current phase
  std::size_t surplus_ = 0;
  // A pending body is kept in pieces of at most kBodyPieceBytes and joined once it is whole:
  // memory follows the bytes received rather than the declared length, and growing never
  // copies (or briefly doubles) what has arrived.
  std::vector<std::string> body_pieces_;
  std::size_t body_bytes_ = 0;
  HttpRequest request_;
};

// One whole request from bytes that end where the stream ends; nothing when they do not
// hold a complete, well-formed request.
std::optional<HttpRequest> ParseHttpRequest(std::string_view bytes, RequestLimits limits = {});

// %XX becomes that byte and the result is read as UTF-8 (invalid sequences replaced); a '%'
// that does not begin a valid escape stays as it is. '+' is not touched.
std::string PercentDecode(std::string_view text);

// A 32-bit integer with optional white space around it and an optional sign.
std::optional<int> ParseInt32(std::string_view text);

}  // namespace engram
