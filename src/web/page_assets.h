#pragma once
// The page's files (everything under web/), packed into the binary at build time.

#include <string_view>
#include <vector>

namespace engram {

struct StaticAsset {
  std::string_view path;          // from the page root, with a leading slash: "/index.html"
  std::string_view content_type;  // chosen by extension; unknown ones are application/octet-stream
  std::string_view bytes;         // the file exactly as it is on disk
};

// Every packed file, sorted by path; the views stay valid for the life of the process.
const std::vector<StaticAsset>& EngramPageAssets();

}  // namespace engram
