// Feeds arbitrary bytes to the request reader, whole and in pieces. The two must agree (on a
// refusal too: same status, same text), the limits must hold, a refusal must be one the
// server can answer, and everything handed on as text must be valid UTF-8. A body is then read
// as the JSON routes read it: what parses nests no deeper than the limit and writes back out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"
#include "util/text.h"
#include "web/request_gate.h"
#include "web/request_parser.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

int Depth(const engram::Json& j) {
  int deepest = 0;
  if (j.is_structured())
    for (const auto& e : j) deepest = std::max(deepest, Depth(e));
  return j.is_structured() ? deepest + 1 : 0;
}

bool SameRequest(const engram::HttpRequest& a, const engram::HttpRequest& b) {
  return a.Method == b.Method && a.Path == b.Path && a.Query == b.Query && a.Headers == b.Headers &&
         a.Body == b.Body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using engram::RequestParser;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small limits so that every limit is within reach of short inputs.
  engram::RequestLimits limits;
  limits.max_head_bytes = 2048;
  limits.max_body_bytes = 4096;
  limits.max_chunk_line_bytes = 64;

  RequestParser whole(limits);
  RequestParser::State whole_state = whole.Feed(bytes);

  RequestParser pieces(limits);
  std::size_t step = size % 7 + 1;
  RequestParser::State piece_state = RequestParser::State::kNeedMore;
  for (std::size_t i = 0; i < size && piece_state == RequestParser::State::kNeedMore; i += step) {
    piece_state = pieces.Feed(bytes.substr(i, step));
  }
  // The stream ends here: what is still incomplete is truncated.
  whole_state = whole.EndOfInput();
  piece_state = pieces.EndOfInput();
  Check(whole_state == piece_state);
  if (whole_state == RequestParser::State::kInvalid) {
    const engram::RequestRefusal& a = whole.Refusal();
    const engram::RequestRefusal& b = pieces.Refusal();
    Check(a.status == b.status && a.message == b.message);
    Check((a.status == 400 || a.status == 413 || a.status == 431) && !a.message.empty());
    return 0;
  }

  engram::HttpRequest a = whole.TakeRequest();
  engram::HttpRequest b = pieces.TakeRequest();
  Check(SameRequest(a, b));
  Check(a.Body.size() <= limits.max_body_bytes);
  Check(engram::IsValidUtf8(a.Method) && engram::IsValidUtf8(a.Path));
  for (const auto& [k, v] : a.Headers) Check(engram::IsValidUtf8(k) && engram::IsValidUtf8(v));
  for (const auto& [k, v] : a.Query) Check(engram::IsValidUtf8(k) && engram::IsValidUtf8(v));

  // The gate reads the same fields; it must take any of them without failing.
  (void)engram::CheckRequestGate(a, {"token", "http://127.0.0.1:5174/", 5174}, false);
  (void)engram::RoutingPath(a.Path);

  if (auto body = engram::TryParseJson(a.Body)) {
    Check(Depth(*body) <= engram::kMaxJsonDepth);
    (void)engram::DumpJson(*body);
  }
  return 0;
}
