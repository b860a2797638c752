#include "web/multipart.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace engram {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

std::string Part(std::string_view disposition, std::string_view data) {
  return "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
         std::string(data) + "\r\n";
}

TEST(Multipart, FieldsAndFirstFile) {
  std::string body = Part("name=\"content\"", "first") + Part("name=\"Content\"", "second") +
                     Part("name=\"file\"; filename=\"a.png\"", std::string("\x89PNG\0\r\n", 7)) +
                     Part("name=\"file2\"; filename=\"b.png\"", "ignored") +
                     Part("filename=\"c.png\"", "no name") + "--XyZ--\r\n";
  auto form = TryParseMultipart(kType, body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Fields.size(), 1u);
  EXPECT_EQ(form->Fields.at("CONTENT"), "second");  // later field of the same name wins
  ASSERT_TRUE(form->File);
  EXPECT_EQ(form->File->FileName, "a.png");
  EXPECT_EQ(form->File->Data, std::string("\x89PNG\0\r\n", 7));  // own trailing CR LF kept
}

TEST(Multipart, NotAForm) {
  struct Case {
    const char* name;
    std::optional<std::string_view> type;
    std::string body;
  } cases[] = {
      {"no content type", std::nullopt, Part("name=\"a\"", "x")},
      {"json", "application/json", "{}"},
      {"no boundary", "multipart/form-data", Part("name=\"a\"", "x")},
      {"no delimiter in body", kType, "just text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TryParseMultipart(c.type, c.body));
  }
}

TEST(Multipart, FormShapes) {
  // Quoted boundary, capitalised type, file part with an empty file name, no closing delimiter.
  std::string body =
      "preamble\r\n--b c\r\nContent-Disposition: form-data; name=file; filename=\"\"\r\n"
      "Content-Type: image/png\r\n\r\nDATA\r\n--b c\r\ncontent-disposition: form-data; "
      "NAME=\"note\"\r\n\r\nhi\r\n--b c";
  auto form = TryParseMultipart("Multipart/Form-Data; charset=utf-8; boundary=\"b c\"", body);
  ASSERT_TRUE(form);
  ASSERT_TRUE(form->File);
  EXPECT_EQ(form->File->FileName, "");
  EXPECT_EQ(form->File->Data, "DATA");
  EXPECT_EQ(form->Fields.at("note"), "hi");

  // A part without the blank line after its headers is skipped; the form still counts.
  auto broken =
      TryParseMultipart(kType, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n--XyZ--");
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->Fields.empty());
  EXPECT_FALSE(broken->File);

  // Invalid UTF-8 in a text field is replaced, never passed on.
  auto bad = TryParseMultipart(kType, Part("name=t", "a\xFF") + "--XyZ--");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Fields.at("t"), "a\xEF\xBF\xBD");
}

TEST(Multipart, Helpers) {
  EXPECT_EQ(ExtractBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(ExtractBoundary("multipart/form-data;BOUNDARY= \"q\" "), "q");
  EXPECT_FALSE(ExtractBoundary("multipart/form-data; boundaryx=abc"));
  EXPECT_EQ(Unquote(" \"x\" "), "x");
  EXPECT_EQ(Unquote("\""), "\"");
  EXPECT_EQ(Unquote("\"a\\\"b\""), "a\\\"b");
  EXPECT_EQ(SkipCrlf("\r\nx", 0), 2u);
  EXPECT_EQ(SkipCrlf("\nx", 0), 1u);
  EXPECT_EQ(SkipCrlf("\n\rx", 0), 1u);
  EXPECT_EQ(SkipCrlf("ab", 2), 2u);
  EXPECT_EQ(IndexOfBytes("abcabc", "bc", 2), 4u);
  EXPECT_EQ(IndexOfBytes("abc", "", 2), 2u);
  EXPECT_FALSE(IndexOfBytes("abc", "x", 0));
  EXPECT_FALSE(IndexOfBytes("abc", "a", 9));
}

TEST(Multipart, ByteSearcherFindsTheFirstMatch) {
  struct Case {
    std::string_view haystack, needle;
    std::size_t start;
    std::optional<std::size_t> found;
  } cases[] = {
      {"aaab", "aab", 0, 1},       // a partial match that falls back
      {"abababc", "ababc", 0, 2},  // falls back to a border, not to zero
      {"abcabd", "abd", 0, 3},
      {"--x--x", "--x", 1, 3},  // from start on
      {"--x", "--x", 0, 0},
      {"--", "--x", 0, std::nullopt},  // the haystack ends inside a match
      {"a-b-c", "-", 2, 3},
      {std::string_view("\0a\0b", 4), std::string_view("\0b", 2), 0, 2},
      {"abc", "", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + std::string(c.needle));
    EXPECT_EQ(ByteSearcher(c.needle).Find(c.haystack, c.start), c.found);
    EXPECT_EQ(IndexOfBytes(c.haystack, c.needle, c.start), c.found);
  }
}

// A long boundary over a body of near-matches: a search that compares the boundary again at
// every position would take hours here; a linear one takes milliseconds.
TEST(Multipart, LongBoundaryOverNearMatchesIsLinear) {
  const std::string boundary = std::string(60000, '-') + "x";
  const std::string type = "multipart/form-data; boundary=" + boundary;
  const std::string near_matches(8 * 1024 * 1024, '-');
  EXPECT_FALSE(TryParseMultipart(type, near_matches));  // no delimiter anywhere

  const std::string delimiter = "--" + boundary;
  const std::string file(2 * 1024 * 1024, '-');
  std::string body = delimiter +
                     "\r\nContent-Disposition: form-data; name=f; filename=a.txt\r\n\r\n" + file +
                     "\r\n" + delimiter + "\r\nContent-Disposition: form-data; name=note\r\n\r\n" +
                     near_matches.substr(0, 70000) + "\r\n" + delimiter + "--\r\n";
  auto form = TryParseMultipart(type, body);
  ASSERT_TRUE(form);
  ASSERT_TRUE(form->File);
  EXPECT_TRUE(form->File->Data == file);
  EXPECT_EQ(form->Fields.at("note").size(), 70000u);
}

TEST(ScopedTempFile, RemovesTheFileWhateverHappens) {
  testing::TempDir dir;
  auto path = dir.path() / "staged.png";
  try {
    WriteFileAtomic(path, "bytes");
    ScopedTempFile guard(path);
    throw std::runtime_error("the route failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  ScopedTempFile never_written(dir.path() / "missing");  // nothing to remove is fine
}

}  // namespace
}  // namespace engram
