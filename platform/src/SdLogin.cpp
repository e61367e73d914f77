#include "SdLogin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

namespace linux_platform {
namespace {

// The library named in an ELF note, as systemd marks the libraries it loads this way
// (https://systemd.io/ELF_DLOPEN_METADATA/): packaging tools read the note, readelf shows it.
// The text is JSON, as the convention has it: what the library is for and how much.
#define DLOPEN_NOTE_TEXT                                                                \
  "[{\"feature\":\"login-session\",\"description\":\"Follows the login session on its " \
  "seat through logind\",\"priority\":\"recommended\",\"soname\":[\"libsystemd.so.0\"," \
  "\"libelogind.so.0\"]}]"
struct DlopenNote {
  uint32_t ownerSize, textSize, type;
  alignas(4) char owner[4];
  alignas(4) char text[sizeof DLOPEN_NOTE_TEXT];
};
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote dlopenNote = {
    4, sizeof DLOPEN_NOTE_TEXT, 0x407c0c0a, "FDO", DLOPEN_NOTE_TEXT};
#undef DLOPEN_NOTE_TEXT

template <class Function>
bool loadFunction(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

SdLogin login;
void* library = nullptr;

bool loadFunctions() {
  return loadFunction(library, "sd_pid_get_session", login.pidGetSession) &&
         loadFunction(library, "sd_pid_get_owner_uid", login.pidGetOwnerUid) &&
         loadFunction(library, "sd_uid_get_seats", login.uidGetSeats) &&
         loadFunction(library, "sd_session_is_active", login.sessionIsActive) &&
         loadFunction(library, "sd_session_get_state", login.sessionGetState) &&
         loadFunction(library, "sd_session_get_seat", login.sessionGetSeat) &&
         loadFunction(library, "sd_get_seats", login.getSeats) &&
         loadFunction(library, "sd_login_monitor_new", login.monitorNew) &&
         loadFunction(library, "sd_login_monitor_unref", login.monitorUnref) &&
         loadFunction(library, "sd_login_monitor_flush", login.monitorFlush) &&
         loadFunction(library, "sd_login_monitor_get_fd", login.monitorGetFd) &&
         loadFunction(library, "sd_login_monitor_get_events", login.monitorGetEvents) &&
         loadFunction(library, "sd_login_monitor_get_timeout", login.monitorGetTimeout);
}

}  // namespace

const SdLogin* SdLogin::load() {
  if (access("/run/systemd/seats", F_OK) != 0) return nullptr;
  if (library != nullptr) return &login;
  library = dlopen("libsystemd.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) library = dlopen("libelogind.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  if (!loadFunctions()) {
    unload();
    return nullptr;
  }
  return &login;
}

void SdLogin::unload() {
  if (library != nullptr) dlclose(library);
  library = nullptr;
}

}  // namespace linux_platform
