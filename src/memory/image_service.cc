#include "memory/image_service.h"

#include <cstddef>

namespace engram {
namespace {

struct Format {
  const char* mime_type;
  const char* extension;
};

bool HasAt(std::string_view bytes, std::size_t offset, std::string_view signature) {
  return bytes.size() >= offset + signature.size() &&
         bytes.substr(offset, signature.size()) == signature;
}

}  // namespace

ImageService::Result ImageService::Process(std::string_view bytes) {
  // Every format needs 12 bytes, also those whose signature is shorter, so that the WebP
  // test (bytes 8-11) never reads past the end and a stub file is never taken for an image.
  if (bytes.size() < 12)
    throw InvalidImageData(InvalidImageData::Reason::kTooShort, kTooShortMessage);
  using namespace std::string_view_literals;
  Format format{};
  if (HasAt(bytes, 0, "\xFF\xD8\xFF"sv)) {
    format = {kJpegMimeType, ".jpg"};
  } else if (HasAt(bytes, 0, "\x89PNG\r\n\x1A\n"sv)) {
    format = {"image/png", ".png"};
  } else if (HasAt(bytes, 0, "GIF"sv)) {
    format = {"image/gif", ".gif"};
  } else if (HasAt(bytes, 0, "RIFF"sv) && HasAt(bytes, 8, "WEBP"sv)) {
    format = {"image/webp", ".webp"};
  } else if (HasAt(bytes, 0, "BM"sv)) {
    format = {"image/bmp", ".bmp"};
  } else {
    throw InvalidImageData(InvalidImageData::Reason::kUnknownFormat, kUnsupportedMessage);
  }
  return Result{bytes, format.mime_type, format.extension};
}

}  // namespace engram
