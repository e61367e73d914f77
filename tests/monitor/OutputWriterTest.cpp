// The writer of standard output on its own, with a pipe for standard output: what reaches the
// reader while the output has room, when it has none, when it takes part of a line, and when
// the writer is told to finish.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    lines.push_back(newestOfAFullQueue
                        ? (pattern(kCapacity - 1) == kFnKeyUp ? kFnKeyDown : kFnKeyUp)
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

// A reader that stops with the pipe empty: the writer fills the pipe and then waits for room
// in poll, where finish() can still stop it, not in a write; and what the queue held meanwhile
// follows once the reader reads again, all of it.
TEST_F(WriterOnAPipe, AReaderThatStopsLeavesTheWriterWaitingForRoomNotInAWrite) {
  bool started = writer.start();
  std::string expected;
  for (int index = 0; index < 7000; ++index) {
    const char* line = index % 3 ? kFnKeyUp : kFnKeyDown;
    writer.say(line);
    expected += line;
  }
  bool waits = cameTo(waitsWithALine);
  std::string got = read(expected.size());
  restoreOutput();
  ASSERT_TRUE(started);
  EXPECT_TRUE(waits) << "the writer never waited for room in poll";
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
}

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

// Where a poll says there is room and the write is refused all the same (xnu's pipe whose
// buffer may not grow), the line is held and tried again after a pause, not dropped and not
// tried again and again at once; and so when the poll itself fails (xnu, short of memory for
// its kqueue), whether the writer asks for room or sleeps. Rows: which of the two fails for a
// tenth of a second, and whether the pipe has said it has room before (so that the next line is
// written without asking).
struct Refusal {
  const char* name;
  void (*begin)();
  void (*end)();
  bool roomSaid;
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }
void failPolls() { interposed::otherThreadPollsFailWith = EAGAIN; }
void succeedPolls() { interposed::otherThreadPollsFailWith = 0; }

class Refused : public WriterOnAPipe, public testing::WithParamInterface<Refusal> {};

TEST_P(Refused, TheLineIsHeldAndTriedAgainAfterAPause) {
  bool started = writer.start();
  std::string expected = GetParam().roomSaid ? kMonitoringStarted : "";
  if (GetParam().roomSaid) writer.say(kMonitoringStarted);
  bool slept = cameTo(sleeps);
  size_t writesBefore = interposed::otherThreadOutputWrites.load();
  size_t pollsBefore = interposed::otherThreadPolls.load();
  GetParam().begin();
  writer.say(kFnKeyDown);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t tries = interposed::otherThreadOutputWrites.load() - writesBefore +
                 interposed::otherThreadPolls.load() - pollsBefore;
  GetParam().end();
  writer.say(kFnKeyUp);
  expected += std::string(kFnKeyDown) + kFnKeyUp;
  std::string got = read(expected.size());
  restoreOutput();
  ASSERT_TRUE(started && slept);
  EXPECT_EQ(got, expected);
  // A pause of a few milliseconds between tries: a writer that spins tries thousands of times.
  EXPECT_LE(tries, 100u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, Refused,
                         testing::Values(Refusal{"WriteAfterRoomWasSaid",
                                                 [] {
                                                   interposed::pollSaysOutputHasRoom = true;
                                                   interposed::outputWritesFailWith = EAGAIN;
                                                 },
                                                 [] {
                                                   interposed::outputWritesFailWith = 0;
                                                   interposed::pollSaysOutputHasRoom = false;
                                                 },
                                                 true},
                                         Refusal{"PollForRoom", failPolls, succeedPolls, false},
                                         Refusal{"PollWhileAsleep", failPolls, succeedPolls, true}),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return info.param.name;
                         });

// Lines said just as the writer falls asleep, thousands of times: each is written at once,
// none waits for the next line's wake. Each comes right after the writer's last write, when
// it is on its way to sleep, with a little more delay each time.
TEST_F(WriterOnAPipe, ALineSaidAsTheWriterFallsAsleepIsWrittenAtOnce) {
  constexpr int kLines = 5000;
  bool started = writer.start();
  std::string expected;
  int stuckAt = -1;
  for (int index = 0; index < kLines && stuckAt < 0; ++index) {
    size_t written = interposed::otherThreadOutputWrites.load();
    const char* line = index % 2 ? kFnKeyUp : kFnKeyDown;
    writer.say(line);
    expected += line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (interposed::otherThreadOutputWrites.load() == written) {
      if (std::chrono::steady_clock::now() > deadline) stuckAt = index;
      if (stuckAt >= 0) break;
    }
    for (volatile int spin = 0; spin < index % 64; ++spin) {
    }
  }
  std::string got = read(expected.size());
  restoreOutput();
  ASSERT_TRUE(started);
  EXPECT_EQ(stuckAt, -1) << "a line waited for the next";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// Standard output is a socket, whose reader's end the writer watches.
class WriterOnASocket : public WriterOnAPipe {
 public:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
  }
};

// A wake that comes late, after the writer woke for another reason (here its reader wrote to
// it) and wrote the line, is taken: the writer then sleeps with nothing to do, and does not
// poll again and again.
TEST_F(WriterOnASocket, ALateWakeIsTakenAndTheWriterSleeps) {
  bool started = writer.start();
  bool slept = cameTo(sleeps);
  interposed::wakesWaitMicroseconds = 50000;
  std::thread reader([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::write(ends[0], "x", 1) != 1) std::abort();
  });
  writer.say(kFnKeyDown);
  reader.join();
  interposed::wakesWaitMicroseconds = 0;
  std::string got = read(12);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t pollsBefore = interposed::otherThreadPolls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t idlePolls = interposed::otherThreadPolls.load() - pollsBefore;
  restoreOutput();
  ASSERT_TRUE(started && slept);
  EXPECT_EQ(got, kFnKeyDown);
  EXPECT_EQ(idlePolls, 0u);
}

// The reader's end, as Linux reports it and as xnu does: a pipe's reader that closes it and a
// socket's peer that closes stop the writer at once; a socket's peer that shuts down only its
// writing side (the end of its input, when the socket is also the helper's standard input)
// still reads, and gets the lines said after.
void closeReader(int reader) { close(reader); }

struct ReaderEnd {
  std::string name;
  bool socket;
  void (*leave)(int reader);
  bool stops;
  bool asXnu;
};

void PrintTo(const ReaderEnd& row, std::ostream* out) { *out << row.name; }

class ReaderLeaves : public WriterOnAPipe, public testing::WithParamInterface<ReaderEnd> {
 public:
  void SetUp() override {
    if (!GetParam().socket) return WriterOnAPipe::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
  }
};

TEST_P(ReaderLeaves, TheWriterStopsOnlyWhereTheOutputHasEnded) {
  const ReaderEnd& row = GetParam();
  interposed::pollAnswersAsXnu = row.asXnu;
  bool started = writer.start();
  bool slept = cameTo(sleeps);
  row.leave(ends[0]);
  if (row.leave == closeReader) ends[0] = -1;
  bool stopped = becomesReadable(writer.stoppedDescriptor(), 1000);
  std::string got;
  if (!row.stops) {
    writer.say(kFnKeyDown);
    got = read(12);
  }
  restoreOutput();
  ASSERT_TRUE(started && slept);
  EXPECT_EQ(stopped, row.stops);
  EXPECT_EQ(got, row.stops ? "" : kFnKeyDown);
}

std::vector<ReaderEnd> readerEnds() {
  std::vector<ReaderEnd> rows;
  for (bool asXnu : {false, true}) {
    auto named = [asXnu](const char* name) {
      return std::string(name) + (asXnu ? "AsXnuSaysIt" : "AsLinuxSaysIt");
    };
    rows.push_back({named("PipeReaderCloses"), false, closeReader, true, asXnu});
    rows.push_back({named("SocketPeerCloses"), true, closeReader, true, asXnu});
    rows.push_back({named("SocketPeerShutsDownItsWritingSide"), true,
                    [](int reader) { shutdown(reader, SHUT_WR); }, false, asXnu});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Ends, ReaderLeaves, testing::ValuesIn(readerEnds()),
                         [](const testing::TestParamInfo<ReaderEnd>& info) {
                           return info.param.name;
                         });

// finish() ends the process, status 0, where it cannot have the writer stop: a writer in a
// write the system let wait (poll said there was room in a full pipe), or a poll of the
// writer's stop that failed.
struct Unfinishable {
  const char* name;
  void (*make)(int output[2]);
  int finishPollsFailWith;
};

void PrintTo(const Unfinishable& row, std::ostream* out) { *out << row.name; }

class FinishDeathTest : public testing::TestWithParam<Unfinishable> {};

TEST_P(FinishDeathTest, EndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        alarm(5);
        int output[2];
        if (pipe(output) != 0) std::abort();
        dup2(output[1], STDOUT_FILENO);
        standard_output::OutputWriter writer;
        if (!writer.start()) std::abort();
        GetParam().make(output);
        writer.say(kFnKeyDown);
        while (!interposed::outputWriteUnderWay() && !interposed::writerAsleep()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        interposed::mainThreadPollsFailWith = GetParam().finishPollsFailWith;
        writer.finish();
        std::fputs("finish() returned", stderr);
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Writers, FinishDeathTest,
                         testing::Values(Unfinishable{"WriteThatWaits",
                                                      [](int output[2]) {
                                                        fcntl(output[1], F_SETFL, O_NONBLOCK);
                                                        fillPipe(output[1]);
                                                        fcntl(output[1], F_SETFL, 0);
                                                        interposed::pollSaysOutputHasRoom = true;
                                                      },
                                                      0},
                                         Unfinishable{"PollThatFails", [](int[2]) {}, EAGAIN}),
                         [](const testing::TestParamInfo<Unfinishable>& info) {
                           return info.param.name;
                         });

}  // namespace
