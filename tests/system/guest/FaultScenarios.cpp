// Faults around the monitor: readers that stall, close or go, kernel buffers that overflow.
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Scenarios.h"

namespace {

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

}  // namespace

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
  // and released many times leaves the line begun and the queue behind it, which holds them
  // all, and the monitor sleeps with them (no wakeup, no CPU time) until the reader drains the
  // pipe and gets what it held, then those lines, the last of which tells the level that
  // holds.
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
    std::printf(
        "VM-FIGURE held-line-wait: %ld wakeups, %ld ticks of CPU time in 1 s, %zu bytes"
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
    // The pipe's lines, the one the writer had begun and the Shift changes' behind it, all up;
    // then every Fn change: 500 presses and releases and the press that holds.
    size_t firstDown = 0;
    while (firstDown < lines.size() && lines[firstDown] == kUp) ++firstDown;
    if (firstDown <= linesHad) fail("a line down among the pipe's");
    constexpr size_t kFnChanges = 1001;
    if (lines.size() - firstDown != kFnChanges) {
      fail(std::to_string(lines.size() - firstDown) + " lines for " + std::to_string(kFnChanges) +
           " Fn changes");
    }
    for (size_t index = firstDown; index < lines.size(); ++index) {
      if (lines[index] != ((index - firstDown) % 2 == 0 ? kDown : kUp)) {
        fail("line " + std::to_string(index) + " is " + lines[index]);
      }
    }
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
