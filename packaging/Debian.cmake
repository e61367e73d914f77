# `cpack -G DEB` in the build folder makes a Debian package of the helper and its manual page,
# with a stripped binary and the libraries it needs stated as dependencies.
set(CPACK_PACKAGE_NAME fn-key-monitor)
set(CPACK_PACKAGE_VENDOR "fn-key-monitor developers")
set(CPACK_PACKAGE_CONTACT "fn-key-monitor developers <fn-key-monitor@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Reports the Fn key's level on standard output, for the app that starts it")
# Debian wants the lines of the long description under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "A helper for apps that act while Fn is held (push-to-talk, for example).
It reads the modifier keys of every keyboard and writes FN_KEY_DOWN or
FN_KEY_UP at each change. Only keyboards whose driver reports Fn (Apple
keyboards through hid-apple, for one) can report it. The user running it
must be able to read the keyboards' event nodes (group input).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# sd-login is loaded with dlopen where logind runs, and libudev where logind lists more than one
# seat, each named in the helper's .note.dlopen as systemd names the libraries it loads so, with
# the priority "recommended"; Debian's tools that read such notes make that a Recommends, as
# here. libelogind0 provides libsystemd0.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsystemd0, libudev1")
include(CPack)
