// The C library's write() and poll() as this test program's own calls meet them: passed on to
// the C library, but for the faults a test plants, and watched so that a test can tell when the
// output's writer has done all it can for now.
#pragma once

#include <atomic>
#include <cstddef>

namespace interposed {

// While not 0, the next write to standard output takes no more than this many bytes, as an
// output with little room left may take only part of a line.
extern std::atomic<size_t> nextOutputWriteTakesAtMost;
// While not 0, every write to standard output fails with this error.
extern std::atomic<int> outputWritesFailWith;
// Called, once, right after the next write to standard output that took only part of what it
// was given (see nextOutputWriteTakesAtMost).
extern std::atomic<void (*)()> afterPartialOutputWrite;
// While set, poll says that standard output has room whether it has or not, as xnu's may say
// of a pipe whose buffer may not grow; the write then waits.
extern std::atomic<bool> pollSaysOutputHasRoom;

// While set, poll answers for standard output as xnu does: POLLIN|POLLHUP on the reader's end
// once a pipe has died or a socket's peer has shut down either side, POLLHUP beside POLLOUT once
// the output has ended, never POLLERR, and nothing for events not asked for.
extern std::atomic<bool> pollAnswersAsXnu;
// While not 0, every poll of the main thread, or of any other thread, fails with this error.
extern std::atomic<int> mainThreadPollsFailWith;
extern std::atomic<int> otherThreadPollsFailWith;
// While not 0, a wake (see writerAsleep) waits this many microseconds before it is written.
extern std::atomic<int> wakesWaitMicroseconds;

// Polls, and writes to standard output, made by threads other than the main one.
extern std::atomic<size_t> otherThreadPolls;
extern std::atomic<size_t> otherThreadOutputWrites;
// Writes to standard output and polls of it made by the main thread.
extern std::atomic<size_t> mainThreadOutputCalls;
// True while a write to standard output from another thread has not returned.
bool outputWriteUnderWay();

// True while a thread other than the main one sleeps in poll with nothing ready, and no wake
// has been written (a one-byte write from the main thread) or expected since it fell asleep.
bool writerAsleep();
// True when the sleeping poll waits for room on standard output.
bool writerWaitsForRoom();
// Something other than a wake is about to wake the writer (room made on its output).
void expectWake();

}  // namespace interposed
