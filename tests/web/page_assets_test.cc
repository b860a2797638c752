/*
 * Checks the packed web assets against the page's source folder in both directions: packed bytes
 * must equal the bytes on disk, and the set of packed paths must equal the set of files found
 * there. One helper looks an asset up by its served path, the other locates the folder.
 */
#include "web/page_assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "util/files.h"

namespace engram {
namespace {

namespace fs = std::filesystem;

fs::path PageFolder() {
  // An empty variable counts as unset. The fallback climbs three levels from this source file to
  // the root, so it depends on the file's depth in the tree.
  if (const char* root = std::getenv("ENGRAM_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return fs::path(root) / "web";
  }
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "web";
}

const StaticAsset* Find(std::string_view path) {
  for (const auto& asset : EngramPageAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

TEST(PageAssets, IndexPageIsPackedAsHtml) {
  const StaticAsset* index = Find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<!doctype html>"), std::string_view::npos);

  const StaticAsset* script = Find("/app.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  const StaticAsset* style = Find("/app.css");
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->content_type, "text/css; charset=utf-8");
}

// The icon holds NUL bytes and bytes above 0x7f: a packer that went through text would change it.
TEST(PageAssets, EveryFileRoundTripsByteForByte) {
  const StaticAsset* icon = Find("/icon.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_NE(icon->bytes.find('\0'), std::string_view::npos);
  EXPECT_EQ(icon->bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(PageFolder())) {
    if (!entry.is_regular_file()) continue;
    std::string rel = "/" + fs::relative(entry.path(), PageFolder()).generic_string();
    // Skips hidden files, anything below a hidden folder and names ending in ~. The packer must
    // leave out the same ones, or the final set comparison fails.
    if (rel.find("/.") != std::string::npos || rel.back() == '~') continue;
    on_disk.insert(rel);
  }

  std::set<std::string> packed;
  for (const auto& asset : EngramPageAssets()) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_TRUE(packed.insert(std::string(asset.path)).second) << "packed twice";
    // Dropping the leading slash matters: joining "/app.js" as it stands would replace the folder
    // instead of extending it.
    auto bytes = ReadFileBytes(PageFolder() / std::string(asset.path.substr(1)));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(asset.bytes.size(), bytes->size());
    EXPECT_TRUE(asset.bytes == *bytes);
  }
  EXPECT_EQ(packed, on_disk);
}

}  // namespace
}  // namespace engram
