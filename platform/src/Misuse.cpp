#include "Misuse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linux_platform {

void abortOnMisuse(const char* what) {
  std::fprintf(stderr, "linux_platform: %s\n", what);
  std::abort();
}

void abortOnSystemError(const char* call, int error) {
  std::fprintf(stderr, "linux_platform: %s failed: %s\n", call, std::strerror(error));
  std::abort();
}

}  // namespace linux_platform
