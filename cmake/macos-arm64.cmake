# Cross-builds the helper for macOS 15 on Apple silicon from Linux, with clang and lld's Mach-O
# linker, against a macOS sysroot: the SDK's headers and .tbd stubs. Give its folder as
# MACOS_SYSROOT, in the environment or as a cache variable. The result cannot run here; building
# it checks that the Apple branch compiles and links against the real SDK.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)

set(MACOS_SYSROOT "$ENV{MACOS_SYSROOT}" CACHE PATH "The macOS SDK to build against")
if(NOT IS_DIRECTORY "${MACOS_SYSROOT}/System/Library/Frameworks")
  message(FATAL_ERROR "MACOS_SYSROOT must name a macOS SDK folder (one with "
    "System/Library/Frameworks); it is \"${MACOS_SYSROOT}\"")
endif()
# Passed on to the compiler checks, which read this file again.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MACOS_SYSROOT)

find_program(FN_KEY_MONITOR_CLANGXX NAMES clang++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
# Called by its real path, clang looks for ld64.lld beside itself, where Debian keeps it (off
# the PATH, where another toolchain may have a linker of its own that this clang cannot drive).
get_filename_component(llvm_bin "${FN_KEY_MONITOR_CLANGXX}" REALPATH)
get_filename_component(llvm_bin "${llvm_bin}" DIRECTORY)
if(NOT EXISTS "${llvm_bin}/ld64.lld")
  message(FATAL_ERROR "ld64.lld is not in ${llvm_bin}: install lld")
endif()

set(CMAKE_C_COMPILER "${llvm_bin}/clang")
set(CMAKE_CXX_COMPILER "${llvm_bin}/clang++")
set(CMAKE_C_COMPILER_TARGET arm64-apple-macos15.0)
set(CMAKE_CXX_COMPILER_TARGET arm64-apple-macos15.0)
set(CMAKE_OSX_SYSROOT "${MACOS_SYSROOT}")
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++ -fuse-ld=lld")

set(CMAKE_FIND_ROOT_PATH "${MACOS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
