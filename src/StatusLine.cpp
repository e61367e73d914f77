#include "StatusLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace status_line {

void write(const char* line) {
  std::fputs(line, stdout);
  // With SIGPIPE ignored (a parent may pass that on) a reader that has gone shows only as EPIPE;
  // a helper nobody reads would live on watching every keyboard, so it ends here instead.
  if (std::fflush(stdout) != 0 && errno == EPIPE) std::_Exit(0);
}

}  // namespace status_line
