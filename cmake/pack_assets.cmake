# Packs every file under the page folder into one C++ source for engram_page_assets.
# Run as: cmake -DASSET_DIR=<web folder> -DOUTPUT=<file.cc> -P pack_assets.cmake
# Each file becomes a byte array and one entry of EngramPageAssets(), keyed by its path from the
# folder's root ("/index.html"), with the content type its extension calls for.

if(NOT ASSET_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "pack_assets.cmake needs ASSET_DIR and OUTPUT")
endif()

function(engram_asset_content_type path out_var)
  get_filename_component(name "${path}" NAME)
  string(TOLOWER "${name}" name)
  string(REGEX MATCH "\\.[^.]*$" ext "${name}")
  # Types are spelled with "; charset" and so cannot live in a CMake list.
  if(ext STREQUAL ".html" OR ext STREQUAL ".htm")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(type "application/json; charset=utf-8")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(type "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(type "image/gif")
  elseif(ext STREQUAL ".webp")
    set(type "image/webp")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".webmanifest")
    set(type "application/manifest+json")
  else()
    set(type "application/octet-stream")
  endif()
  set(${out_var} "${type}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
# Editor leftovers and hidden files never ship.
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(FILTER files EXCLUDE REGEX "~$")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\]")
    message(FATAL_ERROR "page file name cannot be packed: ${rel}")
  endif()
  file(READ "${ASSET_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(size EQUAL 0)
    set(body "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  endif()
  engram_asset_content_type("${rel}" type)
  string(APPEND arrays "// ${rel}\nalignas(8) const unsigned char kAsset${index}[] = {\n${body}\n};\n\n")
  string(APPEND entries "      {\"/${rel}\", \"${type}\", Bytes(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the page folder by pack_assets.cmake; do not edit.
#include \"web/page_assets.h\"

#include <cstddef>

namespace engram {
namespace {

std::string_view Bytes(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

${arrays}}  // namespace

const std::vector<StaticAsset>& EngramPageAssets() {
  static const std::vector<StaticAsset> assets = {
${entries}  };
  return assets;
}

}  // namespace engram
")

# Rewrite only on change, so an unchanged page does not rebuild the library.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
