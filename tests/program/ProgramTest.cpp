// The built monitor as its parent meets it, on a machine without an input subsystem or with an
// empty input folder: started with its output on a pipe (or a socket that keeps each write
// apart), and waited for or signalled.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Finished {
  // Each read of the output: on a pipe whatever had arrived, on a packet socket one write.
  std::vector<std::string> reads;
  std::string err;
  int status;
};

std::vector<std::string> readAll(int fd) {
  std::vector<std::string> reads;
  char buffer[256];
  ssize_t length;
  while ((length = read(fd, buffer, sizeof buffer)) > 0) reads.emplace_back(buffer, length);
  return reads;
}

std::string joined(const std::vector<std::string>& reads) {
  std::string all;
  for (const std::string& read : reads) all += read;
  return all;
}

// Pipe and Stream are what parents give (Node's child processes get a stream socket); Packets
// keeps each write apart.
enum class Output { Pipe, Packets, Stream };

// Where this machine has an input subsystem, the monitor runs in a mount namespace of its own
// with an empty /dev, which only root can make.
bool needsPrivateDev() {
  struct stat info;
  return stat("/dev/input", &info) == 0;
}

// What the monitor finds where its keyboards would be.
enum class Input { None, EmptyFolder };

// The user the unprivileged runs are made as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Whom the monitor runs as, and the mode of its empty input folder (owned by root).
struct Runner {
  bool unprivileged = false;
  mode_t folderMode = 0755;
  uid_t user = kNobody;
};

struct Child {
  pid_t pid;
  // The read ends of its standard output and standard error.
  int out;
  int err;
};

// The built helper where any user can run it: a build folder may lie where only root can reach
// (a clone in root's home), so the unprivileged runs exec a copy in a folder of their own.
const std::string& helperAnyUserCanRun() {
  static const std::string path = [] {
    char folder[] = "/tmp/fn-key-monitor-test-XXXXXX";
    std::string copy;
    if (mkdtemp(folder) != nullptr && chmod(folder, 0755) == 0) {
      copy = std::string(folder) + "/fn-key-monitor";
      std::string command =
          "cp '" FN_KEY_MONITOR_PATH "' '" + copy + "' && chmod 0755 '" + copy + "'";
      if (std::system(command.c_str()) != 0) copy.clear();
    }
    static std::string made = folder;
    std::atexit([] { std::system(("rm -rf '" + made + "'").c_str()); });
    return copy;
  }();
  return path;
}

// Starts the monitor with standard input at end of file, and with `blocked` (if given) as its
// signal mask, as a parent's thread would pass it on through fork and exec. Where the machine
// has an input subsystem, or an empty input folder is asked for, it runs with a /dev of its own.
// An unprivileged runner drops to nobody once that is made. `inChild`, if given, runs in the
// child just before the exec, with standard output in place.
Child startMonitor(std::vector<std::string> arguments, Output output, Input input,
                   const sigset_t* blocked = nullptr, Runner runner = {},
                   void (*inChild)() = nullptr) {
  int out[2], err[2];
  if (output == Output::Pipe) {
    EXPECT_EQ(pipe(out), 0);
  } else {
    EXPECT_EQ(socketpair(AF_UNIX, output == Output::Packets ? SOCK_SEQPACKET : SOCK_STREAM, 0, out),
              0);
  }
  EXPECT_EQ(pipe(err), 0);
  arguments.insert(arguments.begin(),
                   runner.unprivileged ? helperAnyUserCanRun() : std::string(FN_KEY_MONITOR_PATH));
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  bool privateDev = needsPrivateDev() || input == Input::EmptyFolder;
  pid_t child = fork();
  if (child == 0) {
    // Opened before /dev is replaced, which has no /dev/null.
    int in = open("/dev/null", O_RDONLY);
    if (privateDev && (unshare(CLONE_NEWNS) != 0 ||
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)) {
      _exit(126);
    }
    if (input == Input::EmptyFolder &&
        (mkdir("/dev/input", 0700) != 0 || chmod("/dev/input", runner.folderMode) != 0)) {
      _exit(126);
    }
    if (runner.unprivileged &&
        (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(runner.user) != 0)) {
      _exit(126);
    }
    if (blocked != nullptr && sigprocmask(SIG_BLOCK, blocked, nullptr) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {in, out[0], out[1], err[0], err[1]}) close(fd);
    if (inChild != nullptr) inChild();
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {child, out[0], err[0]};
}

// Starts the monitor, waits for it to end and gives what it wrote.
Finished runMonitor(std::vector<std::string> arguments, Output output) {
  Child child = startMonitor(std::move(arguments), output, Input::None);
  Finished run;
  run.reads = readAll(child.out);
  run.err = joined(readAll(child.err));
  close(child.out);
  close(child.err);
  waitpid(child.pid, &run.status, 0);
  return run;
}

class WithoutInputSubsystem : public testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    if (needsPrivateDev() && geteuid() != 0) {
      GTEST_SKIP() << "this machine has /dev/input, and only root can hide it";
    }
  }
};

TEST_P(WithoutInputSubsystem, SaysTheTapFailedAndExitsZero) {
  Finished run = runMonitor(GetParam(), Output::Pipe);
  EXPECT_EQ(joined(run.reads), "ERROR_EVENT_TAP_FAILED\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

TEST_P(WithoutInputSubsystem, WritesItsLineInOneWrite) {
  Finished run = runMonitor(GetParam(), Output::Packets);
  EXPECT_EQ(run.reads, std::vector<std::string>{"ERROR_EVENT_TAP_FAILED\n"});
}

INSTANTIATE_TEST_SUITE_P(Arguments, WithoutInputSubsystem,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--help", "-v", "anything"}),
                         [](const auto& info) { return info.param.empty() ? "None" : "Some"; });

// The helper as an unprivileged user meets it, with an empty input folder of one mode or another.
struct FolderForAUser {
  const char* name;
  mode_t mode;
  // All it says, and whether it then ends by itself (else it is monitoring, and is ended).
  std::string said;
  bool endsByItself;
};

void PrintTo(const FolderForAUser& row, std::ostream* out) { *out << row.name; }

class AsAnUnprivilegedUser : public testing::TestWithParam<FolderForAUser> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the helper an input folder of its own";
  }
};

TEST_P(AsAnUnprivilegedUser, TheInputFolderDecidesWhatTheHelperSays) {
  const FolderForAUser& row = GetParam();
  Child child = startMonitor({}, Output::Pipe, Input::EmptyFolder, nullptr, {true, row.mode});
  pollfd first{child.out, POLLIN, 0};
  bool ended = false;
  std::string said;
  // A helper that says nothing, or stays, is ended after a while; one that ends reads as EOF.
  while (poll(&first, 1, 5000) == 1) {
    char buffer[256];
    ssize_t length = read(child.out, buffer, sizeof buffer);
    if (length <= 0) {
      ended = true;
      break;
    }
    said.append(buffer, static_cast<size_t>(length));
    if (!row.endsByItself && said == row.said) break;
  }
  if (!ended) kill(child.pid, SIGTERM);
  std::string err = joined(readAll(child.err));
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.out);
  close(child.err);
  EXPECT_EQ(said, row.said);
  EXPECT_EQ(err, "");
  if (row.endsByItself) {
    EXPECT_TRUE(ended) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, AsAnUnprivilegedUser,
    testing::Values(
        // Root's folder the user may not list: no keyboard can be known to be readable.
        FolderForAUser{"UnlistableRootOnly0700", 0700, "ERROR_NO_ACCESSIBILITY_PERMISSION\n", true},
        // Listable and empty: no keyboard refuses the user.
        FolderForAUser{"ListableEmpty0755", 0755, "MONITORING_STARTED\n", false}),
    [](const testing::TestParamInfo<FolderForAUser>& info) { return info.param.name; });

// A parent that starts the helper from a thread blocking SIGTERM, SIGINT and SIGHUP passes
// that mask on; each signal must still end the helper as it would any program.
TEST(BlockedSignals, StillEndTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the helper an input folder of its own";
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signal);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Child child = startMonitor({}, Output::Pipe, Input::EmptyFolder, &blocked);
    char first[64] = {};
    ASSERT_GT(read(child.out, first, sizeof first - 1), 0);
    EXPECT_STREQ(first, "MONITORING_STARTED\n");
    kill(child.pid, signal);
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 1000 && ended == 0; ++wait) {
      ended = waitpid(child.pid, &status, WNOHANG);
      if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      ADD_FAILURE() << strsignal(signal) << " left the helper running";
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
          << strsignal(signal) << ": wait status " << status;
    }
    close(child.out);
    close(child.err);
  }
}

// Waits a while at most for the child to end, and gives its wait status; -1 if it is still
// running then, when it is killed.
int statusWithin(pid_t pid, int milliseconds) {
  int status = 0;
  for (int waited = 0; waited <= milliseconds; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string firstLine(int fd) {
  std::string line;
  char byte;
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, 5000) == 1 && read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
  return line;
}

// A parent may leave SIGPIPE at its default, and its reader may be gone before the error line
// is written: the helper ends with status 0, not by the signal.
TEST_P(WithoutInputSubsystem, AnErrorLineForAReaderThatHasGoneEndsTheHelperWithStatusZero) {
  Child child = startMonitor(GetParam(), Output::Pipe, Input::None, nullptr, {}, [] {
    int readerGone[2];
    if (pipe(readerGone) != 0) _exit(126);
    close(readerGone[0]);
    dup2(readerGone[1], STDOUT_FILENO);
    close(readerGone[1]);
    signal(SIGPIPE, SIG_DFL);
  });
  close(child.out);
  int status = statusWithin(child.pid, 2000);
  close(child.err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// What the parent does with its end of the helper's output once monitoring has begun.
struct ReaderCase {
  const char* name;
  Output output;
  // Lines the helper is to have written that the reader leaves unread (a socket's reader that
  // closes with data unread makes the next write fail with ECONNRESET, not EPIPE).
  bool leavesUnread;
};

void PrintTo(const ReaderCase& row, std::ostream* out) { *out << row.name; }

class ReaderGoes : public testing::TestWithParam<ReaderCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the helper an input folder of its own";
  }
};

// A parent that dies, or closes its end, with nothing typed: the helper ends at once, status 0,
// and says nothing on standard error. One that stays reading keeps it.
TEST_P(ReaderGoes, TheHelperEndsWithinASecondWithStatusZero) {
  const ReaderCase& row = GetParam();
  Child child = startMonitor({}, row.output, Input::EmptyFolder);
  ASSERT_EQ(firstLine(child.out), "MONITORING_STARTED");
  EXPECT_EQ(statusWithin(child.pid, 300), -1) << "ended while its reader was there";
  child = startMonitor({}, row.output, Input::EmptyFolder);
  if (!row.leavesUnread)
    ASSERT_EQ(firstLine(child.out), "MONITORING_STARTED");
  else
    usleep(100000);
  close(child.out);
  int status = statusWithin(child.pid, 1000);
  std::string err = joined(readAll(child.err));
  close(child.err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderGoes,
                         testing::Values(ReaderCase{"Pipe", Output::Pipe, false},
                                         ReaderCase{"Socket", Output::Stream, false},
                                         ReaderCase{"SocketWithALineUnread", Output::Stream, true}),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           return info.param.name;
                         });

// A terminal is readable whenever its user types: that is no reader going.
TEST(Terminal, TypingDoesNotEndTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the helper an input folder of its own";
  static int terminal = -1;
  int other = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(grantpt(other), 0);
  ASSERT_EQ(unlockpt(other), 0);
  terminal = open(ptsname(other), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  Child child = startMonitor({}, Output::Pipe, Input::EmptyFolder, nullptr, {},
                             [] { dup2(terminal, STDOUT_FILENO); });
  close(terminal);
  close(child.out);
  std::string said;
  char buffer[64];
  pollfd ready{other, POLLIN, 0};
  while (said.find('\n') == std::string::npos && poll(&ready, 1, 5000) == 1) {
    ssize_t length = read(other, buffer, sizeof buffer);
    if (length <= 0) break;
    said.append(buffer, static_cast<size_t>(length));
  }
  EXPECT_EQ(said, "MONITORING_STARTED\r\n");
  ASSERT_EQ(write(other, "typed\n", 6), 6);
  EXPECT_EQ(statusWithin(child.pid, 500), -1) << "typing ended the helper";
  close(other);
  close(child.err);
}

// A file at its size limit refuses the first line with EFBIG, and SIGXFSZ is not left to kill
// the helper: with nothing that could ever be read, it ends with status 0. Whichever thread
// writes the line: the writer's, once monitoring, or the main one, for an error.
class FileAtItsSizeLimit : public testing::TestWithParam<FolderForAUser> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the helper an input folder of its own";
  }
};

TEST_P(FileAtItsSizeLimit, EndsTheHelperWithStatusZero) {
  static FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Child child =
      startMonitor({}, Output::Pipe, Input::EmptyFolder, nullptr, {true, GetParam().mode}, [] {
        rlimit none{0, 0};
        dup2(fileno(file), STDOUT_FILENO);
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(126);
      });
  close(child.out);
  int status = statusWithin(child.pid, 2000);
  std::string err = joined(readAll(child.err));
  close(child.err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Lines, FileAtItsSizeLimit,
                         testing::Values(FolderForAUser{"MonitoringStarted", 0755, "", false},
                                         FolderForAUser{"ErrorLine", 0700, "", true}),
                         [](const testing::TestParamInfo<FolderForAUser>& info) {
                           return info.param.name;
                         });

// A user at the limit of their processes and threads can start no writer for the lines: the
// helper says the tap failed rather than monitor with nobody to tell. The user is one of its
// own, whose one process is the helper, so that the limit allows the helper but no thread.
TEST(NoThreadToSpare, SaysTheTapFailedAndExitsZero) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the helper an input folder of its own";
  constexpr uid_t kUserOfItsOwn = 65533;
  Child child =
      startMonitor({}, Output::Pipe, Input::EmptyFolder, nullptr, {true, 0755, kUserOfItsOwn}, [] {
        rlimit one{1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(126);
        // The leak checker of a sanitized build needs a thread too.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      });
  std::string said = joined(readAll(child.out));
  int status = statusWithin(child.pid, 2000);
  close(child.out);
  close(child.err);
  EXPECT_EQ(said, "ERROR_EVENT_TAP_FAILED\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
