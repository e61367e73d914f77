// A stand-in libelogind.so.0, for a test that hides libsystemd: the few sd-login calls the
// helper makes, answering that the caller is in session c1 on seat0, away, the only seat.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

int sd_pid_get_session(pid_t, char** session) {
  *session = strdup("c1");
  return 0;
}
int sd_pid_get_owner_uid(pid_t, uid_t* uid) {
  *uid = 1000;
  return 0;
}
int sd_uid_get_seats(uid_t, int, char*** seats) {
  *seats = nullptr;
  return 0;
}
int sd_session_is_active(const char*) { return 0; }
int sd_session_get_state(const char*, char** state) {
  *state = strdup("online");
  return 0;
}
int sd_session_get_seat(const char*, char** seat) {
  *seat = strdup("seat0");
  return 0;
}
int sd_get_seats(char*** seats) {
  if (seats != nullptr) *seats = nullptr;
  return 1;
}
// The monitor is an eventfd that nothing signals, its descriptor stored in the pointer.
int sd_login_monitor_new(const char*, void** monitor) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -errno;
  *monitor = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
  return 0;
}
void* sd_login_monitor_unref(void* monitor) {
  if (monitor != nullptr) close(static_cast<int>(reinterpret_cast<intptr_t>(monitor) - 1));
  return nullptr;
}
int sd_login_monitor_flush(void*) { return 0; }
int sd_login_monitor_get_fd(void* monitor) {
  return static_cast<int>(reinterpret_cast<intptr_t>(monitor) - 1);
}
int sd_login_monitor_get_events(void*) { return POLLIN; }
int sd_login_monitor_get_timeout(void*, uint64_t* timeout) {
  *timeout = UINT64_MAX;
  return 0;
}
}
