// Misuse of the platform API and impossible system failures end the process, as on macOS,
// with one line on standard error saying what went wrong.
#pragma once

namespace linux_platform {

[[noreturn]] void abortOnMisuse(const char* what);
// `call` failed with `error` (an errno value) where failure means a bug.
[[noreturn]] void abortOnSystemError(const char* call, int error);

}  // namespace linux_platform
