// A folder of the test's own in place of /dev/input, with nodes laid out by the test, and the
// means to look at it as an unprivileged user would and to count the descriptors open on it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "linux_platform/CoreGraphics.h"

namespace linux_platform {

class InputFolder : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/input-folder-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
    chmod(folder.c_str(), 0755);  // also listable by the unprivileged user below
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + folder).c_str()), 0); }

  void addNode(const std::string& name, mode_t mode) {
    std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(path.c_str(), mode);
  }

  std::string folder;
};

// Root opens anything, so refusals are tested as an unprivileged user: in a child process when
// the tests run as root.
inline bool asUnprivilegedUser(const std::function<bool()>& check) {
  if (geteuid() != 0) return check();
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(check() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// How many of this process's descriptors are open on `path` (or on what was there).
inline int descriptorsOn(const std::string& path) {
  int count = 0;
  DIR* open = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(open)) {
    char target[512];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)).rfind(path, 0) == 0) ++count;
  }
  closedir(open);
  return count;
}

// The callback of a tap that is never run.
inline CGEventRef passOn(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }

}  // namespace linux_platform
