# The desktop secret store, built when the Secret Service library is present.
if(LIBSECRET_FOUND)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/secret_store_libsecret.cc)
  target_link_libraries(${name} PRIVATE PkgConfig::LIBSECRET)
  target_compile_definitions(${name} PUBLIC ENGRAM_HAVE_LIBSECRET)
endif()
