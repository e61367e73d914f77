# A cross build's sysroot may hold, in place of the SDK's libSystem, a stub that exports only a
# chosen list of the C library's functions (it re-exports nothing, as the SDK's does). The POSIX
# functions the helper calls beyond such a list are all the system library's on every Mac, so
# a stub of them with the same install name stands in, and the helper binds them to
# libSystem.B.dylib exactly as a link against the SDK does. Nothing is added against a real SDK.
#   macos_libsystem_stub_for(TARGET)
set(FN_KEY_MONITOR_LIBSYSTEM_FUNCTIONS _pipe _pthread_create _pthread_detach _fstat
  "_fstat$INODE64")

function(macos_libsystem_stub_for target)
  set(libsystem "${CMAKE_OSX_SYSROOT}/usr/lib/libSystem.tbd")
  if(NOT CMAKE_CROSSCOMPILING OR NOT EXISTS "${libsystem}")
    return()
  endif()
  file(READ "${libsystem}" exported)
  if(exported MATCHES "reexported-libraries")
    return()
  endif()
  set(missing "")
  foreach(symbol IN LISTS FN_KEY_MONITOR_LIBSYSTEM_FUNCTIONS)
    string(FIND "${exported}" "${symbol}," at_comma)
    string(FIND "${exported}" "${symbol} ]" at_end)
    if(at_comma EQUAL -1 AND at_end EQUAL -1)
      list(APPEND missing "'${symbol}'")
    endif()
  endforeach()
  if(NOT missing)
    return()
  endif()
  list(JOIN missing ", " symbols)
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/libSystem-functions.tbd")
  file(WRITE "${stub}" "--- !tapi-tbd\ntbd-version: 4\ntargets: [ arm64-macos, x86_64-macos ]\n"
    "install-name: '/usr/lib/libSystem.B.dylib'\ncurrent-version: 1351\nexports:\n"
    "  - targets: [ arm64-macos, x86_64-macos ]\n    symbols: [ ${symbols} ]\n...\n")
  target_link_libraries(${target} PRIVATE "${stub}")
endfunction()
