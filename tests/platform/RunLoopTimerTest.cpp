#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "CFObject.h"
#include "linux_platform/CoreFoundation.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Firings {
  int count = 0;
  std::function<void(CFRunLoopTimerRef)> onFiring;
};

void countFiring(CFRunLoopTimerRef timer, void* info) {
  auto& firings = *static_cast<Firings*>(info);
  ++firings.count;
  if (firings.onFiring) firings.onFiring(timer);
}

CFRunLoopTimerRef timerIn(double seconds, Firings& firings) {
  CFRunLoopTimerContext context{0, &firings, nullptr, nullptr, nullptr};
  return CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + seconds, 0, 0, 0,
                              countFiring, &context);
}

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(AbsoluteTime, CountsFromTheFirstInstantOf2001) {
  // 2001-01-01T00:00:00Z is 978307200 seconds after the Unix epoch.
  EXPECT_NEAR(CFAbsoluteTimeGetCurrent(), static_cast<double>(time(nullptr)) - 978307200.0, 2.0);
}

// A one-shot timer fires once, at its date, and then leaves the loop: with nothing else on it,
// the loop returns.
TEST(RunLoopTimer, FiresOnceAtItsDateAndThenLeavesTheLoop) {
  Firings firings;
  CFRunLoopTimerRef timer = timerIn(0.1, firings);
  ASSERT_NE(timer, nullptr);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  // The loop holds it: the test's own reference may go at once.
  CFRelease(timer);
  auto start = Clock::now();
  CFRunLoopRun();
  EXPECT_EQ(firings.count, 1);
  EXPECT_GE(millisecondsSince(start), 90);
  EXPECT_LT(millisecondsSince(start), 1000);
}

TEST(RunLoopTimer, ANewDateSetBeforeItFiresPutsItOff) {
  Firings firings;
  CFRunLoopTimerRef timer = timerIn(0.05, firings);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
  auto start = Clock::now();
  CFRunLoopTimerSetNextFireDate(timer, CFAbsoluteTimeGetCurrent() + 0.3);
  CFRunLoopRun();
  EXPECT_EQ(firings.count, 1);
  EXPECT_GE(millisecondsSince(start), 290);
  CFRelease(timer);
}

// As on macOS, a one-shot timer whose callout sets it a new date stays on the loop for it.
TEST(RunLoopTimer, ANewDateSetByItsCalloutMakesItFireAgain) {
  Firings firings;
  firings.onFiring = [&](CFRunLoopTimerRef timer) {
    if (firings.count < 3) CFRunLoopTimerSetNextFireDate(timer, CFAbsoluteTimeGetCurrent() + 0.01);
  };
  CFRunLoopTimerRef timer = timerIn(0.01, firings);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  CFRunLoopRun();
  EXPECT_EQ(firings.count, 3);
  CFRelease(timer);
}

TEST(RunLoopTimer, AnInvalidatedTimerNeverFiresAndCannotBeAddedAgain) {
  Firings firings;
  CFRunLoopTimerRef timer = timerIn(0.01, firings);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  CFRunLoopTimerInvalidate(timer);
  CFRunLoopTimerInvalidate(timer);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  auto start = Clock::now();
  CFRunLoopRun();  // nothing left on the loop
  EXPECT_LT(millisecondsSince(start), 5);
  EXPECT_EQ(firings.count, 0);
  CFRelease(timer);
}

// The timer's info is retained through its context for as long as the timer lives, and a
// callout may invalidate and release the timer itself.
TEST(RunLoopTimer, HoldsItsInfoUntilItsLastReferenceGoes) {
  static int held = 0;
  Firings firings;
  firings.onFiring = [](CFRunLoopTimerRef timer) {
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
  };
  CFRunLoopTimerContext context{0, &firings,
                                [](const void* info) {
                                  ++held;
                                  return info;
                                },
                                [](const void*) { --held; }, nullptr};
  CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
      kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.01, 0, 0, 0, countFiring, &context);
  EXPECT_EQ(held, 1);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  CFRunLoopRun();
  EXPECT_EQ(firings.count, 1);
  EXPECT_EQ(held, 0);
}

TEST(RunLoopTimerDeathTest, RepeatingTimersAreMisuse) {
  Firings firings;
  EXPECT_DEATH(CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 1.0, 0, 0,
                                    countFiring, nullptr),
               "repeating");
}

}  // namespace
