#include "StatusLine.h"

#include <cstdio>

namespace status_line {

void write(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace status_line
