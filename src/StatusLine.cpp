#include "StatusLine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace status_line {

namespace {

// Nobody will ever read what is said: a helper nobody reads would live on watching every
// keyboard, so it ends instead. A reader that has gone shows as EPIPE when the parent passed
// SIGPIPE on ignored; a terminal whose other end has gone (hung up) as EIO, for good; a file
// with no room, over its quota or at its size limit as ENOSPC, EDQUOT or EFBIG.
bool isPermanentFailure(int error) {
  return error == EPIPE || error == EIO || error == EBADF || error == ENOSPC || error == EDQUOT ||
         error == EFBIG;
}

void waitUntilWritable() {
  pollfd ready{STDOUT_FILENO, POLLOUT, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

// Writes what the output takes of `line` without waiting, and gives what is left: `line` itself
// when it took nothing, null when it took all or the line is dropped. The descriptor's flags
// are left as the parent set them (a terminal may share them): the poll says whether a write
// would wait, and a pipe reported writable has PIPE_BUF bytes free, far more than a line.
const char* writeWithoutWaiting(const char* line) {
  size_t left = std::strlen(line);
  while (left > 0) {
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    int count = poll(&ready, 1, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return line;
    ssize_t written = ::write(STDOUT_FILENO, line, left);
    if (written >= 0) {
      line += written;
      left -= static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return line;
    } else if (isPermanentFailure(errno)) {
      std::_Exit(0);
    } else if (errno != EINTR) {
      return nullptr;
    }
  }
  return nullptr;
}

// The callback is one-shot: enabled again while something is still held.
void outputHasRoom(CFFileDescriptorRef, CFOptionFlags, void* info) {
  static_cast<RunLoopOutput*>(info)->writeHeld();
}

}  // namespace

bool outputIsWritable() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

void write(const char* line) {
  // Written straight to the descriptor: the C library's stream drops what a non-blocking
  // descriptor refused (glibc) or keeps it to write again later (BSD), and either would lose
  // or repeat a level. A line is shorter than PIPE_BUF, so a pipe takes it whole or not at all.
  size_t left = std::strlen(line);
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, line, left);
    if (written >= 0) {
      line += written;
      left -= static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitUntilWritable();
    } else if (isPermanentFailure(errno)) {
      std::_Exit(0);
    } else if (errno != EINTR) {
      return;
    }
  }
}

void RunLoopOutput::watch() {
  CFFileDescriptorContext context{0, this, nullptr, nullptr, nullptr};
  output_ = CFFileDescriptorCreate(kCFAllocatorDefault, STDOUT_FILENO, false, outputHasRoom,
                                   &context);
  if (output_ == nullptr) return;
  outputSource_ = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, output_, 0);
  if (outputSource_ == nullptr) {
    CFFileDescriptorInvalidate(output_);
    CFRelease(output_);
    output_ = nullptr;
    return;
  }
  CFRunLoopAddSource(CFRunLoopGetMain(), outputSource_, kCFRunLoopCommonModes);
}

// Standard output itself stays open: the process may still be heard until it ends.
void RunLoopOutput::stopWatching() {
  if (output_ == nullptr) return;
  CFRunLoopRemoveSource(CFRunLoopGetMain(), outputSource_, kCFRunLoopCommonModes);
  CFFileDescriptorInvalidate(output_);
  CFRelease(outputSource_);
  CFRelease(output_);
  output_ = nullptr;
  outputSource_ = nullptr;
  waitingForRoom_ = false;
}

void RunLoopOutput::writeOrHold(const char* line) {
  newest_ = line;
  if (!writeWhatIsHeld()) waitForRoom();
}

void RunLoopOutput::writeHeld() {
  waitingForRoom_ = false;
  if (!writeWhatIsHeld()) waitForRoom();
}

bool RunLoopOutput::writeWhatIsHeld() {
  if (unfinished_ != nullptr) {
    unfinished_ = writeWithoutWaiting(unfinished_);
    if (unfinished_ != nullptr) return false;
  }
  if (newest_ != nullptr) {
    const char* rest = writeWithoutWaiting(newest_);
    if (rest == newest_) return false;
    newest_ = nullptr;
    unfinished_ = rest;
  }
  return unfinished_ == nullptr;
}

void RunLoopOutput::waitForRoom() {
  if (output_ == nullptr || waitingForRoom_) return;
  CFFileDescriptorEnableCallBacks(output_, kCFFileDescriptorWriteCallBack);
  waitingForRoom_ = true;
}

}  // namespace status_line
