#include "SdLogin.h"

#include <dlfcn.h>
#include <unistd.h>

#include "DlopenLibrary.h"

namespace linux_platform {
namespace {

LINUX_PLATFORM_DLOPEN_NOTE(
    "[{\"feature\":\"login-session\",\"description\":\"Follows the login session on its "
    "seat through logind\",\"priority\":\"recommended\",\"soname\":[\"libsystemd.so.0\","
    "\"libelogind.so.0\"]}]");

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
