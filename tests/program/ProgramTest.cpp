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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

enum class Output { Pipe, Packets };

// Where this machine has an input subsystem, the monitor runs in a mount namespace of its own
// with an empty /dev, which only root can make.
bool needsPrivateDev() {
  struct stat info;
  return stat("/dev/input", &info) == 0;
}

// What the monitor finds where its keyboards would be.
enum class Input { None, EmptyFolder };

// Whom the monitor runs as, and the mode of its empty input folder (owned by root).
struct Runner {
  bool unprivileged = false;
  mode_t folderMode = 0755;
};

// The user the unprivileged runs are made as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Child {
  pid_t pid;
  // The read ends of its standard output and standard error.
  int out;
  int err;
};

// Starts the monitor with standard input at end of file, and with `blocked` (if given) as its
// signal mask, as a parent's thread would pass it on through fork and exec. Where the machine
// has an input subsystem, or an empty input folder is asked for, it runs with a /dev of its own.
// An unprivileged runner drops to nobody once that is made.
Child startMonitor(std::vector<std::string> arguments, Output output, Input input,
                   const sigset_t* blocked = nullptr, Runner runner = {}) {
  int out[2], err[2];
  if (output == Output::Pipe) {
    EXPECT_EQ(pipe(out), 0);
  } else {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out), 0);
  }
  EXPECT_EQ(pipe(err), 0);
  arguments.insert(arguments.begin(), FN_KEY_MONITOR_PATH);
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
        (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    if (blocked != nullptr && sigprocmask(SIG_BLOCK, blocked, nullptr) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {in, out[0], out[1], err[0], err[1]}) close(fd);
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
        FolderForAUser{"UnlistableRootOnly0700", 0700, "ERROR_NO_ACCESSIBILITY_PERMISSION\n",
                       true},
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

}  // namespace
