#pragma once
// WAV files as a platform recorder may leave them: the canonical header, extra chunks before
// the data, a format chunk of odd size with its pad byte, an odd number of data bytes, and PCM
// made of text so that the speech-to-text stand-in "hears" it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace engram::testing {

inline void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

struct WavLayout {
  int sample_rate = 16000;
  std::vector<std::pair<std::string, std::string>> chunks_before_fmt;   // id, body
  std::vector<std::pair<std::string, std::string>> chunks_before_data;  // id, body
  bool odd_fmt = false;  // a 17-byte format chunk, padded to 18
  std::uint32_t data_size_field =
      0xFFFFFFFF;  // the growing file's unknown size; 0xFFFFFFFF: the real size
};

inline void AppendChunk(std::string& out, const std::string& id, const std::string& body) {
  out += id;
  PutU32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  if (body.size() % 2) out += '\0';  // the RIFF pad byte
}

inline std::string WavFile(const std::string& pcm, const WavLayout& layout = {}) {
  std::string out = "RIFF";
  PutU32(out, 0);  // a growing file does not know its size yet
  out += "WAVE";
  for (const auto& [id, body] : layout.chunks_before_fmt) AppendChunk(out, id, body);
  std::string fmt;
  PutU16(fmt, 1);
  PutU16(fmt, 1);
  PutU32(fmt, static_cast<std::uint32_t>(layout.sample_rate));
  PutU32(fmt, static_cast<std::uint32_t>(layout.sample_rate * 2));
  PutU16(fmt, 2);
  PutU16(fmt, 16);
  if (layout.odd_fmt) fmt += 'x';
  AppendChunk(out, "fmt ", fmt);
  for (const auto& [id, body] : layout.chunks_before_data) AppendChunk(out, id, body);
  out += "data";
  PutU32(out, layout.data_size_field == 0xFFFFFFFF ? static_cast<std::uint32_t>(pcm.size())
                                                   : layout.data_size_field);
  return out + pcm;
}

// Offset of the first PCM byte in WavFile's output.
inline std::size_t DataOffset(const std::string& wav, const std::string& pcm) {
  return wav.size() - pcm.size();
}

// Speech at a quiet voice: every byte of `loud` becomes one sample of that value (a text byte
// a sample of at most 127, about -48 dBFS; a zero byte silence), which the speech-to-text
// stand-in hears as the same text.
inline std::string QuietPcm(const std::string& loud) {
  std::string pcm;
  pcm.reserve(loud.size() * 2);
  for (char c : loud) {
    pcm += c;
    pcm += '\0';
  }
  return pcm;
}

// PCM bytes that vary byte by byte, so that any misplaced byte shows.
inline std::string PatternPcm(std::size_t n) {
  std::string pcm(n, '\0');
  for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return pcm;
}

}  // namespace engram::testing
