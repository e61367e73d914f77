#include "LoginSessionFloor.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <unistd.h>

/* Stores the function `name` of `library` in the function pointer at `slot`; ISO C has no cast
 * from dlsym's object pointer to a function pointer, but the bytes are the same. */
static void load(void* library, const char* name, void* slot) {
  void* found = dlsym(library, name);
  if (found == NULL) exit(1);
  memcpy(slot, &found, sizeof found);
}

void followLoginSession(void) {
  int (*pidGetSession)(pid_t, char**);
  int (*pidGetOwnerUid)(pid_t, uid_t*);
  int (*uidGetSeats)(uid_t, int, char***);
  int (*sessionIsActive)(const char*);
  int (*sessionGetState)(const char*, char**);
  int (*sessionGetSeat)(const char*, char**);
  int (*getSeats)(char***);
  int (*monitorNew)(const char*, void**);
  int (*monitorGetFd)(void*);
  int (*monitorGetEvents)(void*);
  int (*monitorGetTimeout)(void*, uint64_t*);
  if (access("/run/systemd/seats", F_OK) != 0) return;
  void* library = dlopen("libsystemd.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == NULL) library = dlopen("libelogind.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == NULL) return;
  load(library, "sd_pid_get_session", &pidGetSession);
  load(library, "sd_pid_get_owner_uid", &pidGetOwnerUid);
  load(library, "sd_uid_get_seats", &uidGetSeats);
  load(library, "sd_session_is_active", &sessionIsActive);
  load(library, "sd_session_get_state", &sessionGetState);
  load(library, "sd_session_get_seat", &sessionGetSeat);
  load(library, "sd_get_seats", &getSeats);
  load(library, "sd_login_monitor_new", &monitorNew);
  load(library, "sd_login_monitor_get_fd", &monitorGetFd);
  load(library, "sd_login_monitor_get_events", &monitorGetEvents);
  load(library, "sd_login_monitor_get_timeout", &monitorGetTimeout);
  char *session = NULL, *text = NULL;
  const char* category = "session";
  if (pidGetSession(0, &session) >= 0) {
    if (sessionGetSeat(session, &text) < 0) exit(1);
    free(text);
    if (sessionGetState(session, &text) < 0) exit(1);
    free(text);
    if (sessionIsActive(session) < 0) exit(1);
    free(session);
  } else {
    uid_t user;
    if (pidGetOwnerUid(0, &user) < 0) {
      /* Nothing to follow: the library is given up, as the monitor gives it up. */
      dlclose(library);
      return;
    }
    char** seats = NULL;
    if (uidGetSeats(user, 1, &seats) < 0) exit(1);
    for (char** seat = seats; seat != NULL && *seat != NULL; ++seat) free(*seat);
    free(seats);
    category = "uid";
  }
  /* Whether the seat's keyboards must be told from others'. */
  if (getSeats(NULL) < 0) exit(1);
  void* monitor;
  uint64_t deadline;
  if (monitorNew(category, &monitor) < 0 || monitorGetFd(monitor) < 0 ||
      monitorGetEvents(monitor) < 0 || monitorGetTimeout(monitor, &deadline) < 0) {
    exit(1);
  }
  /* The timer on which a read that failed is tried again. */
  if (timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK) < 0) exit(1);
}
