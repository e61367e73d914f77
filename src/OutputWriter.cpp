#include "OutputWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "StatusLine.h"

namespace standard_output {

namespace {

const char* const kLines[] = {nullptr, kMonitoringStarted, kFnKeyDown, kFnKeyUp};

uint8_t numberOf(const char* line) {
  for (uint8_t number = 1; number < 4; ++number) {
    if (kLines[number] == line) return number;
  }
  std::abort();
}

// Long enough for any write the output takes without waiting; a write still under way then is
// one that the system let wait for the reader.
constexpr int kFinishingMilliseconds = 500;

// A pipe that says it has room has at least this much: a free page on Linux, PIPE_BUF by xnu's
// own count. Only this writer fills it, so lines up to that many bytes in all go without asking
// again. Any other output is asked before each line.
constexpr size_t kPipeRoomWhenSaid = _POSIX_PIPE_BUF;

bool makePipe(int ends[2]) {
  if (pipe(ends) != 0) return false;
  for (int index = 0; index < 2; ++index) {
    if (fcntl(ends[index], F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(ends[index], F_SETFL, O_NONBLOCK) != 0) {
      close(ends[0]);
      close(ends[1]);
      return false;
    }
  }
  return true;
}

void closePipe(int ends[2]) {
  for (int index = 0; index < 2; ++index) {
    if (ends[index] >= 0) close(ends[index]);
    ends[index] = -1;
  }
}

}  // namespace

bool OutputWriter::start() {
  if (!makePipe(wakes_)) return false;
  if (!makePipe(stopped_)) {
    closePipe(wakes_);
    return false;
  }
  struct stat output;
  bool known = fstat(STDOUT_FILENO, &output) == 0;
  isPipe_ = known && S_ISFIFO(output.st_mode);
  watchesReader_ = isPipe_ || (known && S_ISSOCK(output.st_mode));
  sureRoom_ = 0;
  finishing_.store(false);
  // Signals are the main thread's to take: the writer's calls are never interrupted, and a
  // signal meant to end the helper finds the thread that runs its loop.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, run, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    closePipe(wakes_);
    closePipe(stopped_);
    return false;
  }
  pthread_detach(thread);
  return true;
}

void OutputWriter::say(const char* line) {
  queue_.push(numberOf(line));
  if (sleeping_.exchange(false)) wake();
}

void OutputWriter::finish() {
  if (stopped_[0] < 0) return;
  finishing_.store(true);
  wake();
  pollfd stopped{stopped_[0], POLLIN, 0};
  int ready;
  while ((ready = poll(&stopped, 1, kFinishingMilliseconds)) < 0 && errno == EINTR) {
  }
  // A poll that failed cannot tell a writer that has stopped from one that still runs, whose
  // pipes must not be closed under it.
  if (ready != 1) std::_Exit(0);
  closePipe(wakes_);
  // The write end was the writer's, and went with it.
  close(stopped_[0]);
  stopped_[0] = stopped_[1] = -1;
}

void* OutputWriter::run(void* writer) {
  auto& self = *static_cast<OutputWriter*>(writer);
  int stopped = self.stopped_[1];
  self.writeUntilFinished();
  // The writer's last act: the object may be gone as soon as this is seen.
  close(stopped);
  return nullptr;
}

void OutputWriter::writeUntilFinished() {
  for (;;) {
    if (unfinished_ == nullptr) unfinished_ = kLines[queue_.pop()];
    if (unfinished_ != nullptr) {
      if (!writeSome()) return;
    } else if (finishing_.load() || !sleep()) {
      return;
    }
  }
}

bool OutputWriter::sleep() {
  sleeping_.store(true);
  // A line said before the flag was seen gets no wake: it is in the queue by now.
  if (!queue_.empty() || finishing_.load()) {
    sleeping_.store(false);
    return true;
  }
  // The reader's end is asked for as readable: on a pipe's write end xnu then attaches its read
  // filter, which fires only when the pipe dies, and Linux says POLLERR there whatever is asked.
  pollfd ready[2] = {{wakes_[0], POLLIN, 0}, {watchesReader_ ? STDOUT_FILENO : -1, POLLIN, 0}};
  int count = poll(ready, 2, -1);
  sleeping_.store(false);
  if (count < 0) {
    pauseBeforeTryingAgain();
    return true;
  }
  // A wake is one byte, written only to a sleeping writer; one that came late, after the writer
  // woke for another reason, is taken at the next sleep.
  if (ready[0].revents != 0) drainWakes();
  return ready[1].revents == 0 || !readerHasGone(ready[1].revents);
}

bool OutputWriter::readerHasGone(short reported) {
  // POLLHUP on the reader's end is not yet its end: xnu says it too for a socket whose peer has
  // only shut down its writing side (Linux says POLLIN|POLLRDHUP there), and that peer may
  // still read. Asked for room, both systems say POLLHUP or POLLERR only where the output
  // itself has ended: a full close, or a pipe with no reader.
  if ((reported & (POLLHUP | POLLERR)) != 0) {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    int count = poll(&output, 1, 0);
    if (count < 0) {
      // Asked again at the next sleep.
      pauseBeforeTryingAgain();
      return false;
    }
    if ((output.revents & (POLLHUP | POLLERR)) != 0) return true;
  }
  // Readable for another reason (a socket's peer that wrote, or shut down only its own side),
  // which says nothing of the reader, and would say it again at every sleep: not watched again.
  watchesReader_ = false;
  return false;
}

bool OutputWriter::writeSome() {
  size_t left = std::strlen(unfinished_);
  if (left > sureRoom_) return waitForRoom();
  // The descriptor's flags stay as the parent set them (a terminal may share them with others):
  // an output said to have room takes a line whole, and what waits here waits off the tap's way.
  ssize_t written = ::write(STDOUT_FILENO, unfinished_, left);
  if (written >= 0) {
    // An output that took part of a line has no room left.
    bool whole = static_cast<size_t>(written) == left;
    sureRoom_ = whole ? sureRoom_ - left : 0;
    unfinished_ = whole ? nullptr : unfinished_ + written;
  } else if (isPermanentFailure(errno)) {
    return false;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    sureRoom_ = 0;
    if (finishing_.load()) return false;
    pauseBeforeTryingAgain();
  } else if (errno != EINTR) {
    unfinished_ = nullptr;
  }
  return true;
}

bool OutputWriter::waitForRoom() {
  bool finishing = finishing_.load();
  pollfd ready[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wakes_[0], POLLIN, 0}};
  int count = poll(ready, 2, finishing ? 0 : -1);
  if (count < 0) {
    if (finishing) return false;
    pauseBeforeTryingAgain();
    return true;
  }
  if (ready[1].revents != 0) drainWakes();
  if (ready[0].revents == 0) return !finishing;
  // Room, or the output's end, which the write then tells.
  sureRoom_ = isPipe_ ? kPipeRoomWhenSaid : std::strlen(unfinished_);
  return true;
}

void OutputWriter::wake() {
  // Non-blocking: a pipe already holding a wake refuses this one, and one is enough.
  char byte = 0;
  while (::write(wakes_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void OutputWriter::drainWakes() {
  char bytes[64];
  while (read(wakes_[0], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
  }
}

}  // namespace standard_output
