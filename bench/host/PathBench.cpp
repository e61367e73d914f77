// The monitor's per-event work, in-process, with standard output sent wherever the caller
// points it (the benchmark script uses /dev/null).
//
//   path-bench line N       N status lines through the monitor's line writer, nothing else
//   path-bench write N      N status lines, each one write() of its bytes: the least possible
//   path-bench pollwrite N  N status lines, each one poll() that asks without waiting whether
//                           the output takes it, then one write(): the least for a line that
//                           must never wait, with the output's flags left alone
//   path-bench callback N   N flags-changed events handed to the monitor's callback
//   path-bench path N       N key records through a device node, the tap and the run loop, to
//                           the callback: one record per wakeup, as typing makes them
//
// Prints the wall-clock nanoseconds per event on standard error. Run with N = 0 and N > 0
// under callgrind or memcheck to take per-event instructions and allocations by difference.
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Event.h"
#include "EventTap.h"
#include "FakeEvdevNode.h"
#include "FnKeyMonitor.h"
#include "StatusLine.h"

namespace {

void lines(long count) {
  for (long index = 0; index < count; ++index) {
    status_line::write(index % 2 ? status_line::kFnKeyUp : status_line::kFnKeyDown);
  }
}

void rawWrite(long count) {
  for (long index = 0; index < count; ++index) {
    const char* line = index % 2 ? status_line::kFnKeyUp : status_line::kFnKeyDown;
    if (::write(STDOUT_FILENO, line, std::strlen(line)) < 0) std::abort();
  }
}

void polledWrite(long count) {
  for (long index = 0; index < count; ++index) {
    const char* line = index % 2 ? status_line::kFnKeyUp : status_line::kFnKeyDown;
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&output, 1, 0) != 1 || ::write(STDOUT_FILENO, line, std::strlen(line)) < 0) {
      std::abort();
    }
  }
}

void callback(long count) {
  CGEventRef event = linux_platform::createEvent();
  FnKeyMonitor monitor;
  for (long index = 0; index < count; ++index) {
    event->type = kCGEventFlagsChanged;
    event->flags = index % 2 ? 0 : CGEventFlags{kCGEventFlagMaskSecondaryFn};
    event->keyCode = 63;  // Fn's own
    eventCallback(nullptr, kCGEventFlagsChanged, event, &monitor);
  }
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
  monitor.eventTap =
      linux_platform::EventTap::create(folder, callbackThenStop, &monitor, std::chrono::seconds(1));
  if (monitor.eventTap == nullptr) std::abort();
  monitor.runLoopSource = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, monitor.eventTap, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), monitor.runLoopSource, kCFRunLoopCommonModes);
  CGEventTapEnable(monitor.eventTap, true);

  for (long index = 0; index < count; ++index) {
    keyboard.key(KEY_FN, index % 2 ? 0 : 1);
    CFRunLoopRun();
  }
  monitor.stopMonitoring();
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
  } else if (std::strcmp(argv[1], "pollwrite") == 0) {
    polledWrite(count);
  } else if (std::strcmp(argv[1], "callback") == 0) {
    callback(count);
  } else if (std::strcmp(argv[1], "path") == 0) {
    path(count);
  } else {
    return 2;
  }
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "%.1f\n", count > 0 ? elapsed.count() / static_cast<double>(count) : 0.0);
  return 0;
}
