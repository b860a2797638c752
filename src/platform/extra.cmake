# The desktop secret store, built when the Secret Service library is present.
if(LIBSECRET_FOUND)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/secret_store_libsecret.cc)
  target_link_libraries(${name} PRIVATE PkgConfig::LIBSECRET)
  target_compile_definitions(${name} PUBLIC ENGRAM_HAVE_LIBSECRET)
endif()

# The desktop notification center on the freedesktop notification service, built when GIO is present.
if(GIO_FOUND)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/notification_center_gdbus.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/glib_loop_gdbus.cc)
  target_link_libraries(${name} PRIVATE PkgConfig::GIO)
  target_compile_definitions(${name} PUBLIC ENGRAM_HAVE_GDBUS)
endif()

# The desktop microphone on PulseAudio's simple API, built when libpulse-simple is present.
pkg_check_modules(PULSE_SIMPLE IMPORTED_TARGET libpulse-simple)
if(PULSE_SIMPLE_FOUND)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/audio_capture_pulse.cc)
  target_link_libraries(${name} PRIVATE PkgConfig::PULSE_SIMPLE)
  target_compile_definitions(${name} PUBLIC ENGRAM_HAVE_PULSE)
endif()

# The desktop window (GTK 3 and WebKitGTK), built when webkit2gtk-4.1 is present.
if(WEBKIT_FOUND)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/desktop_app_gtk.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/web_view_host_webkit.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/overlay_pill_gtk.cc)
  target_link_libraries(${name} PRIVATE PkgConfig::WEBKIT)
  target_compile_definitions(${name} PUBLIC ENGRAM_HAVE_WEBKIT)
endif()
