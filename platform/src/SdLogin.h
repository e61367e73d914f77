// sd-login(3), the interface to logind that systemd and elogind keep stable, loaded with dlopen
// where logind runs: the helper needs no libsystemd to start, and where there is no logind it
// loads nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace linux_platform {

struct SdLogin {
  // Each as sd-login(3) declares it; a negative errno on failure.
  int (*pidGetSession)(pid_t pid, char** session);
  int (*pidGetOwnerUid)(pid_t pid, uid_t* uid);
  int (*uidGetSeats)(uid_t uid, int requireActive, char*** seats);
  int (*sessionIsActive)(const char* session);
  int (*sessionGetState)(const char* session, char** state);
  int (*sessionGetSeat)(const char* session, char** seat);
  int (*getSeats)(char*** seats);
  int (*monitorNew)(const char* category, void** monitor);
  void* (*monitorUnref)(void* monitor);
  int (*monitorFlush)(void* monitor);
  int (*monitorGetFd)(void* monitor);
  int (*monitorGetEvents)(void* monitor);
  int (*monitorGetTimeout)(void* monitor, uint64_t* timeoutUsec);

  // The library's functions, loaded at the first call, or null where logind does not run (no
  // /run/systemd/seats: sd-login's own test, though the folder outlives logind and some images
  // ship it empty, where the caller finds nothing and unloads) or neither libsystemd nor
  // libelogind can be loaded.
  static const SdLogin* load();
  // Gives the library up, for a process that has nothing to follow: what it loaded with it
  // (libgcrypt, the compressors) would otherwise stay in its memory for nothing.
  static void unload();
};

}  // namespace linux_platform
