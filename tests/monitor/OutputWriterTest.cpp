// The writer of standard output on its own, with a pipe for standard output: what reaches the
// reader while the output has room, when it has none, when it takes part of a line, and when
// the writer is told to finish.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FillPipe.h"
#include "Interposed.h"
#include "OutputWriter.h"
#include "StatusLine.h"

namespace {

using standard_output::kFnKeyDown;
using standard_output::kFnKeyUp;
using standard_output::kMonitoringStarted;

bool becomesReadable(int fd, int milliseconds) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, milliseconds) == 1;
}

// Gtest reports on standard output: while it is the pipe under test, the tests keep what they
// find, and judge it once the output is restored.
bool cameTo(bool (*condition)()) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return condition();
}

bool waitsWithALine() { return interposed::writerAsleep() && interposed::writerWaitsForRoom(); }

// Standard output is the write end of a pipe whose reader can stop and go on.
class WriterOnAPipe : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(pipe(ends), 0);
    saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
  }
  void restoreOutput() {
    if (saved < 0) return;
    writer.finish();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    saved = -1;
  }
  void TearDown() override {
    restoreOutput();
    for (int fd : ends) {
      if (fd >= 0) close(fd);
    }
    interposed::nextOutputWriteTakesAtMost = 0;
    interposed::outputWritesFailWith = 0;
    interposed::afterPartialOutputWrite = nullptr;
    interposed::pollSaysOutputHasRoom = false;
    interposed::pollAnswersAsXnu = false;
    interposed::otherThreadPollsFailWith = 0;
    interposed::wakesWaitMicroseconds = 0;
  }

  // The reader stops: the pipe is filled to the brim.
  void fill() {
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    filler += fillPipe(ends[1]);
    fcntl(ends[1], F_SETFL, 0);
  }
  // Reads until `length` bytes past the filler have come, or nothing more comes for a while.
  std::string read(size_t length) {
    std::string got;
    char chunk[4096];
    while (got.size() < filler + length && becomesReadable(ends[0], 2000)) {
      ssize_t count = ::read(ends[0], chunk, sizeof chunk);
      if (count <= 0) break;
      got.append(chunk, static_cast<size_t>(count));
    }
    std::string past = got.substr(std::min(filler, got.size()));
    filler -= std::min(filler, got.size());
    return past;
  }

  int ends[2] = {-1, -1};
  int saved = -1;
  size_t filler = 0;
  standard_output::OutputWriter writer;
};

bool sleeps() { return interposed::writerAsleep(); }

// Bursts that the pipe can hold, each said while the writer sleeps, the first before the
// writer's thread has run.
TEST_F(WriterOnAPipe, EveryLineReachesTheReaderInOrder) {
  bool started = writer.start();
  writer.say(kMonitoringStarted);
  std::string expected = kMonitoringStarted;
  bool slept = true;
  for (int burst = 0; burst < 10; ++burst) {
    slept = slept && (burst == 0 || cameTo(sleeps));
    for (int index = 0; index < 300; ++index) {
      const char* line = index % 3 ? kFnKeyUp : kFnKeyDown;
      writer.say(line);
      expected += line;
    }
  }
  std::string got = read(expected.size());
  restoreOutput();
  ASSERT_TRUE(started && slept);
  EXPECT_EQ(got, expected);
}

// While the reader has stopped, the line the writer has taken waits with it, and the rest in
// the queue: all of them while it has room, and when it is full the newest line takes the last
// place. Rows: how many lines are said after the first.
class FullOutput : public WriterOnAPipe, public testing::WithParamInterface<int> {};

TEST_P(FullOutput, KeepsTheOldestInOrderAndTheNewestLast) {
  const int said = GetParam();
  fill();
  bool started = writer.start();
  writer.say(kMonitoringStarted);
  bool waits = cameTo(waitsWithALine);
  // The newest line differs from the one it takes the place of, and from the one before it.
  constexpr int kCapacity = standard_output::OutputWriter::kQueuedLines;
  auto pattern = [](int index) { return index % 3 ? kFnKeyUp : kFnKeyDown; };
  std::vector<const char*> lines;
  for (int index = 0; index < said; ++index) {
    bool newestOfAFullQueue = said > kCapacity && index == said - 1;
    lines.push_back(newestOfAFullQueue ? (pattern(kCapacity - 1) == kFnKeyUp ? kFnKeyDown : kFnKeyUp)
                                       : pattern(index));
    writer.say(lines.back());
  }
  std::string expected = kMonitoringStarted;
  int kept = std::min(said, kCapacity);
  for (int index = 0; index < kept - 1; ++index) expected += lines[index];
  if (said > 0) expected += lines.back();
  std::string got = read(expected.size());
  restoreOutput();
  ASSERT_TRUE(started);
  EXPECT_TRUE(waits) << "the writer never waited with the first line";
  EXPECT_EQ(got, expected);
}

constexpr int kQueued = standard_output::OutputWriter::kQueuedLines;
INSTANTIATE_TEST_SUITE_P(Said, FullOutput,
                         testing::Values(0, 1, kQueued - 1, kQueued, kQueued + 1, kQueued + 2,
                                         3 * kQueued));

// The rest of a line the output took only part of is written before any other line.
TEST_F(WriterOnAPipe, TheRestOfALineBegunComesBeforeTheNext) {
  static WriterOnAPipe* self = this;
  interposed::afterPartialOutputWrite = [] { self->fill(); };
  interposed::nextOutputWriteTakesAtMost = 3;
  bool started = writer.start();
  writer.say(kFnKeyDown);
  bool waits = cameTo(waitsWithALine);
  writer.say(kFnKeyUp);
  writer.say(kFnKeyDown);
  std::string begun(3, 0);
  bool readBegun = ::read(ends[0], begun.data(), 3) == 3;
  std::string expected = std::string("KEY_DOWN\n") + kFnKeyUp + kFnKeyDown;
  std::string rest = read(expected.size());
  restoreOutput();
  ASSERT_TRUE(started && readBegun);
  EXPECT_TRUE(waits) << "the writer never waited with the rest";
  EXPECT_EQ(begun, "FN_");
  EXPECT_EQ(rest, expected);
}

// At the end, what still waits is written where the output has room, and the writer waits for
// nothing: finish() returns (it would end the process if the writer did not stop).
TEST_F(WriterOnAPipe, FinishingWritesWhatWaitsOnlyWhereThereIsRoom) {
  bool started = writer.start();
  writer.say(kFnKeyDown);
  writer.say(kFnKeyUp);
  writer.finish();
  std::string got = read(22);

  fill();
  bool startedAgain = writer.start();
  writer.say(kFnKeyDown);
  bool waits = cameTo(waitsWithALine);
  writer.say(kFnKeyUp);
  auto start = std::chrono::steady_clock::now();
  writer.finish();
  auto finishing = std::chrono::steady_clock::now() - start;
  restoreOutput();
  ASSERT_TRUE(started && startedAgain);
  EXPECT_EQ(got, std::string(kFnKeyDown) + kFnKeyUp);
  EXPECT_TRUE(waits);
  EXPECT_LT(finishing, std::chrono::milliseconds(400));
}

// A failure that no later line can outlive stops the writer, and its stop can be seen; any other
// drops the line, and the writer goes on with the next.
struct Failure {
  int error;
  bool stops;
};

class FailedWrite : public WriterOnAPipe, public testing::WithParamInterface<Failure> {};

TEST_P(FailedWrite, StopsTheWriterOrDropsTheLine) {
  interposed::outputWritesFailWith = GetParam().error;
  bool started = writer.start();
  writer.say(kFnKeyDown);
  bool stopped = becomesReadable(writer.stoppedDescriptor(), 300);
  interposed::outputWritesFailWith = 0;
  writer.say(kFnKeyUp);
  std::string got = read(GetParam().stops ? 0 : 10);
  restoreOutput();
  ASSERT_TRUE(started);
  EXPECT_EQ(stopped, GetParam().stops);
  EXPECT_EQ(got, GetParam().stops ? "" : kFnKeyUp);
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedWrite,
                         testing::Values(Failure{EPIPE, true}, Failure{ECONNRESET, true},
                                         Failure{ENOTCONN, true}, Failure{EIO, true},
                                         Failure{EBADF, true}, Failure{ENOSPC, true},
                                         Failure{EDQUOT, true}, Failure{EFBIG, true},
                                         Failure{ENOMEM, false}, Failure{EINVAL, false}),
                         [](const testing::TestParamInfo<Failure>& info) {
                           return std::string(strerrorname_np(info.param.error));
                         });

// The reader's end closed with nothing said: the writer stops at once. One that stays does not.
TEST_F(WriterOnAPipe, AReaderThatGoesStopsTheWriterAndOneThatStaysDoesNot) {
  bool started = writer.start();
  bool stoppedWhileRead = becomesReadable(writer.stoppedDescriptor(), 200);
  close(ends[0]);
  ends[0] = -1;
  bool stoppedOnceGone = becomesReadable(writer.stoppedDescriptor(), 1000);
  restoreOutput();
  ASSERT_TRUE(started);
  EXPECT_FALSE(stoppedWhileRead);
  EXPECT_TRUE(stoppedOnceGone);
}

}  // namespace
