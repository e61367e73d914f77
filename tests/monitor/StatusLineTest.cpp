#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "StatusLine.h"

namespace {

// A parent may start the helper with SIGPIPE ignored; a write to a reader that has gone then
// fails instead of ending the process, and the helper must end by itself.
TEST(StatusLineDeathTest, AReaderThatIsGoneEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (pipe(ends) != 0) std::abort();
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        status_line::write(status_line::kFnKeyUp);
        std::fputs("still running after EPIPE", stderr);
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
