#include "Scenarios.h"

#include <linux/input.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

int failures = 0;

}  // namespace

void scenario(const char* name, const std::function<void()>& body) {
  try {
    body();
    std::printf("VM-RESULT %s PASS\n", name);
  } catch (const CheckFailed& failure) {
    ++failures;
    std::printf("VM-RESULT %s FAIL: %s\n", name, failure.what.c_str());
  }
  std::fflush(stdout);
}

void expectExitZero(MonitorProcess& monitor, int timeoutMs) {
  int status = monitor.waitForExit(timeoutMs);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("wait status " + std::to_string(status));
  }
}

MonitorProcess::Options withArguments(std::vector<std::string> arguments) {
  MonitorProcess::Options options;
  options.arguments = std::move(arguments);
  return options;
}

MonitorProcess::Options asUser(uid_t user) {
  MonitorProcess::Options options;
  options.user = user;
  return options;
}

void expectOnlyLine(const MonitorProcess::Options& options, const std::string& line) {
  auto start = std::chrono::steady_clock::now();
  MonitorProcess monitor(options);
  monitor.expectLine(line);
  monitor.expectEnd();
  expectExitZero(monitor);
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) fail("slow to give up");
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void pressAndReleaseFn(MonitorProcess& monitor, UinputKeyboard& keyboard) {
  keyboard.key(KEY_FN, 1);
  monitor.expectLine(kDown);
  keyboard.key(KEY_FN, 0);
  monitor.expectLine(kUp);
}

void waitUntilReported(MonitorProcess& monitor, UinputKeyboard& keyboard, const std::string& node) {
  monitor.waitUntilReading(node);
  for (int attempt = 0; attempt < 20; ++attempt) {
    keyboard.key(KEY_RIGHTSHIFT, 1);
    keyboard.key(KEY_RIGHTSHIFT, 0);
    if (!monitor.readUntilQuiet(300).empty()) return;
  }
  fail("the monitor never reported " + node);
}

void waitUntilReported(MonitorProcess& monitor, UinputKeyboard& keyboard) {
  waitUntilReported(monitor, keyboard, keyboard.node());
}

void waitUntilNotReading(MonitorProcess& monitor, const std::string& node) {
  for (int attempt = 0; attempt < 200 && hasOpen(monitor.pid(), node); ++attempt) sleepMs(10);
  if (hasOpen(monitor.pid(), node)) fail("still reading " + node);
}

int failedScenarios() { return failures; }
