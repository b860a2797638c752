#pragma once
// Recognises a captured image's format from its first bytes. Only the bytes decide: a JPEG
// named photo.png is a JPEG.

#include <stdexcept>
#include <string>
#include <string_view>

namespace engram {

// The bytes are not an image this system accepts (too short, or no known signature).
class InvalidImageData : public std::runtime_error {
 public:
  enum class Reason { kTooShort, kUnknownFormat };
  InvalidImageData(Reason reason, const std::string& what)
      : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

class ImageService {
 public:
  struct Result {
    // The bytes that were given, not copied: the caller keeps them alive.
    std::string_view Bytes;
    std::string MimeType;
    // File-name suffix with its leading dot, appended directly to a record id.
    std::string Extension;
    bool operator==(const Result&) const = default;
  };

  static constexpr const char* kJpegMimeType = "image/jpeg";
  static constexpr const char* kTooShortMessage = "The file is too short to be an image.";
  static constexpr const char* kUnsupportedMessage =
      "Unsupported image format (JPEG, PNG, GIF, WebP or BMP expected).";

  // Throws InvalidImageData when fewer than 12 bytes are given or no signature matches.
  static Result Process(std::string_view bytes);
};

}  // namespace engram
