// The calls of the Swift client that differ between macOS and Linux, or that Swift cannot make
// the same way on both, each behind one signature. Errors are returned as errno values.
#ifndef FN_KEY_MONITOR_SYSTEM_H
#define FN_KEY_MONITOR_SYSTEM_H

#include <sys/types.h>

// A pipe whose ends are both close-on-exec and numbered 3 or above, so that a helper's
// standard descriptors, set up in the child, can never land on them. 0 or the error.
int fn_key_monitor_pipe(int ends[2]);

// Starts `path` with no arguments and the app's environment: standard input from /dev/null,
// standard output on `output`, standard error the app's, no other descriptor of the app (on
// Linux, only with glibc 2.34 or later; before it, the app's descriptors that lack close-on-exec
// are inherited), no signal blocked, and every signal at its default action whatever the app
// does with them. 0 or the error.
int fn_key_monitor_spawn(const char *path, int output, pid_t *pid);

// How many bytes `descriptor` holds that a read would give now; 0 when that is unknown.
int fn_key_monitor_bytes_waiting(int descriptor);

// Names the calling thread, for debuggers and for the system's list of threads; on Linux the
// name must fit in 15 bytes.
void fn_key_monitor_name_this_thread(const char *name);

#endif
