/*
 * Turns the bytes of one HTTP request into an HttpRequest, in pieces of any size as they arrive.
 * Feed collects the head until its blank line; OnHead then parses it and picks the body framing,
 * and FeedBody moves through the phases until the body is whole. phase_ says which part comes
 * next, while state_ tells the caller whether to feed more, take the request or send the refusal.
 * Once state_ leaves kNeedMore no more input is parsed. Size limits are checked as the bytes come
 * in, so a request cannot grow without bound before it is refused.
 */
#include "web/request_parser.h"

#include <algorithm>
#include <cstdint>

#include "util/text.h"

namespace engram {
namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";
// Upper size of one body piece. Growing a new piece avoids copying the whole body again each time
// it gets longer.
constexpr std::size_t kBodyPieceBytes = 256 * 1024;

// The range from tab to carriage return also holds line feed, vertical tab and form feed.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Chunk-size lines are read one byte per character (Latin-1), so the two Latin-1 white-space
// characters NEL and NBSP count as white space along with the ASCII ones.
std::string_view TrimLatin1(std::string_view s) {
  auto space = [](unsigned char c) { return IsAsciiSpace(c) || c == 0x85 || c == 0xA0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A non-negative 32-bit hexadecimal chunk size; nothing when the text is not one.
std::optional<std::uint32_t> ParseChunkSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  int significant = 0;
  for (unsigned char c : text) {
    int v = HexValue(c);
    if (v < 0) return std::nullopt;
    // Leading zeros do not count towards the eight digits, so "0000000010" is 16. "80000000" has
    // eight digits but is refused below, being one above the largest signed 32-bit value.
    if (value == 0 && v == 0) continue;
    if (++significant > 8) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(v);
  }
  if (value > 0x7FFFFFFFu) return std::nullopt;  // would read as a negative 32-bit value
  return static_cast<std::uint32_t>(value);
}

// A Content-Length value: one or more ASCII digits and nothing else (the field's value is
// already trimmed). Values past 64 bits read as the largest one, which every limit refuses.
std::optional<std::uint64_t> ParseContentLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // The test comes before the multiplication, so the value cannot wrap. Once at the maximum it
    // stays there, but the remaining characters are still checked to be digits.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// Returns views into text, which must outlive them. The rest after the last line end is always
// added, so even an empty text gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find("\r\n", start);
    if (pos == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, pos - start));
    start = pos + 2;
  }
}

// Splits at '&' and '=' before decoding, so an encoded separator stays part of its name or value.
// A piece without '=' gets an empty value, and empty pieces, as in "a=1&&b=2", are skipped.
void ParseQuery(std::string_view raw, CaseInsensitiveMap& query) {
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t amp = raw.find('&', start);
    std::string_view piece =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        query.emplace(PercentDecode(piece), std::string());
      } else {
        std::string value(piece.substr(eq + 1));
        // Plus signs are replaced before decoding, so that an encoded one survives: "c+d%2B"
        // becomes "c d+". Names keep their plus signs.
        std::replace(value.begin(), value.end(), '+', ' ');
        query.emplace(PercentDecode(piece.substr(0, eq)), PercentDecode(value));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hexadecimal digits after it is kept as it stands: "50%" and "%zz" come out
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(static_cast<unsigned char>(text[i + 1]));
      int lo = HexValue(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Checked after all bytes are decoded, since one character may be spread over several escapes:
  // "%C3%A9" is a single letter.
  return IsValidUtf8(bytes) ? bytes : SanitizeUtf8(bytes);
}

std::optional<int> ParseInt32(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // One more than the positive maximum is let through here because "-2147483648" is valid;
    // without the sign the check below refuses it. Testing after each digit also keeps the 64-bit
    // value from overflowing.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<int>(value);
}

RequestParser::RequestParser(RequestLimits limits) : limits_(limits) {}

// Ends parsing for good and frees the head, the body pieces and the partly filled request, so a
// refused request does not hold its memory. Callers inside the parser must return, or leave their
// loop, right after it.
RequestParser::State RequestParser::Fail(int status, std::string_view message) {
  state_ = State::kInvalid;
  refusal_ = {status, message};
  head_.clear();
  head_.shrink_to_fit();
  body_pieces_ = {};
  request_ = HttpRequest();
  return state_;
}

RequestParser::State RequestParser::Feed(std::string_view data) {
  if (state_ != State::kNeedMore) {
    if (state_ == State::kComplete) surplus_ += data.size();
    return state_;
  }
  if (phase_ != Phase::kHead) {
    FeedBody(data);
    return state_;
  }
  // The head is never allowed past max_head_bytes + 1 bytes: the byte that completes the
  // terminator may be the one after the limit, no other.
  std::size_t old = head_.size();
  // Cannot wrap: a head that grew past the limit without a terminator was refused in the call
  // before, so old is at most the limit.
  std::size_t take = std::min(data.size(), limits_.max_head_bytes + 1 - old);
  head_.append(data.substr(0, take));
  // Starts three bytes back because the terminator may be split between calls, such as "\r\n\r" in
  // one and "\n" in the next. Earlier bytes were already searched.
  std::size_t pos = head_.find(kHeadTerminator, old >= 3 ? old - 3 : 0);
  if (pos == std::string::npos) {
    if (head_.size() > limits_.max_head_bytes) return Fail(431, kHeadTooLargeMessage);
    return state_;
  }
  // How many bytes of data belong to the head. With 50 bytes held before and the terminator found
  // at 48, it ends at 52, so 2 bytes are used and the rest goes to the body.
  std::size_t consumed = pos + kHeadTerminator.size() - old;
  std::string head = std::move(head_);
  head_ = std::string();
  head.resize(pos);
  OnHead(head, data.substr(consumed));
  return state_;
}

void RequestParser::OnHead(std::string_view raw_head, std::string_view rest) {
  // The whole head is made valid UTF-8 before it is split. The lines and the parts of the request
  // line are views into this string, so it has to live until the function ends.
  std::string text = IsValidUtf8(raw_head) ? std::string(raw_head) : SanitizeUtf8(raw_head);
  std::vector<std::string_view> lines = SplitLines(text);
  if (lines.empty() || lines[0].empty()) {
    Fail(400, kBadRequestLineMessage);
    return;
  }
  std::string_view first = lines[0];
  std::size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) {
    Fail(400, kBadRequestLineMessage);
    return;
  }
  std::string_view method = first.substr(0, sp1);
  std::string_view after = first.substr(sp1 + 1);
  std::string_view target =
      after.substr(0, after.find(' '));  // a third part (the version) is ignored

  HttpRequest& r = request_;
  r.Method = ToUpperInvariant(method);
  // Path and query are separated before decoding, so "%3F" in a path becomes a question mark of
  // the path and does not start a query.
  std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view raw_query =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  // Fields that decide where the request ends, or whom it is for, must not be repeated.
  int hosts = 0, lengths = 0, codings = 0;
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // A line without a colon, or with nothing before it, is skipped rather than refused.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = Trim(line.substr(0, colon));
    hosts += EqualsAsciiIgnoreCase(name, "Host");
    lengths += EqualsAsciiIgnoreCase(name, "Content-Length");
    codings += EqualsAsciiIgnoreCase(name, "Transfer-Encoding");
    r.Headers.emplace(std::move(name), Trim(line.substr(colon + 1)));
  }
  if (hosts > 1) {
    Fail(400, kDuplicateHostMessage);
    return;
  }
  if (lengths > 1) {
    Fail(400, kBadContentLengthMessage);
    return;
  }
  // A length and a coding together would give two answers to where the body ends, so the pair is
  // refused as well.
  if (codings > 1 || (codings == 1 && lengths == 1)) {
    Fail(400, kBadTransferEncodingMessage);
    return;
  }
  ParseQuery(raw_query, r.Query);
  r.Path = PercentDecode(raw_path);

  if (auto transfer = r.Header("Transfer-Encoding")) {
    // Only this one coding is understood: a list such as "gzip, chunked" is refused.
    if (!EqualsAsciiIgnoreCase(*transfer, "chunked")) {
      Fail(400, kBadTransferEncodingMessage);
      return;
    }
    // The phase must be set before FeedBody, which chooses its work by it. The rest may be empty;
    // the parser then waits for the next Feed.
    phase_ = Phase::kChunkLine;
    FeedBody(rest);
    return;
  }
  if (auto length_text = r.Header("Content-Length")) {
    auto length = ParseContentLength(*length_text);
    if (!length) {
      Fail(400, kBadContentLengthMessage);
      return;
    }
    // Refused on the announced length, before any body byte is stored; the check also comes before
    // the value is narrowed to size_t.
    if (*length > limits_.max_body_bytes) {
      Fail(413, kBodyTooLargeMessage);
      return;
    }
    // A length of 0 falls through to the end, where the request is complete, just like one with no
    // length at all.
    if (*length > 0) {
      phase_ = Phase::kFixedBody;
      remaining_ = static_cast<std::size_t>(*length);
      FeedBody(rest);
      return;
    }
  }
  phase_ = Phase::kDone;
  state_ = State::kComplete;
  surplus_ = rest.size();
}

// Stores body bytes in pieces, where each piece but the last is full. Memory follows the bytes
// received, not the announced length, so a large Content-Length alone reserves nothing.
void RequestParser::AppendBody(std::string_view data) {
  body_bytes_ += data.size();
  while (!data.empty()) {
    if (body_pieces_.empty() || body_pieces_.back().size() == kBodyPieceBytes)
      body_pieces_.emplace_back();
    std::string& piece = body_pieces_.back();
    std::size_t take = std::min(data.size(), kBodyPieceBytes - piece.size());
    if (piece.size() + take > piece.capacity()) {
      // Capacity at least doubles to keep reallocations few, but stops at the piece size. A small
      // body therefore does not take a full piece.
      piece.reserve(std::min(kBodyPieceBytes, std::max(piece.size() + take, 2 * piece.capacity())));
    }
    piece.append(data.substr(0, take));
    data.remove_prefix(take);
  }
}

void RequestParser::FinishBody() {
  phase_ = Phase::kDone;
  state_ = State::kComplete;
  std::string& body = request_.Body;
  // A body that fits in one piece is moved, not copied.
  if (body_pieces_.size() == 1) {
    body = std::move(body_pieces_.front());
  } else if (!body_pieces_.empty()) {
    body.reserve(body_bytes_);
    for (std::string& piece : body_pieces_) {
      body += piece;
      // Frees each piece once it is copied, so that the body is not held twice in full until the
      // end.
      piece = std::string();
    }
  }
  body_pieces_ = {};
}

// Consumes data until it runs out or the request is complete or refused. What must survive between
// calls is kept in members (phase_, remaining_, chunk_line_), so input may break off at any byte.
void RequestParser::FeedBody(std::string_view data) {
  while (state_ == State::kNeedMore && !data.empty()) {
    switch (phase_) {
      case Phase::kFixedBody:
      case Phase::kChunkData: {
        std::size_t take = std::min(remaining_, data.size());
        AppendBody(data.substr(0, take));
        data.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) {
          if (phase_ == Phase::kFixedBody) {
            FinishBody();
          } else {
            // The two bytes after the chunk are counted through remaining_ too, so they may arrive
            // in separate calls.
            phase_ = Phase::kChunkDataEnd;
            remaining_ = 2;
          }
        }
        break;
      }
      case Phase::kChunkDataEnd: {
        // The line end after a chunk's data; its bytes are not examined.
        std::size_t take = std::min(remaining_, data.size());
        data.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) phase_ = Phase::kChunkLine;
        break;
      }
      case Phase::kLastChunkEnd:
        // One byte after the last chunk's size line; trailer fields are not read.
        data.remove_prefix(1);
        FinishBody();
        break;
      case Phase::kChunkLine: {
        char c = data.front();
        data.remove_prefix(1);
        if (c == '\r') break;
        if (c != '\n') {
          chunk_line_.push_back(c);
          // Checked per character, so a size line that never ends cannot fill memory.
          if (chunk_line_.size() > limits_.max_chunk_line_bytes) Fail(400, kBadChunkMessage);
          break;
        }
        std::string_view line = chunk_line_;
        // Anything from the first ';' on is a chunk extension and is ignored: "1A;x=y" gives the
        // size 26.
        line = TrimLatin1(line.substr(0, line.find(';')));
        auto size = ParseChunkSize(line);
        chunk_line_.clear();
        if (!size) {
          Fail(400, kBadChunkMessage);
          break;
        }
        // Compares with the room left instead of adding, so no sum can overflow. With a limit of
        // 100 and 60 bytes received, a chunk of 40 passes and one of 41 is refused before its data
        // is read.
        if (*size > limits_.max_body_bytes - std::min(body_bytes_, limits_.max_body_bytes)) {
          Fail(413, kBodyTooLargeMessage);
          break;
        }
        if (*size == 0) {
          phase_ = Phase::kLastChunkEnd;
        } else {
          phase_ = Phase::kChunkData;
          remaining_ = *size;
        }
        break;
      }
      case Phase::kHead:
      case Phase::kDone:
        return;
    }
  }
  // Bytes left over after the end of the request are counted, not kept.
  if (state_ == State::kComplete) surplus_ += data.size();
}

// To be called when the sender closes the connection: a request still unfinished then becomes a
// 400, while a complete or refused one keeps its state.
RequestParser::State RequestParser::EndOfInput() {
  if (state_ == State::kNeedMore) return Fail(400, kTruncatedRequestMessage);
  return state_;
}

// Moves the request out, so it gives the parsed content once, and only after kComplete.
HttpRequest RequestParser::TakeRequest() { return std::move(request_); }

// Parses a request that is already whole in memory. Truncated and refused input both give nothing,
// without the reason; bytes after a complete request do not make it fail.
std::optional<HttpRequest> ParseHttpRequest(std::string_view bytes, RequestLimits limits) {
  RequestParser parser(limits);
  parser.Feed(bytes);
  if (parser.EndOfInput() != RequestParser::State::kComplete) return std::nullopt;
  return parser.TakeRequest();
}

}  // namespace engram
