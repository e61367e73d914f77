// Standard output once monitoring has begun. A thread of its own writes the lines, so that what
// says them, the tap's callback first, never waits for the reader; and while it has nothing to
// write it waits for the reader to go, so that a helper nobody reads ends at once.
#pragma once

#include <atomic>

#include "LineQueue.h"

namespace status_line {

class OutputWriter {
 public:
  // Makes the writer's thread and its two pipes. False, with nothing made, when the system has
  // none to spare.
  bool start();

  // Queues `line`, one of the status lines, and wakes the writer if it sleeps: compare-and-swaps
  // and at most one write of a byte to a non-blocking pipe, none of which can wait. Every line
  // reaches the output in order while it has room; when the queue is full, the newest line takes
  // the place of the last one waiting. From one thread at a time.
  void say(const char* line);

  // Becomes readable when the writer has stopped on its own: the reader has gone, or the output
  // failed in a way that no later line could outlive. For the main run loop to end monitoring.
  int stoppedDescriptor() const { return stopped_[0]; }

  // Has the writer write what it still holds where the output takes it without waiting, then
  // stop; returns once it has, and ends the process, status 0, if it has not within a moment (a
  // write the system let wait).
  void finish();

 private:
  static void* run(void* writer);
  void writeUntilFinished();
  // Waits for a line, for the reader to go, or for finish(). False when the reader has gone.
  bool sleep();
  // Writes what the output takes of `unfinished_`, waiting for room unless finishing. False when
  // the writer must stop: the output has ended, or is full while finishing.
  bool writeSome();
  void wake();
  void drainWakes();

  LineQueue queue_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> finishing_{false};
  // The writer's own: the rest of the line begun, and whether the output is a pipe or a socket,
  // whose reader's end it watches (a terminal or a file has no reader to lose).
  const char* unfinished_ = nullptr;
  bool watchesReader_ = false;
  int wakes_[2] = {-1, -1};
  // The writer closes the write end when it stops.
  int stopped_[2] = {-1, -1};
};

}  // namespace status_line
