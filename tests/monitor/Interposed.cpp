#include "Interposed.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace interposed {

std::atomic<size_t> nextOutputWriteTakesAtMost{0};
std::atomic<int> outputWritesFailWith{0};
std::atomic<bool> pollSaysOutputHasRoom{false};
std::atomic<size_t> mainThreadOutputCalls{0};
std::atomic<void (*)()> afterPartialOutputWrite{nullptr};
std::atomic<bool> pollAnswersAsXnu{false};
std::atomic<int> mainThreadPollsFailWith{0};
std::atomic<int> otherThreadPollsFailWith{0};
std::atomic<int> wakesWaitMicroseconds{0};
std::atomic<size_t> otherThreadPolls{0};
std::atomic<size_t> otherThreadOutputWrites{0};

namespace {

// Static initialisation runs on the main thread.
const pthread_t mainThread = pthread_self();
std::atomic<uint64_t> wakes{0};
std::atomic<bool> asleep{false};
std::atomic<uint64_t> asleepAfterWakes{0};
std::atomic<bool> asleepWaitingForRoom{false};
std::atomic<int> outputWritesUnderWay{0};

bool onMainThread() { return pthread_equal(pthread_self(), mainThread) != 0; }

using Poll = int (*)(pollfd*, nfds_t, int);

#ifdef __linux__

// The answer xnu's poll gives for standard output, from Linux's. xnu turns POLLIN into a read
// filter, which on a pipe's write end fires only when the pipe dies and on a socket when either
// side is shut down (EV_EOF), and POLLOUT into a write filter, which says EV_EOF once nothing
// more can be sent; EV_EOF is POLLHUP. Linux says POLLERR on a dead pipe's write end whatever is
// asked, and POLLIN|POLLRDHUP on a socket whose peer has shut down its writing side.
short asXnuAnswers(short asked, short linux) {
  constexpr short kEnded = POLLERR | POLLHUP | POLLRDHUP;
  short answer = 0;
  if ((asked & POLLIN) != 0) {
    if ((linux & POLLIN) != 0) answer |= POLLIN;
    if ((linux & kEnded) != 0) answer |= POLLIN | POLLHUP;
  }
  if ((asked & POLLOUT) != 0) {
    if ((linux & POLLOUT) != 0) answer |= POLLOUT;
    if ((linux & (POLLERR | POLLHUP)) != 0) answer |= POLLHUP;
  }
  return answer;
}

int pollAsXnu(Poll real, pollfd* fds, nfds_t count, int timeout) {
  pollfd* output =
      std::find_if(fds, fds + count, [](const pollfd& fd) { return fd.fd == STDOUT_FILENO; });
  if (output == fds + count) return real(fds, count, timeout);
  short asked = output->events;
  if ((asked & POLLIN) != 0) output->events |= POLLRDHUP;
  int ready = real(fds, count, timeout);
  output->events = asked;
  if (ready < 0) return ready;
  short linux = output->revents;
  output->revents = asXnuAnswers(asked, linux);
  if (linux != 0 && output->revents == 0) {
    --ready;
    if (ready == 0 && timeout != 0) {
      // Only the output was ready, where xnu would not say so: wait on the others.
      output->fd = -1;
      ready = real(fds, count, timeout);
      output->fd = STDOUT_FILENO;
      output->revents = 0;
    }
  }
  return ready;
}
#else
// On a Mac the answers are xnu's own.
int pollAsXnu(Poll real, pollfd* fds, nfds_t count, int timeout) {
  return real(fds, count, timeout);
}
#endif

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool waitsForRoom(const pollfd* fds, nfds_t count) {
  return std::any_of(fds, fds + count, [](const pollfd& fd) {
    return fd.fd == STDOUT_FILENO && (fd.events & POLLOUT) != 0;
  });
}

}  // namespace

bool outputWriteUnderWay() { return outputWritesUnderWay.load() > 0; }
bool writerAsleep() { return asleep.load() && asleepAfterWakes.load() == wakes.load(); }
bool writerWaitsForRoom() { return asleepWaitingForRoom.load(); }
void expectWake() { ++wakes; }

}  // namespace interposed

using namespace interposed;

// This program's own calls come here on Linux and macOS alike: the linker binds them to these
// definitions ahead of the C library's, which they go on to (the next ones, RTLD_NEXT). On
// Linux the shared libraries' calls come here too; under macOS's two-level namespace they keep
// the C library's. The monitor's calls are this program's own either way.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == STDOUT_FILENO && !onMainThread()) ++otherThreadOutputWrites;
  if (fd == STDOUT_FILENO && outputWritesFailWith.load() != 0) {
    errno = outputWritesFailWith.load();
    return -1;
  }
  void (*afterPartial)() = nullptr;
  if (fd == STDOUT_FILENO && nextOutputWriteTakesAtMost.load() != 0) {
    size_t most = nextOutputWriteTakesAtMost.exchange(0);
    if (most < size) afterPartial = afterPartialOutputWrite.exchange(nullptr);
    size = std::min(size, most);
  }
  // The writer's wake is one zero byte from the thread that says a line; the fillers of a
  // pipe write dots.
  if (fd != STDOUT_FILENO && size == 1 && *static_cast<const char*>(data) == 0 && onMainThread()) {
    if (int wait = wakesWaitMicroseconds.load(); wait != 0) usleep(static_cast<useconds_t>(wait));
    ++wakes;
  }
  if (fd != STDOUT_FILENO) return real(fd, data, size);
  if (onMainThread()) {
    ++mainThreadOutputCalls;
    return real(fd, data, size);
  }
  ++outputWritesUnderWay;
  ssize_t written = real(fd, data, size);
  --outputWritesUnderWay;
  if (afterPartial != nullptr) afterPartial();
  return written;
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  static const auto linuxPoll = next<Poll>("poll");
  bool main = onMainThread();
  if (main &&
      std::any_of(fds, fds + count, [](const pollfd& fd) { return fd.fd == STDOUT_FILENO; })) {
    ++mainThreadOutputCalls;
  }
  if (!main) ++otherThreadPolls;
  if (int failure = (main ? mainThreadPollsFailWith : otherThreadPollsFailWith).load()) {
    errno = failure;
    return -1;
  }
  auto real = [](pollfd* fds, nfds_t count, int timeout) {
    return pollAnswersAsXnu.load() ? pollAsXnu(linuxPoll, fds, count, timeout)
                                   : linuxPoll(fds, count, timeout);
  };
  if (pollSaysOutputHasRoom.load()) {
    for (nfds_t index = 0; index < count; ++index) {
      if (fds[index].fd == STDOUT_FILENO && (fds[index].events & POLLOUT) != 0) {
        int ready = real(fds, count, 0);
        if (ready < 0) return ready;
        if (fds[index].revents == 0) ++ready;
        fds[index].revents |= POLLOUT;
        return ready;
      }
    }
  }
  if (timeout >= 0 || main) return real(fds, count, timeout);
  uint64_t seen = wakes.load();
  int ready = real(fds, count, 0);
  if (ready != 0) return ready;
  asleepWaitingForRoom.store(waitsForRoom(fds, count));
  asleepAfterWakes.store(seen);
  asleep.store(true);
  ready = real(fds, count, timeout);
  asleep.store(false);
  return ready;
}
