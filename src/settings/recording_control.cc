#include "settings/recording_control.h"

#include "util/json.h"

namespace engram {

std::string RecordingControl::PageScript(std::string_view state_json) {
  // A JSON string is a JavaScript string literal once the three sequences below are escaped.
  std::string literal = DumpJson(Json(std::string(state_json)));
  std::string escaped;
  escaped.reserve(literal.size() + 16);
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    if (c == '<' && i + 1 < literal.size() && literal[i + 1] == '/') {
      escaped += "<\\/";
      ++i;
    } else if (c == '\xE2' && i + 2 < literal.size() && literal[i + 1] == '\x80' &&
               (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9')) {
      escaped += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped += c;
    }
  }
  return std::string(kPageReceiver) + "(" + escaped + ");";
}

}  // namespace engram
