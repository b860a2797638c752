# The page (every file under web/) packed into the binary as engram_page_assets.
# engram_web links it, so LocalApi and everything above it can call EngramPageAssets().

file(GLOB_RECURSE engram_page_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
set(engram_page_assets_cc ${CMAKE_BINARY_DIR}/generated/page_assets.cc)

add_custom_command(
  OUTPUT ${engram_page_assets_cc}
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${CMAKE_SOURCE_DIR}/web -DOUTPUT=${engram_page_assets_cc}
          -P ${CMAKE_SOURCE_DIR}/cmake/pack_assets.cmake
  DEPENDS ${engram_page_files} ${CMAKE_SOURCE_DIR}/cmake/pack_assets.cmake
  COMMENT "Packing the page into page_assets.cc"
  VERBATIM)

add_library(engram_page_assets STATIC ${engram_page_assets_cc})
engram_include_root(web web_root)
target_include_directories(engram_page_assets PRIVATE ${web_root})

if(TARGET engram_web)
  get_target_property(engram_web_type engram_web TYPE)
  if(engram_web_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(engram_web INTERFACE engram_page_assets)
  else()
    target_link_libraries(engram_web PUBLIC engram_page_assets)
  endif()
endif()
