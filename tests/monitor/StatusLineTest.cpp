#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FillPipe.h"
#include "Interposed.h"
#include "StatusLine.h"

namespace {

// Standard output as a parent may leave it: each case makes descriptor 1 so.
struct UnwritableOutput {
  const char* name;
  std::function<void()> makeOutput;
};

void PrintTo(const UnwritableOutput& row, std::ostream* out) { *out << row.name; }

class StatusLineDeathTest : public testing::TestWithParam<UnwritableOutput> {};

// A line that can never be delivered ends the helper, with status 0, rather than leaving it
// watching every keyboard for nobody; at once, not after trying again and again (the alarm
// ends one that does).
TEST_P(StatusLineDeathTest, ALineThatCanNeverBeDeliveredEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        alarm(5);
        GetParam().makeOutput();
        standard_output::writeWholeLine(standard_output::kFnKeyUp);
        std::fputs("still running after the failed write", stderr);
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

std::vector<UnwritableOutput> unwritableOutputs() {
  std::vector<UnwritableOutput> outputs{
      // A parent may start the helper with SIGPIPE ignored; a write to a reader that has gone
      // then fails instead of ending the process.
      {"ReaderGoneWithSigpipeIgnored",
       [] {
         signal(SIGPIPE, SIG_IGN);
         int ends[2];
         if (pipe(ends) != 0) std::abort();
         close(ends[0]);
         dup2(ends[1], STDOUT_FILENO);
       }},
      // A socket whose reader closed it with lines unread says ECONNRESET, not EPIPE.
      {"SocketWhoseReaderLeftLinesUnread",
       [] {
         signal(SIGPIPE, SIG_IGN);
         int ends[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
         if (::write(ends[1], "FN_KEY_UP\n", 10) != 10) std::abort();
         close(ends[0]);
         dup2(ends[1], STDOUT_FILENO);
       }},
      {"Closed", [] { close(STDOUT_FILENO); }},
      {"OpenForReadingOnly",
       [] {
         int input = open("/dev/null", O_RDONLY);
         dup2(input, STDOUT_FILENO);
       }},
      // A terminal whose other end has gone has hung up, and refuses every write with EIO.
      {"TerminalWhoseOtherEndHasGone",
       [] {
         int other = posix_openpt(O_RDWR | O_NOCTTY);
         if (other < 0 || grantpt(other) != 0 || unlockpt(other) != 0) std::abort();
         int terminal = open(ptsname(other), O_WRONLY | O_NOCTTY);
         if (terminal < 0) std::abort();
         close(other);
         dup2(terminal, STDOUT_FILENO);
       }},
  };
  // A device that is always full, where the system has one (macOS has none).
  if (access("/dev/full", W_OK) == 0) {
    outputs.push_back({"NoRoomLeft", [] {
                         int full = open("/dev/full", O_WRONLY);
                         if (full < 0) std::abort();
                         dup2(full, STDOUT_FILENO);
                       }});
  }
  // A file that may grow no more (a limit on file size, with SIGXFSZ ignored) refuses every
  // write with EFBIG.
  outputs.push_back({"FileAtItsSizeLimit", [] {
                       signal(SIGXFSZ, SIG_IGN);
                       FILE* file = std::tmpfile();
                       rlimit size{};
                       if (file == nullptr || getrlimit(RLIMIT_FSIZE, &size) != 0) std::abort();
                       size.rlim_cur = 0;
                       if (setrlimit(RLIMIT_FSIZE, &size) != 0) std::abort();
                       dup2(fileno(file), STDOUT_FILENO);
                     }});
  // A file whose owner has used up a disk quota, which no test machine can be made to have.
  outputs.push_back({"FileOverItsQuota", [] { interposed::outputWritesFailWith = EDQUOT; }});
  return outputs;
}

INSTANTIATE_TEST_SUITE_P(Outputs, StatusLineDeathTest, testing::ValuesIn(unwritableOutputs()),
                         [](const testing::TestParamInfo<UnwritableOutput>& info) {
                           return info.param.name;
                         });

// Any other failure drops the line and the helper goes on, rather than trying it again for
// ever: here the kernel short of memory. The output is one that a poll finds writable.
TEST(StatusLineDeathTest, AnyOtherFailureDropsTheLineAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        alarm(5);
        int null = open("/dev/null", O_WRONLY);
        if (null < 0) std::abort();
        dup2(null, STDOUT_FILENO);
        interposed::outputWritesFailWith = ENOMEM;
        standard_output::writeWholeLine(standard_output::kFnKeyUp);
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "");
}

TEST(StatusLine, TellsWhetherStandardOutputCanBeWritten) {
  int saved = dup(STDOUT_FILENO);
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(output, STDOUT_FILENO);
  EXPECT_TRUE(standard_output::outputIsWritable());
  dup2(input, STDOUT_FILENO);
  EXPECT_FALSE(standard_output::outputIsWritable());
  close(STDOUT_FILENO);
  EXPECT_FALSE(standard_output::outputIsWritable());
  dup2(saved, STDOUT_FILENO);
  for (int fd : {saved, input, output}) close(fd);
}

// A parent may hand over a non-blocking pipe. When it is full, the line waits for room, as on
// a blocking pipe, and then arrives whole and once.
TEST(StatusLine, AFullNonBlockingPipeGetsTheLineWholeOnceThereIsRoom) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  size_t filled = fillPipe(ends[1]);
  ASSERT_EQ(errno, EAGAIN);

  int saved = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char chunk[4096];
    ssize_t length;
    while ((length = read(ends[0], chunk, sizeof chunk)) > 0) {
      drained.append(chunk, static_cast<size_t>(length));
    }
  });
  auto start = std::chrono::steady_clock::now();
  standard_output::writeWholeLine(standard_output::kFnKeyUp);
  auto waited = std::chrono::steady_clock::now() - start;
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_GE(waited, std::chrono::milliseconds(150)) << "returned before there was room";
  EXPECT_EQ(drained.size(), filled + 10);
  EXPECT_EQ(drained.substr(filled), "FN_KEY_UP\n");
}

// What reaches a pipe of the test's own that is standard output while `write` runs.
std::string whatAPipeGets(const std::function<void()>& write) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  int saved = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  write();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(ends[1]);
  std::string got;
  char chunk[64];
  ssize_t length;
  while ((length = read(ends[0], chunk, sizeof chunk)) > 0) {
    got.append(chunk, static_cast<size_t>(length));
  }
  close(ends[0]);
  return got;
}

// An output may take only part of a line: the rest follows it, and the reader gets the line
// once and whole.
TEST(StatusLine, AnOutputThatTakesPartOfALineGetsTheRestAfterIt) {
  std::string got = whatAPipeGets([] {
    interposed::nextOutputWriteTakesAtMost = 3;
    standard_output::writeWholeLine(standard_output::kMonitoringStarted);
    interposed::nextOutputWriteTakesAtMost = 0;
  });
  EXPECT_EQ(got, "MONITORING_STARTED\n");
}

// Where a poll says there is room and the write is refused all the same (xnu's pipe whose
// buffer may not grow), or the poll itself fails (xnu, short of memory for its kqueue), the line
// waits with a pause between tries, not in a loop at full speed, and arrives once the output
// takes it. Rows: which of the two fails for a tenth of a second.
struct Refusal {
  const char* name;
  std::atomic<int>* failure;
  int error;
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class RefusedLine : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedLine, WaitsWithAPauseBetweenTries) {
  size_t calls = 0;
  std::string got = whatAPipeGets([&calls] {
    interposed::pollSaysOutputHasRoom = true;
    interposed::outputWritesFailWith = EAGAIN;
    *GetParam().failure = GetParam().error;
    std::thread ending([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      interposed::outputWritesFailWith = 0;
      interposed::mainThreadPollsFailWith = 0;
    });
    size_t callsBefore = interposed::mainThreadOutputCalls.load();
    standard_output::writeWholeLine(standard_output::kFnKeyUp);
    calls = interposed::mainThreadOutputCalls.load() - callsBefore;
    ending.join();
    interposed::pollSaysOutputHasRoom = false;
  });
  EXPECT_EQ(got, "FN_KEY_UP\n");
  // A few milliseconds between tries: a writer that spins tries thousands of times.
  EXPECT_LE(calls, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RefusedLine,
    testing::Values(Refusal{"WriteAfterRoomWasSaid", &interposed::outputWritesFailWith, EAGAIN},
                    Refusal{"Poll", &interposed::mainThreadPollsFailWith, EAGAIN}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
