#include "OutputWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "StatusLine.h"

namespace status_line {

namespace {

const char* const kLines[] = {nullptr, kMonitoringStarted, kFnKeyDown, kFnKeyUp};

LineNumber numberOf(const char* line) {
  for (LineNumber number = 1; number < 4; ++number) {
    if (kLines[number] == line) return number;
  }
  std::abort();
}

// Long enough for any write the output takes without waiting; a write still under way then is
// one that the system let wait for the reader.
constexpr int kFinishingMilliseconds = 500;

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

bool hasReaderToLose() {
  struct stat output;
  return fstat(STDOUT_FILENO, &output) == 0 &&
         (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode));
}

}  // namespace

bool OutputWriter::start() {
  if (!makePipe(wakes_)) return false;
  if (!makePipe(stopped_)) {
    closePipe(wakes_);
    return false;
  }
  watchesReader_ = hasReaderToLose();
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
  if (ready == 0) std::_Exit(0);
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
  // The wakes are taken only now, so that a line is written as soon as the writer wakes.
  drainWakes();
  sleeping_.store(true);
  // A line said before the flag was seen gets no wake: it is in the queue by now.
  if (!queue_.empty() || finishing_.load()) {
    sleeping_.store(false);
    return true;
  }
  // On a pipe's write end, Linux reports POLLERR once no reader is left, and xnu attaches the
  // read filter that poll asks for as one that fires only when the pipe dies (POLLHUP). A socket
  // says POLLHUP once its peer has closed. Anything else readable there (a socket's peer that
  // wrote, or shut down only its own side) says nothing of the reader, and is not watched again.
  pollfd ready[2] = {{wakes_[0], POLLIN, 0}, {watchesReader_ ? STDOUT_FILENO : -1, POLLIN, 0}};
  int count = poll(ready, 2, -1);
  sleeping_.store(false);
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if ((ready[1].revents & (POLLERR | POLLHUP)) != 0) return false;
  if (ready[1].revents != 0) watchesReader_ = false;
  return true;
}

bool OutputWriter::writeSome() {
  bool finishing = finishing_.load();
  pollfd ready[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wakes_[0], POLLIN, 0}};
  int count = poll(ready, 2, finishing ? 0 : -1);
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (ready[1].revents != 0) drainWakes();
  if (ready[0].revents == 0) return !finishing;
  // The descriptor's flags stay as the parent set them (a terminal may share them with others):
  // a pipe said to have room takes a line whole, and what waits here waits off the tap's way.
  size_t left = std::strlen(unfinished_);
  ssize_t written = ::write(STDOUT_FILENO, unfinished_, left);
  if (written >= 0) {
    unfinished_ = static_cast<size_t>(written) == left ? nullptr : unfinished_ + written;
  } else if (isPermanentFailure(errno)) {
    return false;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    unfinished_ = nullptr;
  }
  return true;
}

void OutputWriter::wake() {
  // Non-blocking: a pipe already holding a wake refuses this one, and one is enough.
  char byte = 0;
  while (::write(wakes_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

// A wake is one byte, written only to a sleeping writer: one read takes them all.
void OutputWriter::drainWakes() {
  char bytes[64];
  while (read(wakes_[0], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
  }
}

}  // namespace status_line
