# Each folder under src/ is reached through an include root of its own: <build>/include/<folder>
# holds a link named <folder> to src/<folder>, so that "<folder>/x.h" resolves there and nowhere
# else. A library puts its folder's root on its public include path; a target thus sees the
# headers of the folders it links and no others, and a header that includes from a folder its
# library does not stand on fails to compile.
function(engram_include_root folder out_var)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()
