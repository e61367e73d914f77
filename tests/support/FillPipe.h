// Fills a pipe, as a reader that has stopped reading leaves it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

// Writes to the non-blocking write end `fd` until the pipe has not one byte of room: whole
// pages while they fit, then single bytes. Gives how many bytes it took; errno is then EAGAIN,
// unless a write failed otherwise.
inline size_t fillPipe(int fd) {
  const std::string filler(4096, '.');
  size_t filled = 0;
  ssize_t written;
  while ((written = write(fd, filler.data(), filler.size())) > 0) {
    filled += static_cast<size_t>(written);
  }
  while (write(fd, ".", 1) == 1) ++filled;
  return filled;
}
