# Builds the helper for macOS 15, for the architectures in CMAKE_OSX_ARCHITECTURES. On a Mac
# this file steps aside, and Apple's compiler, linker and lipo build it against the SDK of the
# command-line tools. Elsewhere it cross-builds with clang and lld's Mach-O linker against a macOS
# sysroot: the SDK's headers and .tbd stubs. Give its folder as MACOS_SYSROOT, in the
# environment or as a cache variable. The result cannot run there; building it checks that the
# Apple branch compiles and links against the real SDK.
# The link's warnings are errors, as the compile's are in the presets.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-fatal_warnings")
if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Darwin")
  return()
endif()

set(CMAKE_SYSTEM_NAME Darwin)
list(GET CMAKE_OSX_ARCHITECTURES 0 first_arch)
set(CMAKE_SYSTEM_PROCESSOR "${first_arch}")

# The environment's value, when there is one, replaces the cached one: a configure that failed
# for a missing or wrong folder then succeeds when run again with the right one.
if(NOT "$ENV{MACOS_SYSROOT}" STREQUAL "")
  set(MACOS_SYSROOT "$ENV{MACOS_SYSROOT}" CACHE PATH "The macOS SDK to build against" FORCE)
endif()
set(MACOS_SYSROOT "" CACHE PATH "The macOS SDK to build against")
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
set(CMAKE_C_COMPILER_TARGET ${first_arch}-apple-macos15.0)
set(CMAKE_CXX_COMPILER_TARGET ${first_arch}-apple-macos15.0)
set(CMAKE_OSX_SYSROOT "${MACOS_SYSROOT}")
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -stdlib=libc++ -fuse-ld=lld")

# Given more than one architecture (-arch for each), clang compiles and links every slice
# apart and joins them into one Mach-O with the program named lipo that it finds first in its
# -B folders. Debian has no program by that name: the build gives it LLVM's, which Debian keeps
# beside clang.
list(LENGTH CMAKE_OSX_ARCHITECTURES arch_count)
if(arch_count GREATER 1)
  if(NOT EXISTS "${llvm_bin}/llvm-lipo")
    message(FATAL_ERROR "llvm-lipo is not in ${llvm_bin}: install llvm")
  endif()
  set(lipo_dir "${CMAKE_BINARY_DIR}/CMakeFiles/lipo")
  file(MAKE_DIRECTORY "${lipo_dir}")
  file(CREATE_LINK "${llvm_bin}/llvm-lipo" "${lipo_dir}/lipo" SYMBOLIC)
  string(APPEND CMAKE_CXX_FLAGS_INIT " -B${lipo_dir}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B${lipo_dir}")
endif()

# Static libraries made as Apple's libtool makes them: with more than one architecture their
# objects hold a slice each, which an ar archive cannot index.
if(NOT EXISTS "${llvm_bin}/llvm-libtool-darwin")
  message(FATAL_ERROR "llvm-libtool-darwin is not in ${llvm_bin}: install llvm")
endif()
set(CMAKE_CXX_ARCHIVE_CREATE "\"${llvm_bin}/llvm-libtool-darwin\" -static -o <TARGET> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "")

set(CMAKE_FIND_ROOT_PATH "${MACOS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
