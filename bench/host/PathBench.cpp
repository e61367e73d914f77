// The monitor's per-event work, in-process, with standard output sent wherever the caller
// points it (the benchmark script uses /dev/null).
//
//   path-bench line N       N status lines through the writer of the error lines, nothing else
//   path-bench write N      N status lines, each one write() of its bytes: the least possible
//   path-bench storewake N  N atomic stores, each followed by a byte written to a non-blocking
//                           pipe that another thread sleeps on in poll() and drains: the least
//                           a callback can do that hands its line to a writer thread
//   path-bench callback N   N flags-changed events handed to the monitor's callback, its
//                           writer thread writing their lines
//   path-bench writer N     N starts and finishes of the writer of standard output, its thread
//                           and two pipes: what monitoring's start pays for it
//   path-bench thread N     N threads made and joined, nothing else
//   path-bench woken N      N lines through the writer of standard output, each said once the
//                           writer has long been asleep: what a woken writer does for a line
//   path-bench wokenhop N   the same through the least hand-over of a line to a writer thread
//                           (bench/vm/LineHandOver.h), the floor for the one before
// Those two (storewake and callback) are paced as typing is: each event comes once the other thread
// sleeps again (50 us later), and only the calls themselves are timed.
//   path-bench path N       N key records through a device node, the tap and the run loop, to
//                           the callback: one record per wakeup, as typing makes them
//
// Prints the wall-clock nanoseconds per event on standard error. Run with N = 0 and N > 0
// under callgrind or memcheck to take per-event instructions and allocations by difference.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Event.h"
#include "EventTap.h"
#include "FakeEvdevNode.h"
#include "FnKeyMonitor.h"
#include "LineHandOver.h"
#include "StatusLine.h"

// Sets up, without a run, what startMonitoring would: the writer, and for the path a tap.
struct MonitorBench {
  static void startWriter(FnKeyMonitor& monitor) {
    if (!monitor.output.start()) std::abort();
  }
  static void finishWriter(FnKeyMonitor& monitor) { monitor.output.finish(); }
  static void holdTap(FnKeyMonitor& monitor, CFMachPortRef tap) {
    monitor.eventTap = tap;
    monitor.runLoopSource = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), monitor.runLoopSource, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
  }
};

namespace {

void lines(long count) {
  for (long index = 0; index < count; ++index) {
    standard_output::writeWholeLine(index % 2 ? standard_output::kFnKeyUp
                                              : standard_output::kFnKeyDown);
  }
}

void rawWrite(long count) {
  for (long index = 0; index < count; ++index) {
    const char* line = index % 2 ? standard_output::kFnKeyUp : standard_output::kFnKeyDown;
    if (::write(STDOUT_FILENO, line, std::strlen(line)) < 0) std::abort();
  }
}

constexpr auto kPace = std::chrono::microseconds(50);
// The time spent in the calls measured, where only they are.
std::chrono::steady_clock::duration timed{};
bool onlyCallsTimed = false;

void storeAndWake(long count) {
  onlyCallsTimed = true;
  int wakes[2];
  if (pipe(wakes) != 0 || fcntl(wakes[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
  std::atomic<long> said{0};
  std::thread sleeper([&] {
    char bytes[64];
    pollfd ready{wakes[0], POLLIN, 0};
    while (poll(&ready, 1, -1) == 1 && read(wakes[0], bytes, sizeof bytes) > 0) {
    }
  });
  for (long index = 0; index < count; ++index) {
    std::this_thread::sleep_for(kPace);
    auto start = std::chrono::steady_clock::now();
    said.store(index);
    char byte = 0;
    if (write(wakes[1], &byte, 1) < 0 && errno != EAGAIN) std::abort();
    timed += std::chrono::steady_clock::now() - start;
  }
  close(wakes[1]);
  sleeper.join();
  close(wakes[0]);
}

void writers(long count) {
  for (long index = 0; index < count; ++index) {
    standard_output::OutputWriter writer;
    if (!writer.start()) std::abort();
    writer.finish();
  }
}

// Long enough for the writer to have fallen asleep before each line.
constexpr auto kWokenPace = std::chrono::microseconds(300);

void wokenWriter(long count) {
  standard_output::OutputWriter writer;
  if (!writer.start()) std::abort();
  for (long index = 0; index < count; ++index) {
    std::this_thread::sleep_for(kWokenPace);
    writer.say(index % 2 ? standard_output::kFnKeyUp : standard_output::kFnKeyDown);
  }
  std::this_thread::sleep_for(kWokenPace);
  writer.finish();
}

void wokenHandOver(long count) {
  startLineWriter();
  for (long index = 0; index < count; ++index) {
    std::this_thread::sleep_for(kWokenPace);
    handOver(index % 2 ? standard_output::kFnKeyUp : standard_output::kFnKeyDown);
  }
  std::this_thread::sleep_for(kWokenPace);
}

void threads(long count) {
  for (long index = 0; index < count; ++index) std::thread([] {}).join();
}

void callback(long count) {
  onlyCallsTimed = true;
  CGEventRef event = linux_platform::createEvent();
  FnKeyMonitor monitor;
  MonitorBench::startWriter(monitor);
  for (long index = 0; index < count; ++index) {
    event->type = kCGEventFlagsChanged;
    event->flags = index % 2 ? 0 : CGEventFlags{kCGEventFlagMaskSecondaryFn};
    event->keyCode = 63;  // Fn's own
    std::this_thread::sleep_for(kPace);
    auto start = std::chrono::steady_clock::now();
    eventCallback(nullptr, kCGEventFlagsChanged, event, &monitor);
    timed += std::chrono::steady_clock::now() - start;
  }
  MonitorBench::finishWriter(monitor);
  CFRelease(event);
}

// Ends each run of the loop after one event, so that the next record is typed only then.
CGEventRef callbackThenStop(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                            void* userInfo) {
  CGEventRef returned = eventCallback(proxy, type, event, userInfo);
  CFRunLoopStop(CFRunLoopGetCurrent());
  return returned;
}

void path(long count) {
  char folder[] = "/tmp/path-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  FakeEvdevNode keyboard(std::string(folder) + "/event0");
  FnKeyMonitor monitor;
  MonitorBench::startWriter(monitor);
  CFMachPortRef tap =
      linux_platform::EventTap::create(folder, callbackThenStop, &monitor, std::chrono::seconds(1));
  if (tap == nullptr) std::abort();
  MonitorBench::holdTap(monitor, tap);

  for (long index = 0; index < count; ++index) {
    keyboard.key(KEY_FN, index % 2 ? 0 : 1);
    CFRunLoopRun();
  }
  monitor.stopMonitoring();
  MonitorBench::finishWriter(monitor);
  keyboard.unplug();
  rmdir(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  long count = std::atol(argv[2]);
  auto start = std::chrono::steady_clock::now();
  if (std::strcmp(argv[1], "line") == 0) {
    lines(count);
  } else if (std::strcmp(argv[1], "write") == 0) {
    rawWrite(count);
  } else if (std::strcmp(argv[1], "writer") == 0) {
    writers(count);
  } else if (std::strcmp(argv[1], "thread") == 0) {
    threads(count);
  } else if (std::strcmp(argv[1], "woken") == 0) {
    wokenWriter(count);
  } else if (std::strcmp(argv[1], "wokenhop") == 0) {
    wokenHandOver(count);
  } else if (std::strcmp(argv[1], "storewake") == 0) {
    storeAndWake(count);
  } else if (std::strcmp(argv[1], "callback") == 0) {
    callback(count);
  } else if (std::strcmp(argv[1], "path") == 0) {
    path(count);
  } else {
    return 2;
  }
  std::chrono::duration<double, std::nano> elapsed =
      onlyCallsTimed ? timed : std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "%.1f\n", count > 0 ? elapsed.count() / static_cast<double>(count) : 0.0);
  return 0;
}
