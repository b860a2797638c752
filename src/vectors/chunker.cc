#include "vectors/chunker.h"

#include <utility>

#include "util/regex.h"
#include "util/text.h"

namespace engram::vectors {

namespace {

// A piece ends after a Latin end mark followed by white space, after a CJK end mark, or at
// a line break. The end marks close a sentence; so does a blank piece (an empty line).
constexpr const char* kSplitPattern = R"((?<=[.!?;])(?=\s)|(?<=[。！？；\n]))";
constexpr const char* kEndMarkPattern = R"([.!?;。！？；])";

const Regex& SplitRegex() {
  static const Regex r(kSplitPattern);
  return r;
}
const Regex& EndMarkRegex() {
  static const Regex r(kEndMarkPattern);
  return r;
}

}  // namespace

std::string Chunker::ChunkId(const std::string& record_id, std::size_t index) {
  std::string id = record_id;
  id.push_back(kIdSeparator);
  id += std::to_string(index);
  return id;
}

std::vector<std::string> Chunker::Split(std::string_view text) {
  std::string trimmed = Trim(text);
  std::vector<std::string> out;
  if (trimmed.empty()) return out;

  // Pieces: the text cut at every split-pattern match.
  std::vector<std::string_view> pieces;
  std::string_view all(trimmed);
  std::size_t last_cut = 0, pos = 0;
  while (pos <= all.size()) {
    auto m = SplitRegex().Find(all, pos);
    if (!m) break;
    if (m->end == m->begin && m->begin == last_cut) {
      // An empty match where the last piece ended: look again one code point further.
      pos = m->begin + 1;
      while (pos < all.size() && (static_cast<unsigned char>(all[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    pieces.push_back(all.substr(last_cut, m->begin - last_cut));
    last_cut = pos = m->end;
  }
  pieces.push_back(all.substr(last_cut));

  // Sentences.
  std::vector<std::string> sentences;
  std::string buffer;
  for (auto piece : pieces) {
    buffer.append(piece);
    if (EndMarkRegex().IsMatch(piece) || IsBlank(piece)) {
      std::string s = Trim(buffer);
      if (!s.empty()) sentences.push_back(std::move(s));
      buffer.clear();
    }
  }
  if (std::string s = Trim(buffer); !s.empty()) sentences.push_back(std::move(s));
  if (sentences.empty()) sentences.push_back(trimmed);

  // Packing.
  std::vector<std::string> packed;
  std::string current;
  for (auto& sentence : sentences) {
    std::string candidate = current.empty() ? sentence : current + " " + sentence;
    if (Utf16Length(candidate) <= kMaxLength) {
      current = std::move(candidate);
    } else {
      if (!current.empty()) packed.push_back(std::move(current));
      current = std::move(sentence);
    }
  }
  if (!current.empty()) packed.push_back(std::move(current));

  // Gluing: a short chunk joins the one before it.
  for (auto& chunk : packed) {
    if (Utf16Length(chunk) < kMinLength && !out.empty()) {
      out.back() += " " + chunk;
    } else {
      out.push_back(std::move(chunk));
    }
  }
  return out;
}

}  // namespace engram::vectors
