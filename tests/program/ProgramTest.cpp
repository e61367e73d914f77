#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Finished {
  std::string out;
  std::string err;
  int status;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t length;
  while ((length = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, length);
  return text;
}

// Starts the monitor with its standard output and error on pipes and standard input at end of
// file, and waits for it to end.
Finished runMonitor(std::vector<std::string> arguments) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  arguments.insert(arguments.begin(), FN_KEY_MONITOR_PATH);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child;
  EXPECT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Finished run;
  run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  close(out[0]);
  close(err[0]);
  waitpid(child, &run.status, 0);
  return run;
}

class WithoutInputSubsystem : public testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    struct stat info;
    if (stat("/dev/input", &info) == 0) GTEST_SKIP() << "this machine has /dev/input";
  }
};

TEST_P(WithoutInputSubsystem, SaysTheTapFailedAndExitsZero) {
  Finished run = runMonitor(GetParam());
  EXPECT_EQ(run.out, "ERROR_EVENT_TAP_FAILED\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, WithoutInputSubsystem,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--help", "-v", "anything"}),
                         [](const auto& info) { return info.param.empty() ? "None" : "Some"; });

}  // namespace
