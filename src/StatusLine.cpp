#include "StatusLine.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace standard_output {

namespace {

// True when poll said there is room (or that the output has ended, which the write then tells).
bool waitUntilWritable() {
  pollfd ready{STDOUT_FILENO, POLLOUT, 0};
  int count;
  while ((count = poll(&ready, 1, -1)) < 0 && errno == EINTR) {
  }
  if (count > 0) return true;
  pauseBeforeTryingAgain();
  return false;
}

}  // namespace

// A helper nobody reads would live on watching every keyboard, so it ends instead. A reader
// that has gone shows as EPIPE (SIGPIPE is ignored), or on a socket whose reader left unread
// data behind as ECONNRESET, and ENOTCONN once it is no longer connected; a terminal whose
// other end has gone (hung up) as EIO, for good; a file with no room, over its quota or at its
// size limit (SIGXFSZ is ignored too) as ENOSPC, EDQUOT or EFBIG.
bool isPermanentFailure(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == EIO ||
         error == EBADF || error == ENOSPC || error == EDQUOT || error == EFBIG;
}

bool outputIsWritable() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

void pauseBeforeTryingAgain() {
  timespec left{0, 5'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void writeWholeLine(const char* line) {
  // Written straight to the descriptor: the C library's stream drops what a non-blocking
  // descriptor refused (glibc) or keeps it to write again later (BSD), and either would lose
  // or repeat a line. A line is shorter than PIPE_BUF, so a pipe takes it whole or not at all.
  size_t left = std::strlen(line);
  bool roomSaid = false;
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, line, left);
    if (written >= 0) {
      line += written;
      left -= static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (roomSaid) pauseBeforeTryingAgain();
      roomSaid = waitUntilWritable();
    } else if (isPermanentFailure(errno)) {
      std::_Exit(0);
    } else if (errno != EINTR) {
      return;
    }
  }
}

}  // namespace standard_output
