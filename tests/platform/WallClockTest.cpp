// Run-loop timers while the wall clock is set: this program's own clock_gettime, which the
// platform layer's calls reach first, reads the wall clock off by what a test sets, as a
// process sees it before and after the clock is set.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "linux_platform/CoreFoundation.h"

namespace {

// Seconds that this program's wall clock reads ahead of the kernel's.
long wallClockAhead = 0;

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  int result = static_cast<int>(syscall(SYS_clock_gettime, clock, time));
  if (result == 0 && clock == CLOCK_REALTIME) time->tv_sec += wallClockAhead;
  return result;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Firing {
  Clock::time_point start;
  long long firedAfterMs = -1;
};

void fired(CFRunLoopTimerRef, void* info) {
  auto& run = *static_cast<Firing*>(info);
  run.firedAfterMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.start).count();
  CFRunLoopStop(CFRunLoopGetCurrent());
}

void stop(CFRunLoopTimerRef, void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }

// A timer set for half a second from now fires in half a second, whichever way the wall clock
// is set an hour meanwhile: its date became a deadline when it was set, as on macOS. (On the
// wall clock itself, set back it would fire an hour late, set forward at once.)
TEST(RunLoopTimerAndWallClock, FiresAtItsDeadlineWhenTheClockIsSet) {
  for (long setBy : {-3600L, 3600L}) {
    SCOPED_TRACE(setBy < 0 ? "set back" : "set forward");
    Firing run;
    CFRunLoopTimerContext context{0, &run, nullptr, nullptr, nullptr};
    wallClockAhead = -setBy;
    run.start = Clock::now();
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.5, 0, 0, 0, fired, &context);
    wallClockAhead = 0;
    // The one that ends the run when the other does not fire.
    CFRunLoopTimerRef guard = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 2, 0, 0, 0, stop, nullptr);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), guard, kCFRunLoopCommonModes);
    CFRunLoopRun();
    EXPECT_GE(run.firedAfterMs, 450);
    EXPECT_LT(run.firedAfterMs, 1500);
    for (CFRunLoopTimerRef made : {timer, guard}) {
      CFRunLoopTimerInvalidate(made);
      CFRelease(made);
    }
  }
}

}  // namespace
