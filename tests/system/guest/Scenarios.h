// What the VM's scenarios share: the scenario runner, the lines, the steps every group takes,
// and the groups themselves, each in a file of its own.
#pragma once

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MonitorProcess.h"
#include "VirtualDevices.h"

constexpr uid_t kNobody = 65534;
inline const std::string kDown = "FN_KEY_DOWN";
inline const std::string kUp = "FN_KEY_UP";
using Output = MonitorProcess::Options::Output;

// Runs `body` and prints its result line; a failed check fails the scenario alone.
void scenario(const char* name, const std::function<void()>& body);
int failedScenarios();

void expectExitZero(MonitorProcess& monitor, int timeoutMs = 5000);
MonitorProcess::Options withArguments(std::vector<std::string> arguments);
MonitorProcess::Options asUser(uid_t user);
// Runs a monitor that says `line` and nothing more, and ends with status 0.
void expectOnlyLine(const MonitorProcess::Options& options, const std::string& line);
void sleepMs(int ms);
void pressAndReleaseFn(MonitorProcess& monitor, UinputKeyboard& keyboard);
// A keyboard plugged in while the monitor runs is open a moment before the monitor has asked
// the kernel which keys are held, and that answer swallows what was typed in between: this
// waits until a change on it is reported, and takes what was said of it.
void waitUntilReported(MonitorProcess& monitor, UinputKeyboard& keyboard, const std::string& node);
void waitUntilReported(MonitorProcess& monitor, UinputKeyboard& keyboard);
void waitUntilNotReading(MonitorProcess& monitor, const std::string& node);

// Tells whether anyone opened a given node in /dev/input since it was made.
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, "/dev/input", IN_OPEN) < 0) fail("inotify");
  }
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool sawOpenOf(const std::string& node) {
    std::string name = node.substr(std::strlen("/dev/input/"));
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    bool seen = false;
    while ((length = read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t offset = 0; offset < length;) {
        const auto* change = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
        if (change->len != 0 && name == change->name) seen = true;
      }
    }
    return seen;
  }

 private:
  int fd_;
};

// Makes every event node there now readable by everyone, for a monitor run as an unprivileged
// user, and gives each its mode back at the end.
class EveryNodeReadable {
 public:
  EveryNodeReadable() {
    if (DIR* folder = opendir("/dev/input")) {
      while (const dirent* entry = readdir(folder)) {
        std::string path = std::string("/dev/input/") + entry->d_name;
        struct stat info;
        if (std::strncmp(entry->d_name, "event", 5) != 0 || stat(path.c_str(), &info) != 0)
          continue;
        modes_.emplace_back(path, info.st_mode & 07777);
        chmod(path.c_str(), 0644);
      }
      closedir(folder);
    }
  }
  ~EveryNodeReadable() {
    for (const auto& [path, mode] : modes_) chmod(path.c_str(), mode);
  }
  EveryNodeReadable(const EveryNodeReadable&) = delete;
  EveryNodeReadable& operator=(const EveryNodeReadable&) = delete;

 private:
  std::vector<std::pair<std::string, mode_t>> modes_;
};

// The groups of scenarios, in the order main() runs them.
void runWithoutInputSubsystem();
void runClientsWithoutInputSubsystem();
void runNotTrusted();
void runMonitoring();
void runDevices();
void runNodeKinds();
void runFaults();
void runBursts();
void runChangingSurroundings();
void runLoginSessions();
void runClients();
