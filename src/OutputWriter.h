// Standard output once monitoring has begun. A thread of its own writes the lines, so that what
// says them, the tap's callback first, never waits for the reader; and while it has nothing to
// write it waits for the reader to go, so that a helper nobody reads ends at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "LineQueue.h"

namespace standard_output {

class OutputWriter {
 public:
  // More lines than a 64 KiB pipe holds (6553 of the shortest), so that only an output with no
  // room costs a line, however far the writer's thread falls behind the lines said.
  static constexpr size_t kQueuedLines = 8192;

  // Makes the writer's thread and its two pipes. False, with nothing made, when the system has
  // none to spare.
  bool start();

  // Queues `line`, one of the status lines, and wakes the writer if it sleeps: atomic steps and
  // at most one write of a byte to a non-blocking pipe, none of which can wait. Every line
  // reaches the output in order while it has room; when the queue is full, the newest line takes
  // the place of the last one waiting. From one thread at a time.
  void say(const char* line);

  // Becomes readable when the writer has stopped on its own: the reader has gone, or the output
  // failed in a way that no later line could outlive. For the main run loop to end monitoring.
  int stoppedDescriptor() const { return stopped_[0]; }

  // Has the writer write what it still holds where the output takes it without waiting, then
  // stop; returns once it has, and ends the process, status 0, if it has not within a moment (a
  // write the system let wait) or cannot be told.
  void finish();

 private:
  static void* run(void* writer);
  void writeUntilFinished();
  // Waits for a line, for the reader to go, or for finish(). False when the reader has gone.
  bool sleep();
  // Whether the reader's end that the sleep's watch reported is the output's end.
  bool readerHasGone(short reported);
  // Writes what the output takes of `unfinished_`, waiting for room unless finishing. False when
  // the writer must stop: the output has ended, or is full while finishing.
  bool writeSome();
  bool waitForRoom();
  void wake();
  void drainWakes();

  LineQueue<uint8_t, kQueuedLines> queue_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> finishing_{false};
  // The writer's own: the rest of the line begun; whether the output is a pipe, or a pipe or a
  // socket, whose reader's end it watches (a terminal or a file has no reader to lose); and the
  // bytes the output takes for sure without waiting.
  const char* unfinished_ = nullptr;
  bool isPipe_ = false;
  bool watchesReader_ = false;
  size_t sureRoom_ = 0;
  int wakes_[2] = {-1, -1};
  // The writer closes the write end when it stops.
  int stopped_[2] = {-1, -1};
};

}  // namespace standard_output
