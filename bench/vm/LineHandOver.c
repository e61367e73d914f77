#include "LineHandOver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kRing = 8192 };
static const char* ring[kRing];
static atomic_size_t head, tail;
static atomic_bool sleeping;
static int wakes[2];

static void* writeLines(void* unused) {
  (void)unused;
  for (;;) {
    size_t at = atomic_load_explicit(&head, memory_order_relaxed);
    if (at != atomic_load(&tail)) {
      const char* line = ring[at % kRing];
      atomic_store_explicit(&head, at + 1, memory_order_release);
      if (write(STDOUT_FILENO, line, strlen(line)) < 0) _exit(0);
      continue;
    }
    atomic_store(&sleeping, true);
    if (atomic_load(&tail) != at) {
      atomic_store(&sleeping, false);
      continue;
    }
    struct pollfd ready[2] = {{wakes[0], POLLIN, 0}, {STDOUT_FILENO, POLLIN, 0}};
    int count = poll(ready, 2, -1);
    atomic_store(&sleeping, false);
    if (count < 0) continue;
    /* The reader has gone. */
    if (ready[1].revents != 0) _exit(0);
    char bytes[64];
    if (ready[0].revents != 0 && read(wakes[0], bytes, sizeof bytes) < 0) _exit(1);
  }
  return NULL;
}

void startLineWriter(void) {
  if (pipe(wakes) != 0 || fcntl(wakes[0], F_SETFL, O_NONBLOCK) != 0 ||
      fcntl(wakes[1], F_SETFL, O_NONBLOCK) != 0) {
    exit(1);
  }
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  if (pthread_create(&thread, NULL, writeLines, NULL) != 0) exit(1);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  pthread_detach(thread);
}

void handOver(const char* line) {
  size_t at = atomic_load_explicit(&tail, memory_order_relaxed);
  ring[at % kRing] = line;
  atomic_store(&tail, at + 1);
  if (atomic_exchange(&sleeping, false)) {
    char byte = 0;
    if (write(wakes[1], &byte, 1) < 0) return;
  }
}
