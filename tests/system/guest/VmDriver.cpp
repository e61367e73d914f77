// Runs inside the test VM as root. Each scenario prints one line on the console,
// "VM-RESULT <name> PASS" or "VM-RESULT <name> FAIL: <what was seen>", which the host reads.
//
//   vm-driver no-input   before the evdev module is loaded, with /dev/input removed
//   vm-driver            with evdev, uinput, uhid and hid-apple loaded
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoginPlaces.h"
#include "MonitorProcess.h"
#include "VirtualDevices.h"

namespace {

constexpr uid_t kNobody = 65534;
const std::string kDown = "FN_KEY_DOWN";
const std::string kUp = "FN_KEY_UP";

int failures = 0;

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

void expectExitZero(MonitorProcess& monitor, int timeoutMs = 5000) {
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

// A keyboard plugged in while the monitor runs is open a moment before the monitor has asked
// the kernel which keys are held, and that answer swallows what was typed in between: this
// waits until a change on it is reported, and takes what was said of it.
void waitUntilReported(MonitorProcess& monitor, UinputKeyboard& keyboard,
                       const std::string& node) {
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

// The clients, run on the host's interpreters in a chroot of the host's root, with
// their helper and their own copies in its /tmp. Each prints what its app would be told.
struct Client {
  const char* name;
  // The program and its arguments, before the helper's path.
  std::vector<std::string> command;
};

const Client kClients[] = {
    {"python-client",
     {"/usr/bin/env", "PYTHONPATH=/tmp/clients/python", "/usr/bin/python3", "-m", "fn_key_monitor"}},
    {"node-client", {"/usr/bin/node", "/tmp/clients/node/fn-key-monitor.js"}},
};
// Seen from outside the chroot, its files are under /host.
const std::string kClientsHelper = "/host/tmp/fn-key-monitor";
// Interpreters start slowly under emulation.
constexpr int kClientStartMs = 60000;

MonitorProcess::Options clientOptions(const Client& client, uid_t user = 0,
                                      const std::string& helper = "/tmp/fn-key-monitor") {
  MonitorProcess::Options options;
  options.root = "/host";
  options.program = client.command.front();
  options.arguments.assign(client.command.begin() + 1, client.command.end());
  options.arguments.push_back(helper);
  options.user = user;
  return options;
}

void expectClientEnds(MonitorProcess& client) {
  client.expectEnd(10000);
  int status = client.waitForExit(10000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("client wait status " + std::to_string(status));
}

void expectGone(pid_t pid) {
  for (int attempt = 0; attempt < 200 && kill(pid, 0) == 0; ++attempt) sleepMs(10);
  if (kill(pid, 0) == 0) fail("the helper outlived its client");
}

void runClientsWithoutInputSubsystem() {
  for (const Client& client : kClients) {
    scenario((std::string(client.name) + "-tap-failed").c_str(), [&] {
      MonitorProcess process(clientOptions(client));
      process.expectLine("tap-failed", kClientStartMs);
      expectClientEnds(process);
    });
  }
}

void runClients() {
  // Helpers that cannot be started, as the clients see them from inside the chroot.
  const std::string notExecutable = "/tmp/fn-key-monitor-not-executable";
  if (std::system(("cp /host/tmp/fn-key-monitor /host" + notExecutable + " && chmod 0644 /host" +
                   notExecutable)
                      .c_str()) != 0) {
    fail("could not copy the helper");
  }
  for (const Client& client : kClients) {
    std::string name = client.name;
    for (const auto& [what, helper] : {std::pair<std::string, std::string>{"missing", "/tmp/none"},
                                       {"not-executable", notExecutable}}) {
      scenario((name + "-helper-" + what).c_str(), [&] {
        MonitorProcess process(clientOptions(client, 0, helper));
        std::string line = process.nextLine(kClientStartMs);
        if (line.rfind("not-started ", 0) != 0) fail("said \"" + line + "\"");
        process.expectEnd(10000);
        int status = process.waitForExit(10000);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
          fail("client wait status " + std::to_string(status));
        }
      });
    }
    scenario((name + "-edges-and-stop").c_str(), [&] {
      UinputKeyboard keyboard("client keyboard");
      MonitorProcess process(clientOptions(client));
      process.expectLine("started", kClientStartMs);
      pid_t helper = waitForProgramReading(kClientsHelper, "/host" + keyboard.node());
      keyboard.key(KEY_FN, 1);
      process.expectLine("pressed");
      keyboard.key(KEY_LEFTSHIFT, 1);  // the level repeats: no edge
      keyboard.key(KEY_LEFTSHIFT, 0);
      keyboard.key(KEY_FN, 0);
      process.expectLine("released");
      keyboard.key(KEY_FN, 1);
      process.expectLine("pressed");
      process.sendSignal(SIGTERM);  // the app quits while Fn is held
      process.expectLine("released");
      process.expectLine("ended signal 15");
      expectClientEnds(process);
      expectGone(helper);
    });
    scenario((name + "-helper-ends").c_str(), [&] {
      UinputKeyboard keyboard("client keyboard");
      MonitorProcess process(clientOptions(client));
      process.expectLine("started", kClientStartMs);
      kill(waitForProgramReading(kClientsHelper, "/host" + keyboard.node()), SIGKILL);
      process.expectLine("ended signal 9");
      expectClientEnds(process);
    });
    scenario((name + "-no-permission").c_str(), [&] {
      UinputKeyboard keyboard("client keyboard");
      chmod(keyboard.node().c_str(), 0600);
      MonitorProcess process(clientOptions(client, kNobody));
      process.expectLine("no-permission", kClientStartMs);
      expectClientEnds(process);
    });
  }
}

void runWithoutInputSubsystem() {
  scenario("no-input-subsystem", [] { expectOnlyLine({}, "ERROR_EVENT_TAP_FAILED"); });
  scenario("no-input-subsystem-with-arguments", [] {
    expectOnlyLine(withArguments({"-x", "--y", "z"}), "ERROR_EVENT_TAP_FAILED");
  });
  runClientsWithoutInputSubsystem();
}

// /dev/input with another mode for the length of a scope.
class InputFolderMode {
 public:
  explicit InputFolderMode(mode_t mode) {
    if (chmod("/dev/input", mode) != 0) fail("chmod /dev/input");
  }
  ~InputFolderMode() { chmod("/dev/input", 0755); }
  InputFolderMode(const InputFolderMode&) = delete;
  InputFolderMode& operator=(const InputFolderMode&) = delete;
};

void runNotTrusted() {
  scenario("not-trusted", [] {
    UinputKeyboard keyboard("not trusted keyboard");
    chmod(keyboard.node().c_str(), 0600);
    expectOnlyLine(asUser(kNobody), "ERROR_NO_ACCESSIBILITY_PERMISSION");
  });

  // An input folder the user may not search hides whether its nodes are keyboards: each of
  // them is as refused as a keyboard the user may not read.
  struct FolderMode {
    const char* name;
    mode_t mode;
  };
  const FolderMode folderModes[] = {
      {"input-folder-listable-but-not-searchable", 0744},
  };
  for (const FolderMode& folder : folderModes) {
    scenario(folder.name, [&] {
      UinputKeyboard keyboard("keyboard in a closed folder");
      chmod(keyboard.node().c_str(), 0600);
      InputFolderMode closed(folder.mode);
      expectOnlyLine(asUser(kNobody), "ERROR_NO_ACCESSIBILITY_PERMISSION");
    });
  }
}

void runMonitoring() {
  scenario("fn-press-and-release", [] {
    UinputKeyboard keyboard("fn keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    pressAndReleaseFn(monitor, keyboard);
    monitor.expectNothing();
  });

  scenario("other-modifiers-repeat-the-level", [] {
    UinputKeyboard keyboard("shift keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    struct Step {
      unsigned code;
      int value;
      const std::string& line;
    };
    const Step steps[] = {{KEY_LEFTSHIFT, 1, kUp},   {KEY_LEFTSHIFT, 0, kUp},   {KEY_FN, 1, kDown},
                          {KEY_LEFTSHIFT, 1, kDown}, {KEY_LEFTSHIFT, 0, kDown}, {KEY_FN, 0, kUp}};
    for (const Step& step : steps) {
      keyboard.key(step.code, step.value);
      monitor.expectLine(step.line);
    }
    monitor.expectNothing();
  });

  // Only a change that can be Fn's changes the level; every other modifier says it again.
  struct KeyStep {
    unsigned code;
    int value;
    const std::string& line;
  };
  const std::pair<const char*, std::vector<KeyStep>> levelScenarios[] = {
      {"fn-held-while-shift-and-control-come-and-go",
       {{KEY_FN, 1, kDown},
        {KEY_LEFTSHIFT, 1, kDown},
        {KEY_RIGHTCTRL, 1, kDown},
        {KEY_LEFTSHIFT, 0, kDown},
        {KEY_RIGHTCTRL, 0, kDown},
        {KEY_LEFTMETA, 1, kDown},
        {KEY_LEFTMETA, 0, kDown},
        {KEY_FN, 0, kUp}}},
      {"shift-alone-after-fn-was-released",
       {{KEY_FN, 1, kDown}, {KEY_FN, 0, kUp}, {KEY_LEFTSHIFT, 1, kUp}, {KEY_LEFTSHIFT, 0, kUp}}},
  };
  for (const auto& [name, steps] : levelScenarios) {
    scenario(name, [&steps = steps] {
      UinputKeyboard keyboard("level keyboard");
      MonitorProcess monitor;
      monitor.expectStartedAndReading(keyboard.node());
      for (const KeyStep& step : steps) {
        keyboard.key(step.code, step.value);
        monitor.expectLine(step.line);
      }
      monitor.expectNothing();
    });
  }

  scenario("letters-and-autorepeat-say-nothing", [] {
    UinputKeyboard keyboard("letter keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    keyboard.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    for (int repeat = 0; repeat < 5; ++repeat) keyboard.key(KEY_FN, 2);
    keyboard.key(KEY_A, 1);
    keyboard.key(KEY_A, 2);
    keyboard.key(KEY_A, 0);
    keyboard.key(KEY_FN, 0);
    monitor.expectLine(kUp);  // anything said for the keys above would come first
    monitor.expectNothing();
  });

  scenario("arguments-and-closed-input-change-nothing", [] {
    UinputKeyboard keyboard("argument keyboard");
    MonitorProcess monitor(withArguments({"--verbose", "extra"}));
    monitor.expectStartedAndReading(keyboard.node());
    sleepMs(200);
    pressAndReleaseFn(monitor, keyboard);
    keyboard.key(KEY_LEFTSHIFT, 1);
    monitor.expectLine(kUp);
    keyboard.key(KEY_LEFTSHIFT, 0);
    monitor.expectLine(kUp);
  });
}

void runDevices() {
  scenario("keyboard-plugged-in-later", [] {
    UinputKeyboard first("first keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(first.node());
    UinputKeyboard later("later keyboard");
    waitUntilReported(monitor, later);
    pressAndReleaseFn(monitor, later);
  });

  scenario("two-keyboards", [] {
    UinputKeyboard left("left keyboard"), right("right keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(left.node());
    monitor.waitUntilReading(right.node());
    left.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    right.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    left.key(KEY_FN, 0);
    monitor.expectLine(kDown);  // still held on the other one
    right.key(KEY_FN, 0);
    monitor.expectLine(kUp);
    monitor.expectNothing();
  });

  scenario("unplugged-while-fn-held", [] {
    UinputKeyboard stays("staying keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(stays.node());
    UinputKeyboard goes("unplugged keyboard");
    waitUntilReported(monitor, goes);
    goes.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    sleepMs(50);
    goes.unplug();
    monitor.expectLine(kUp);
    monitor.expectNothing();
    pressAndReleaseFn(monitor, stays);
  });

  scenario("apple-keyboard-through-hid-apple", [] {
    UhidAppleKeyboard keyboard;
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    keyboard.fn(true);
    monitor.expectLine(kDown);
    keyboard.fn(false);
    monitor.expectLine(kUp);
    monitor.expectNothing();
  });
}

// Lines as read, each checked to be whole.
std::vector<std::string> wholeLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line != kDown && line != kUp) fail("broken line \"" + line + "\"");
    lines.push_back(line);
  }
  if (start != text.size()) fail("unfinished line \"" + text.substr(start) + "\"");
  return lines;
}

// The Fn lines with repeats folded: the levels a reader that compares lines goes through.
std::vector<std::string> levels(const std::vector<std::string>& lines) {
  std::vector<std::string> folded;
  for (const std::string& line : lines) {
    if (folded.empty() || folded.back() != line) folded.push_back(line);
  }
  return folded;
}

using Output = MonitorProcess::Options::Output;

// The CPU time process `pid` has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  std::getline(stat, field, ')');  // its id and name
  for (int skipped = 3; skipped <= 13; ++skipped) stat >> field;
  long user, system;
  if (!(stat >> user >> system)) fail("no CPU times for " + std::to_string(pid));
  return user + system;
}

void runFaults() {
  // The reader stops reading for longer than the tap's timeout while modifiers change: the
  // monitor holds the newest line it could not write and sleeps until there is room, and the
  // kernel may drop records it was slow to read. What the reader gets afterwards must end with
  // the level that holds, and the tap must report again.
  struct Stall {
    const char* name;
    MonitorProcess::Options::Output output;
    bool fnHeldBefore;
    std::vector<int> fnDuringStall;
    // The levels the lines may go through, in order; each may be skipped where the kernel
    // dropped its records, but the last is the level that holds.
    std::vector<std::string> levels;
  };
  const Stall stalls[] = {
      {"reader-stalls-while-fn-is-pressed", Output::Pipe, false, {1}, {kUp, kDown}},
      {"reader-stalls-while-fn-is-pressed-and-released",
       Output::Pipe,
       false,
       {1, 0},
       {kUp, kDown, kUp}},
      // A full non-blocking pipe must hold the line back as a blocking one does, not lose it.
      {"non-blocking-output-filled-while-fn-is-released",
       Output::NonBlockingPipe,
       true,
       {0},
       {kDown, kUp}},
  };
  for (const Stall& stall : stalls) {
    scenario(stall.name, [&] {
      UinputKeyboard keyboard("flooded keyboard");
      MonitorProcess::Options options;
      options.output = stall.output;
      MonitorProcess monitor(options);
      monitor.expectStartedAndReading(keyboard.node());
      if (stall.fnHeldBefore) {
        keyboard.key(KEY_FN, 1);
        monitor.expectLine(kDown);
      }
      // Far more lines than a pipe holds.
      for (int pair = 0; pair < 8000; ++pair) {
        keyboard.key(KEY_LEFTSHIFT, 1);
        keyboard.key(KEY_LEFTSHIFT, 0);
      }
      for (int value : stall.fnDuringStall) keyboard.key(KEY_FN, value);
      // Longer than the tap's timeout in all. The monitor waits on its full output meanwhile,
      // and must sleep while it does: a tenth of a second spent in one is a monitor that spins.
      sleepMs(500);
      long ticksBefore = cpuTicks(monitor.pid());
      sleepMs(1000);
      long spent = cpuTicks(monitor.pid()) - ticksBefore;
      if (spent > sysconf(_SC_CLK_TCK) / 10) {
        fail("spent " + std::to_string(spent) + " ticks of CPU time waiting on a full output");
      }
      std::vector<std::string> lines = wholeLines(monitor.readUntilQuiet(1000));
      // A pipe holds 65536 bytes: 5461 lines of FN_KEY_DOWN.
      if (lines.size() < 5000) fail("only " + std::to_string(lines.size()) + " lines");
      std::vector<std::string> seen = levels(lines);
      size_t matched = 0;
      for (const std::string& level : seen) {
        while (matched < stall.levels.size() && stall.levels[matched] != level) ++matched;
        if (matched == stall.levels.size()) fail("levels out of order: " + level);
      }
      if (lines.back() != stall.levels.back()) fail("the last line is not the level that holds");
      if (lines.back() == kDown) {
        keyboard.key(KEY_FN, 0);
        monitor.expectLine(kUp);
      }
      pressAndReleaseFn(monitor, keyboard);
    });
  }

  // A reader that stops reading must not hold up the monitor: once the pipe is full, Fn pressed
  // and released many times leaves the line begun and a full queue behind it, whose last place
  // went to the newest line, and the monitor sleeps with them (no wakeup, no CPU time) until the
  // reader drains the pipe and gets what it held, then those lines, the last of which tells the
  // level that holds.
  scenario("reader-stops-reading-while-fn-comes-and-goes", [] {
    UinputKeyboard keyboard("unread keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    // Until the pipe takes no more (the kernel drops what the monitor was slow to read, so it
    // may take more than one round): FN_KEY_UP for each Shift change. A line does not straddle
    // two of the pipe's 16 pages of 4096 bytes, and a pipe with no free page takes nothing, so
    // it is full with a little less than 64 KiB.
    constexpr size_t kNearlyFull = 65536 - 2 * 4096;
    size_t before = 0, unread = monitor.unreadBytes();
    for (int round = 0; round < 40 && (unread <= kNearlyFull || unread != before); ++round) {
      for (int pair = 0; pair < 1000; ++pair) {
        keyboard.key(KEY_LEFTSHIFT, 1);
        keyboard.key(KEY_LEFTSHIFT, 0);
      }
      sleepMs(100);
      before = unread;
      unread = monitor.unreadBytes();
    }
    if (unread <= kNearlyFull || unread != before) {
      fail("the pipe never filled: " + std::to_string(unread) + " bytes");
    }
    for (int press = 0; press < 500; ++press) {
      keyboard.key(KEY_FN, 1);
      keyboard.key(KEY_FN, 0);
    }
    keyboard.key(KEY_FN, 1);
    sleepMs(500);
    long ticksBefore = cpuTicks(monitor.pid());
    long switchesBefore = voluntarySwitches(monitor.pid());
    size_t had = monitor.unreadBytes();
    sleepMs(1000);
    long ticks = cpuTicks(monitor.pid()) - ticksBefore;
    long switches = voluntarySwitches(monitor.pid()) - switchesBefore;
    std::printf("VM-FIGURE held-line-wait: %ld wakeups, %ld ticks of CPU time in 1 s, %zu bytes"
                " unread\n",
                switches, ticks, had);
    if (switches != 0 || ticks != 0) {
      fail(std::to_string(switches) + " wakeups and " + std::to_string(ticks) +
           " ticks while the reader did not read");
    }
    if (monitor.unreadBytes() != had) fail("wrote into a pipe with no room");
    std::vector<std::string> lines = wholeLines(monitor.readUntilQuiet(1000));
    if (had % (kUp.size() + 1) != 0) fail("part of a line in the pipe");
    size_t linesHad = had / (kUp.size() + 1);
    // The line the writer had begun, and the 32 of its queue.
    constexpr size_t kWaiting = 1 + 32;
    if (lines.size() != linesHad + kWaiting) {
      fail(std::to_string(lines.size()) + " lines after " + std::to_string(linesHad) +
           " in the pipe");
    }
    for (size_t index = 0; index + 1 < lines.size(); ++index) {
      if (lines[index] != kUp) fail("line " + std::to_string(index) + " is " + lines[index]);
    }
    if (lines.back() != kDown) fail("the line after the pipe's is not the level that holds");
    keyboard.key(KEY_FN, 0);
    monitor.expectLine(kUp);
    pressAndReleaseFn(monitor, keyboard);
  });

  // While the monitor cannot run, keys change and a flood of other modifier records overflows
  // its buffer: it learns from the kernel's key state what changed, and must say it with every
  // release before any press, since the order between them is lost.
  struct Overflow {
    const char* name;
    unsigned heldBefore;
    const std::string& lineBefore;
    std::vector<std::pair<unsigned, int>> changes;
    std::vector<std::string> lines;
    unsigned releaseAfter;
  };
  const Overflow overflows[] = {
      {"overflow-fn-released-control-pressed",
       KEY_FN,
       kDown,
       {{KEY_FN, 0}, {KEY_LEFTCTRL, 1}},
       {kUp, kUp},
       KEY_LEFTCTRL},
      {"overflow-shift-released-fn-pressed",
       KEY_LEFTSHIFT,
       kUp,
       {{KEY_LEFTSHIFT, 0}, {KEY_FN, 1}},
       {kUp, kDown},
       KEY_FN},
  };
  for (const Overflow& overflow : overflows) {
    scenario(overflow.name, [&] {
      UinputKeyboard keyboard("overflowed keyboard");
      MonitorProcess monitor;
      monitor.expectStartedAndReading(keyboard.node());
      keyboard.key(overflow.heldBefore, 1);
      monitor.expectLine(overflow.lineBefore);
      monitor.pause();
      for (const auto& [code, value] : overflow.changes) keyboard.key(code, value);
      for (int pair = 0; pair < 200; ++pair) {
        keyboard.key(KEY_LEFTALT, 1);
        keyboard.key(KEY_LEFTALT, 0);
      }
      monitor.sendSignal(SIGCONT);
      for (const std::string& line : overflow.lines) monitor.expectLine(line);
      monitor.expectNothing();
      keyboard.key(overflow.releaseAfter, 0);
      monitor.expectLine(kUp);
    });
  }

  // A parent that closes its end, or dies, with nothing typed: the monitor ends within a
  // second, status 0, on a pipe and on a socket (Node's), whatever the parent did with SIGPIPE.
  struct Abandonment {
    const char* name;
    Output output;
    bool sigpipeIgnored;
  };
  const Abandonment abandonments[] = {
      {"reader-closes-its-pipe-with-nothing-typed", Output::Pipe, false},
      {"reader-closes-its-pipe-with-sigpipe-ignored", Output::Pipe, true},
      {"reader-closes-its-socket-with-nothing-typed", Output::Stream, false},
  };
  for (const Abandonment& abandonment : abandonments) {
    scenario(abandonment.name, [&] {
      UinputKeyboard keyboard("abandoned keyboard");
      MonitorProcess::Options options;
      options.output = abandonment.output;
      options.sigpipeIgnored = abandonment.sigpipeIgnored;
      MonitorProcess monitor(options);
      monitor.expectStartedAndReading(keyboard.node());
      monitor.closeOutput();
      expectExitZero(monitor, 1000);
    });
  }

  scenario("a-reader-that-stays-keeps-the-monitor-however-long-nothing-is-typed", [] {
    UinputKeyboard keyboard("quiet keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    monitor.expectNothing(1000);
    if (kill(monitor.pid(), 0) != 0) fail("the monitor ended");
    pressAndReleaseFn(monitor, keyboard);
  });

  scenario("other-readers-see-every-event", [] {
    UinputKeyboard keyboard("shared keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    int reader = open(keyboard.node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) fail("open " + keyboard.node());
    pressAndReleaseFn(monitor, keyboard);
    keyboard.key(KEY_A, 1);
    keyboard.key(KEY_A, 0);
    sleepMs(100);
    std::vector<std::pair<int, int>> keys;
    input_event event;
    while (read(reader, &event, sizeof event) == sizeof event) {
      if (event.type == EV_KEY) keys.emplace_back(event.code, event.value);
    }
    std::vector<std::pair<int, int>> typed{{KEY_FN, 1}, {KEY_FN, 0}, {KEY_A, 1}, {KEY_A, 0}};
    if (keys != typed) fail("another reader saw " + std::to_string(keys.size()) + " key events");
    if (ioctl(reader, EVIOCGRAB, 1) != 0) fail("the device is grabbed");
    ioctl(reader, EVIOCGRAB, 0);
    close(reader);
  });
}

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


void runNodeKinds() {
  scenario("a-refusing-node-that-is-no-keyboard-leaves-trust", [] {
    UinputKeyboard keyboard("readable keyboard");
    UinputDevice mouse("refusing mouse", DeviceKind::Mouse);
    EveryNodeReadable readable;
    chmod(mouse.node().c_str(), 0600);
    MonitorProcess monitor(asUser(kNobody));
    monitor.expectStartedAndReading(keyboard.node());
    pressAndReleaseFn(monitor, keyboard);
  });

  scenario("a-mouse-plugged-in-is-never-opened", [] {
    UinputKeyboard keyboard("keyboard beside a mouse");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    OpenWatch opens;
    {
      UinputDevice mouse("plugged mouse", DeviceKind::Mouse);
      sleepMs(300);
      if (opens.sawOpenOf(mouse.node())) fail("someone opened " + mouse.node());
    }
    monitor.expectNothing();
    pressAndReleaseFn(monitor, keyboard);
  });

  scenario("letters-typed-wake-nothing", [] {
    UinputKeyboard keyboard("typing keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    sleepMs(100);
    long before = voluntarySwitches(monitor.pid());
    for (int letter = 0; letter < 100; ++letter) {
      keyboard.key(KEY_A, 1);
      keyboard.key(KEY_A, 0);
    }
    sleepMs(200);
    long woken = voluntarySwitches(monitor.pid()) - before;
    if (woken != 0) fail(std::to_string(woken) + " wakeups for 100 letters");
    monitor.expectNothing();
    pressAndReleaseFn(monitor, keyboard);
  });

  scenario("a-keyboard-readable-only-later-is-read-from-then", [] {
    UinputKeyboard first("first readable keyboard");
    EveryNodeReadable readable;
    MonitorProcess monitor(asUser(kNobody));
    monitor.expectStartedAndReading(first.node());
    // A new node belongs to root alone until its group is set a moment later, as udev does.
    UinputKeyboard later("keyboard readable later");
    sleepMs(200);
    if (hasOpen(monitor.pid(), later.node())) fail("opened a node it may not read");
    chmod(later.node().c_str(), 0644);
    waitUntilReported(monitor, later);
    pressAndReleaseFn(monitor, later);
  });

  scenario("standard-error-stays-empty-whatever-is-plugged-in", [] {
    UinputKeyboard keyboard("keyboard beside a touchscreen");
    MonitorProcess::Options options;
    options.captureErrors = true;
    MonitorProcess monitor(options);
    monitor.expectStartedAndReading(keyboard.node());
    UinputDevice touchscreen("odd touchscreen", DeviceKind::TouchscreenWithShift);
    monitor.waitUntilReading(touchscreen.node());
    MonitorProcess second(options);
    second.expectStartedAndReading(touchscreen.node());
    pressAndReleaseFn(monitor, keyboard);
    std::string errors = monitor.errors() + second.errors();
    if (!errors.empty()) fail("wrote to standard error: " + errors);
  });

  scenario("keyboards-left-out-for-want-of-descriptors-fail-the-tap", [] {
    UinputKeyboard first("first of four"), second("second of four"), third("third of four"),
        fourth("fourth of four");
    MonitorProcess::Options options;
    options.openFileLimit = 6;
    expectOnlyLine(options, "ERROR_EVENT_TAP_FAILED");
  });

  scenario("each-line-is-one-write", [] {
    UinputKeyboard keyboard("packet keyboard");
    MonitorProcess::Options options;
    options.output = MonitorProcess::Options::Output::Packets;
    MonitorProcess monitor(options);
    monitor.expectStartedAndReading(keyboard.node());
    pressAndReleaseFn(monitor, keyboard);
    keyboard.key(KEY_LEFTSHIFT, 1);
    monitor.expectLine(kUp);
    keyboard.key(KEY_LEFTSHIFT, 0);
    monitor.expectLine(kUp);
  });
}

// A POSIX access list on `node`: its owner may read and write, `user` may read, nobody else
// anything. As the kernel takes it, in the form of the system.posix_acl_access attribute.
void grantReadThroughAcl(const std::string& node, uid_t user) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[5];
  } acl;
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  acl.entries[0] = {0x01, 6, kNoId};  // owner
  acl.entries[1] = {0x02, 4, user};   // the one user
  acl.entries[2] = {0x04, 0, kNoId};  // owning group
  acl.entries[3] = {0x10, 4, kNoId};  // mask
  acl.entries[4] = {0x20, 0, kNoId};  // others
  chmod(node.c_str(), 0600);
  if (setxattr(node.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0) {
    fail("setxattr: " + std::string(std::strerror(errno)));
  }
}

void setMaxQueuedInotifyEvents(const std::string& count) {
  std::ofstream("/proc/sys/fs/inotify/max_queued_events") << count;
}

std::string maxQueuedInotifyEvents() {
  std::string count;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> count;
  return count;
}

// A monitor reading `keyboard` whose folder watch queues no more than 16 changes (later
// monitors get the usual), stopped, and then given far more changes in /dev/input than that,
// none of them of an event node.
std::unique_ptr<MonitorProcess> stoppedMonitorWithItsWatchOverflowed(const UinputKeyboard& keyboard) {
  std::string saved = maxQueuedInotifyEvents();
  setMaxQueuedInotifyEvents("16");
  auto monitor = std::make_unique<MonitorProcess>();
  try {
    monitor->expectStartedAndReading(keyboard.node());
  } catch (...) {
    setMaxQueuedInotifyEvents(saved);
    throw;
  }
  setMaxQueuedInotifyEvents(saved);
  monitor->pause();
  for (int file = 0; file < 64; ++file) {
    std::string path = "/dev/input/flood-" + std::to_string(file);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + path);
    close(fd);
    unlink(path.c_str());
  }
  return monitor;
}

// Moves a node to another name for as long as it lives: the kernel removes each node by the
// name it gave it, and later scenarios need the names it keeps.
class NodeMoved {
 public:
  NodeMoved(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {
    if (rename(from_.c_str(), to_.c_str()) != 0) fail("rename " + from_);
  }
  ~NodeMoved() { rename(to_.c_str(), from_.c_str()); }
  NodeMoved(const NodeMoved&) = delete;
  NodeMoved& operator=(const NodeMoved&) = delete;

 private:
  std::string from_, to_;
};

void runChangingSurroundings() {
  // The seat goes to another user, who takes read access to the keyboards: the monitor must
  // hear no more of them, releasing what was held, and hear them again once access is back.
  struct AccessChange {
    const char* name;
    bool fnHeld;
    std::function<void(const std::string&)> grant, takeAway;
  };
  const auto everyone = [](const std::string& node) { chmod(node.c_str(), 0644); };
  const auto ownerOnly = [](const std::string& node) { chmod(node.c_str(), 0600); };
  const auto aclEntry = [](const std::string& node) { grantReadThroughAcl(node, kNobody); };
  const auto aclRemoved = [](const std::string& node) {
    if (removexattr(node.c_str(), "system.posix_acl_access") != 0) fail("removexattr");
  };
  const AccessChange changes[] = {
      {"read-access-taken-away-while-fn-is-up", false, everyone, ownerOnly},
      {"read-access-taken-away-while-fn-is-held", true, everyone, ownerOnly},
      {"acl-entry-removed-while-fn-is-held", true, aclEntry, aclRemoved},
  };
  for (const AccessChange& change : changes) {
    scenario(change.name, [&] {
      UinputKeyboard keyboard("seat keyboard");
      EveryNodeReadable readable;
      change.grant(keyboard.node());
      MonitorProcess monitor(asUser(kNobody));
      monitor.expectStartedAndReading(keyboard.node());
      if (change.fnHeld) {
        keyboard.key(KEY_FN, 1);
        monitor.expectLine(kDown);
      }
      change.takeAway(keyboard.node());
      if (change.fnHeld) monitor.expectLine(kUp);
      waitUntilNotReading(monitor, keyboard.node());
      keyboard.key(KEY_LEFTSHIFT, 1);
      keyboard.key(KEY_LEFTSHIFT, 0);
      if (change.fnHeld) keyboard.key(KEY_FN, 0);
      monitor.expectNothing();
      change.grant(keyboard.node());
      waitUntilReported(monitor, keyboard);
      pressAndReleaseFn(monitor, keyboard);
    });
  }

  // While the monitor cannot run, more changes in /dev/input than its watch can queue; among
  // those lost, a keyboard's node taken over by another keyboard's.
  scenario("inotify-overflow-hides-a-node-reused", [] {
    UinputKeyboard first("keyboard whose node is reused");
    auto monitor = stoppedMonitorWithItsWatchOverflowed(first);
    UinputKeyboard second("keyboard on a reused node");
    NodeMoved reused(second.node(), first.node());
    monitor->sendSignal(SIGCONT);
    waitUntilReported(*monitor, second, first.node());
    pressAndReleaseFn(*monitor, second);
  });

  // Among the changes lost, /dev/input itself made anew, and the old folder gone.
  scenario("inotify-overflow-hides-the-folder-made-anew", [] {
    UinputKeyboard first("keyboard before the new folder");
    auto monitor = stoppedMonitorWithItsWatchOverflowed(first);
    if (rename("/dev/input", "/dev/input-old") != 0 || mkdir("/dev/input", 0755) != 0) {
      fail("could not make /dev/input anew");
    }
    if (DIR* old = opendir("/dev/input-old")) {
      while (const dirent* entry = readdir(old)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
          rename(("/dev/input-old/" + name).c_str(), ("/dev/input/" + name).c_str());
        }
      }
      closedir(old);
    }
    if (rmdir("/dev/input-old") != 0) fail("rmdir /dev/input-old");
    monitor->sendSignal(SIGCONT);
    waitUntilReported(*monitor, first);  // it has read what was queued
    UinputKeyboard later("keyboard in the new folder");
    waitUntilReported(*monitor, later);
    pressAndReleaseFn(*monitor, later);
  });

  // Nobody can hear the monitor: it must end, with status 0, rather than watch every keyboard
  // for nobody; with no standard output at all, before it opens any.
  struct Unheard {
    const char* name;
    Output output;
    bool mayOpenKeyboards;
  };
  const Unheard unheard[] = {
      {"no-standard-output-ends-before-opening-a-keyboard", Output::Closed, false},
      {"standard-output-on-dev-full-ends-the-monitor", Output::Full, true},
  };
  for (const Unheard& row : unheard) {
    scenario(row.name, [&] {
      UinputKeyboard keyboard("unheard keyboard");
      OpenWatch opens;
      MonitorProcess::Options options;
      options.output = row.output;
      MonitorProcess monitor(options);
      expectExitZero(monitor, 3000);
      if (!row.mayOpenKeyboards && opens.sawOpenOf(keyboard.node())) {
        fail("opened a keyboard with nobody to tell");
      }
    });
  }
}


// The shipped build (which loads sd-login) started in the cgroup `group`, as logind places a
// session's processes: the driver joins it for the start and leaves it again.
std::unique_ptr<MonitorProcess> startedInCgroup(const std::string& group,
                                               const MonitorProcess::Options& options = {}) {
  InCgroup in(group);
  return std::make_unique<MonitorProcess>(shippedBuild(options));
}

const std::string kSession2 = "/user.slice/user-0.slice/session-2.scope";

size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
  }
  return count;
}

void expectLineOrNothing(MonitorProcess& monitor, const std::string& line) {
  if (line.empty()) {
    monitor.expectNothing();
  } else {
    monitor.expectLine(line);
  }
}

void runLoginSessions() {
  if (access("/host/tmp/fn-key-monitor-dynamic", X_OK) != 0 || !mountCgroups()) {
    scenario("login-sessions", [] { fail("no shipped build in the host's root, or no cgroup2"); });
    return;
  }
  // Switched away and back, with Fn held or not across each switch: away, the monitor holds no
  // keyboard and releases a held Fn; back, it says the level after the gap.
  struct Switch {
    const char* name;
    bool heldBefore, heldOnReturn;
    std::string atAway, atReturn;
  };
  const Switch switches[] = {
      {"session-switched-away-and-back-while-fn-is-up", false, false, "", kUp},
      {"session-switched-away-while-fn-is-held-released-away", true, false, kUp, kUp},
      {"session-switched-away-and-back-while-fn-is-held", true, true, kUp, ""},
      {"session-switched-back-while-fn-pressed-away-is-held", false, true, "", ""},
  };
  for (const Switch& change : switches) {
    scenario(change.name, [&] {
      LoginFiles login;
      login.session("2", "seat0", "active");
      UinputKeyboard keyboard("session keyboard");
      auto monitor = startedInCgroup(kSession2);
      monitor->expectStartedAndReading(inChroot(keyboard.node()));
      if (change.heldBefore) {
        keyboard.key(KEY_FN, 1);
        monitor->expectLine(kDown);
      }
      login.session("2", "seat0", "online");
      expectLineOrNothing(*monitor, change.atAway);
      waitUntilNotReading(*monitor, inChroot(keyboard.node()));
      if (change.heldOnReturn != change.heldBefore) keyboard.key(KEY_FN, change.heldOnReturn);
      keyboard.key(KEY_LEFTSHIFT, 1);
      keyboard.key(KEY_LEFTSHIFT, 0);
      monitor->expectNothing();
      login.session("2", "seat0", "active");
      monitor->waitUntilReading(inChroot(keyboard.node()));
      expectLineOrNothing(*monitor, change.atReturn);
      if (change.heldOnReturn) {
        keyboard.key(KEY_FN, 0);
        monitor->expectLine(kUp);
      }
      pressAndReleaseFn(*monitor, keyboard);
    });
  }

  scenario("session-on-a-second-seat-follows-its-own-seat", [] {
    LoginFiles login;
    login.session("2", "seat1", "active");
    login.session("3", "seat0", "active");
    UinputKeyboard keyboard("second seat keyboard");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectStartedAndReading(inChroot(keyboard.node()));
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    login.session("3", "seat0", "online");
    login.session("4", "seat0", "active");
    monitor->expectNothing();
    keyboard.key(KEY_FN, 0);
    monitor->expectLine(kUp);
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    login.session("2", "seat1", "online");
    monitor->expectLine(kUp);
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    keyboard.key(KEY_FN, 0);
    login.session("2", "seat1", "active");
    monitor->expectLine(kUp);
    pressAndReleaseFn(*monitor, keyboard);
  });

  // Where there is no session on a seat to follow, nothing of logind's changes anything.
  struct Unfollowed {
    const char* name;
    const char* group;
    const char* seat;
  };
  const Unfollowed unfollowed[] = {
      {"no-login-session-hears-as-before", "/system.slice/app.service", "seat0"},
      {"seatless-login-session-hears-as-before", "/user.slice/user-0.slice/session-2.scope", ""},
  };
  for (const Unfollowed& row : unfollowed) {
    scenario(row.name, [&] {
      LoginFiles login;
      login.session("2", row.seat, "online");
      UinputKeyboard keyboard("unfollowed keyboard");
      auto monitor = startedInCgroup(row.group);
      monitor->expectStartedAndReading(inChroot(keyboard.node()));
      keyboard.key(KEY_FN, 1);
      monitor->expectLine(kDown);
      login.session("2", row.seat, "active");
      login.session("2", row.seat, "online");
      monitor->expectNothing();
      keyboard.key(KEY_FN, 0);
      monitor->expectLine(kUp);
      if (!hasOpen(monitor->pid(), inChroot(keyboard.node()))) fail("stopped reading");
    });
  }

  // A session that ends, logged out or gone, while Fn is held: Fn is released, and the
  // monitor ends with status 0.
  struct Ending {
    const char* name;
    bool fileRemoved;
  };
  const Ending endings[] = {
      {"session-logged-out-while-fn-is-held-ends-the-monitor", false},
      {"session-gone-while-fn-is-held-ends-the-monitor", true},
  };
  for (const Ending& ending : endings) {
    scenario(ending.name, [&] {
      LoginFiles login;
      login.session("2", "seat0", "active");
      UinputKeyboard keyboard("ending session keyboard");
      auto monitor = startedInCgroup(kSession2);
      monitor->expectStartedAndReading(inChroot(keyboard.node()));
      keyboard.key(KEY_FN, 1);
      monitor->expectLine(kDown);
      if (ending.fileRemoved) {
        login.sessionGone("2");
      } else {
        login.session("2", "seat0", "closing");
      }
      monitor->expectLine(kUp);
      monitor->expectEnd();
      expectExitZero(*monitor);
    });
  }

  scenario("started-while-the-session-is-away-hears-from-its-return", [] {
    LoginFiles login;
    login.session("2", "seat0", "online");
    UinputKeyboard keyboard("keyboard of a session away");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectLine("MONITORING_STARTED");
    keyboard.key(KEY_FN, 1);
    keyboard.key(KEY_FN, 0);
    monitor->expectNothing();
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    login.session("2", "seat0", "active");
    monitor->expectLine(kUp);
    monitor->waitUntilReading(inChroot(keyboard.node()));
    pressAndReleaseFn(*monitor, keyboard);
  });

  // Followed through inotify, a session wakes nothing while nothing changes: in front or away.
  scenario("a-monitor-in-a-session-sleeps-while-nothing-changes", [] {
    LoginFiles login;
    login.session("2", "seat0", "active");
    UinputKeyboard keyboard("idle session keyboard");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectStartedAndReading(inChroot(keyboard.node()));
    // Past the one reading of the session that follows a second after each of its notices.
    const auto expectAsleep = [&](const char* when) {
      sleepMs(1300);
      long before = voluntarySwitches(monitor->pid());
      sleepMs(1000);
      long woken = voluntarySwitches(monitor->pid()) - before;
      if (woken != 0) fail(std::to_string(woken) + " wakeups " + when);
    };
    expectAsleep("in front");
    login.session("2", "seat0", "online");
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    expectAsleep("away");
    login.session("2", "seat0", "active");
    monitor->expectLine(kUp);
    pressAndReleaseFn(*monitor, keyboard);
  });

  scenario("started-in-a-logged-out-session-gets-no-tap", [] {
    LoginFiles login;
    login.session("2", "seat0", "closing");
    UinputKeyboard keyboard("keyboard of a session logged out");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectLine("ERROR_EVENT_TAP_FAILED");
    monitor->expectEnd();
    expectExitZero(*monitor);
  });

  // Desktops start apps under the user's service manager, outside any session: the monitor
  // follows the user, hearing while one of the user's sessions is in front, as logind tells.
  scenario("app-of-the-user-manager-follows-the-user-across-a-switch", [] {
    LoginFiles login;
    login.session("5", "seat0", "active");
    login.user(kNobody, "active");
    UinputKeyboard keyboard("desktop keyboard");
    EveryNodeReadable readable;
    auto monitor = startedInCgroup("/user.slice/user-65534.slice/user@65534.service/app.slice/"
                                   "app-push-to-talk.scope",
                                   asUser(kNobody));
    monitor->expectStartedAndReading(inChroot(keyboard.node()));
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    // Switched to another user's session: none of this user's is in front.
    login.session("5", "seat0", "online");
    login.session("6", "seat0", "active");
    login.user(kNobody, "online");
    monitor->expectLine(kUp);
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    login.session("6", "seat0", "online");
    login.session("5", "seat0", "active");
    login.user(kNobody, "active");
    monitor->waitUntilReading(inChroot(keyboard.node()));
    monitor->expectNothing();
    keyboard.key(KEY_FN, 0);
    monitor->expectLine(kUp);
  });

  // With no descriptor free when logind saves the session's file (a low limit on open files,
  // the last taken by a keyboard plugged in), sd-login cannot read it: the monitor goes on as it
  // was, since only logind's word that the session closed or went ends it.
  scenario("session-saved-with-no-descriptor-free-is-no-logout", [] {
    LoginFiles login;
    login.session("2", "seat0", "active");
    size_t inUse;
    {
      auto probe = startedInCgroup(kSession2);
      probe->expectLine("MONITORING_STARTED");
      sleepMs(300);
      inUse = openDescriptors(probe->pid());
    }
    MonitorProcess::Options options;
    options.openFileLimit = static_cast<unsigned>(inUse + 1);
    auto monitor = startedInCgroup(kSession2, options);
    monitor->expectLine("MONITORING_STARTED");
    UinputKeyboard keyboard("keyboard that takes the last descriptor");
    waitUntilReported(*monitor, keyboard, inChroot(keyboard.node()));
    if (openDescriptors(monitor->pid()) != inUse + 1) fail("a descriptor is still free");
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    login.session("2", "seat0", "active");
    // Past the reading a second after a notice.
    monitor->expectNothing(1500);
    keyboard.key(KEY_FN, 0);
    monitor->expectLine(kUp);
  });
}
}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "no-input") == 0) {
    runWithoutInputSubsystem();
  } else {
    runNotTrusted();
    runMonitoring();
    runDevices();
    runNodeKinds();
    runFaults();
    runChangingSurroundings();
    runLoginSessions();
    runClients();
  }
  return failures == 0 ? 0 : 1;
}
