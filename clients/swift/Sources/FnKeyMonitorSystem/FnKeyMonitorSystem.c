// posix_spawn_file_actions_addclosefrom_np and pipe2 are GNU extensions to glibc.
#define _GNU_SOURCE
#include "FnKeyMonitorSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifdef __APPLE__
#include <crt_externs.h>
#endif

static void close_both(int ends[2]) {
  close(ends[0]);
  close(ends[1]);
}

int fn_key_monitor_pipe(int ends[2]) {
#ifdef __APPLE__
  // macOS has no pipe2. A spawn elsewhere in the app could inherit the ends before the flag
  // is set; ours cannot, as it passes POSIX_SPAWN_CLOEXEC_DEFAULT.
  if (pipe(ends) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      int error = errno;
      close_both(ends);
      return error;
    }
  }
#else
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
#endif
  // An app started with a standard descriptor closed gets that number here.
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > STDERR_FILENO) continue;
    int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved == -1) {
      int error = errno;
      close_both(ends);
      return error;
    }
    close(ends[i]);
    ends[i] = moved;
  }
  return 0;
}

static char *const *environment(void) {
#ifdef __APPLE__
  return *_NSGetEnviron();
#else
  extern char **environ;
  return environ;
#endif
}

static int describe_child(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attributes,
                          int output) {
  int error = posix_spawn_file_actions_adddup2(actions, output, STDOUT_FILENO);
  if (error == 0) {
    error = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  // Every descriptor not named in the actions is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (error == 0) error = posix_spawn_file_actions_addinherit_np(actions, STDERR_FILENO);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the app opened without close-on-exec. Older C libraries offer no way to close
  // them in the child: there they are inherited, and only the client's own are not.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#endif
  sigset_t none;
  sigemptyset(&none);
  if (error == 0) error = posix_spawnattr_setsigmask(attributes, &none);
  // An ignored signal stays ignored across exec: every signal the app ignores must act on the
  // helper as it would on a process of a plain parent.
  sigset_t defaults;
  sigfillset(&defaults);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setflags(attributes, flags);
  return error;
}

int fn_key_monitor_spawn(const char *path, int output, pid_t *pid) {
  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  posix_spawnattr_t attributes;
  error = posix_spawnattr_init(&attributes);
  if (error == 0) {
    error = describe_child(&actions, &attributes, output);
    if (error == 0) {
      char *const arguments[] = {(char *)path, NULL};
      error = posix_spawn(pid, path, &actions, &attributes, arguments, environment());
    }
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

int fn_key_monitor_bytes_waiting(int descriptor) {
  int count = 0;
  return ioctl(descriptor, FIONREAD, &count) == 0 ? count : 0;
}

void fn_key_monitor_name_this_thread(const char *name) {
#ifdef __APPLE__
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}
