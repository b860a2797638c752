#pragma once
// Cuts a record's text into the chunks that are embedded one by one: sentences (ended by an
// end mark followed by white space, a CJK end mark, or a blank line), packed greedily into
// chunks of at most kMaxLength UTF-16 code units (a longer sentence stays whole), a chunk
// shorter than kMinLength glued to the one before it. A cut never splits a code point.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace engram::vectors {

class Chunker {
 public:
  static constexpr std::size_t kMaxLength = 200;  // UTF-16 code units
  static constexpr std::size_t kMinLength = 6;
  // Joins a record id and a chunk index into a chunk id.
  static constexpr char kIdSeparator = ':';

  // The chunks of the trimmed text; none for a blank text.
  static std::vector<std::string> Split(std::string_view text);
  // "<record id>:<index>".
  static std::string ChunkId(const std::string& record_id, std::size_t index);
};

}  // namespace engram::vectors
