/*
 * Checks that the image type is found from the leading bytes, that input under 12 bytes is refused
 * whatever its signature, and that the two kinds of refusal carry different messages.
 */
#include "memory/image_service.h"

#include <gtest/gtest.h>

#include <string>

namespace engram {
namespace {

// Zero-fills a short signature so that the length check passes and the signature alone decides:
// "BM" becomes two letters and ten zeros. A head longer than size would be cut.
std::string Padded(std::string head, std::size_t size = 12) {
  head.resize(size, '\0');
  return head;
}

TEST(ImageServiceTest, SignatureTable) {
  struct Case {
    std::string bytes;
    const char* mime;  // nullptr: unsupported
    const char* ext;
  };
  const Case cases[] = {
      {Padded("\xFF\xD8\xFF"), "image/jpeg", ".jpg"},
      {Padded("\x89PNG\r\n\x1A\n"), "image/png", ".png"},
      {Padded("GIF87a"), "image/gif", ".gif"},
      {Padded("GIFxx"), "image/gif", ".gif"},  // version digits are not checked
      {Padded("RIFF\x01\x02\x03\x04WEBP"), "image/webp", ".webp"},
      {Padded("BM"), "image/bmp", ".bmp"},
      {Padded("RIFF\x01\x02\x03\x04WAVE"), nullptr, nullptr},
      {Padded("\x89PNG\r\n\x1A\x0B"), nullptr, nullptr},  // PNG signature one byte off
      {Padded("%PDF-1.7"), nullptr, nullptr},
      {Padded("\xFF\xD8"), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    if (c.mime) {
      auto r = ImageService::Process(c.bytes);
      EXPECT_EQ(r.MimeType, c.mime);
      EXPECT_EQ(r.Extension, c.ext);
      EXPECT_EQ(r.Bytes.data(), c.bytes.data());  // the given bytes, not a copy
    } else {
      // Caught by hand because the message is compared too, which tells an unknown signature from
      // input that is too short.
      try {
        ImageService::Process(c.bytes);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidImageData& e) {
        EXPECT_STREQ(e.what(), ImageService::kUnsupportedMessage);
      }
    }
  }
}

TEST(ImageServiceTest, TwelveBytesAreNeededForEveryFormat) {
  // The two signature bytes are complete here, so only the length can cause the refusal; one more
  // zero byte makes it a BMP below.
  std::string bmp11 = Padded("BM", 11);
  try {
    ImageService::Process(bmp11);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidImageData& e) {
    EXPECT_STREQ(e.what(), ImageService::kTooShortMessage);
  }
  EXPECT_THROW(ImageService::Process(""), InvalidImageData);
  EXPECT_EQ(ImageService::Process(Padded("BM", 12)).MimeType, "image/bmp");
}

}  // namespace
}  // namespace engram
