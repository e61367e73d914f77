/* The least a program can do to hand its lines to a writer thread as the monitor does: each
 * line into a ring that one thread fills and the other empties, and a byte to a non-blocking
 * pipe when the writer sleeps. The writer writes each line, and sleeps in poll on that pipe and
 * on standard output, for its reader's end. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the pipe and the writer's thread; exits 1 when the system has none to spare. */
void startLineWriter(void);
/* From one thread: `line` is written by the writer. */
void handOver(const char* line);

#ifdef __cplusplus
}
#endif
