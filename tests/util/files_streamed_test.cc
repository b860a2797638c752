/*
 * Checks that a file written piece by piece appears whole or not at all: first a good write, then
 * one whose producer throws over the same path.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support/temp_dir.h"
#include "util/files.h"

namespace engram {
namespace {

using Write = std::function<void(std::string_view)>;

TEST(FilesStreamed, PiecesLandInOrderAndAFailingProducerLeavesTheOldFile) {
  testing::TempDir dir;
  auto path = dir.path() / "data.json";
  WriteFileAtomicStreamed(path, [](const Write& write) {
    write("{\"a\":");
    write("");
    // 3 << 20 is 3145728 bytes; the brackets and key around it add 5 + 1, the 6 in the size below.
    write(std::string(3 << 20, '1'));
    write("}");
  });
  auto content = ReadFileBytes(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->size(), 6u + (3u << 20));
  EXPECT_EQ(content->substr(0, 6), "{\"a\":1");
  EXPECT_EQ(content->back(), '}');

  EXPECT_THROW(WriteFileAtomicStreamed(path,
                                       [](const Write& write) {
                                         write("partial");
                                         throw std::runtime_error("producer failed");
                                       }),
               std::runtime_error);
  // The producer's exception reaches the caller, and the earlier contents survive it untouched.
  EXPECT_EQ(ReadFileBytes(path), content);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace engram
