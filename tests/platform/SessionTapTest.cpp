// The tap exactly as CGEventTapCreate makes it, over /dev/input: in a child process with a
// mount namespace of its own, whose /dev is a tmpfs holding a stand-in keyboard.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "FakeEvdevNode.h"
#include "linux_platform/ApplicationServices.h"

namespace {

using std::chrono::milliseconds;

milliseconds callbackDuration;
bool toldOfTimeout = false;

CGEventRef slowCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
  if (type == kCGEventTapDisabledByTimeout) {
    toldOfTimeout = true;
  } else {
    std::this_thread::sleep_for(callbackDuration);
    // The notice, if any, comes before the loop sees the stop.
    CFRunLoopStop(CFRunLoopGetCurrent());
  }
  return event;
}

// Exits 3 when the tap was disabled for a slow callback, 4 when it was not.
[[noreturn]] void runSlowCallbackOnTheSessionTap(milliseconds duration) {
  callbackDuration = duration;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/dev", "tmpfs", 0, nullptr) != 0 || mkdir("/dev/input", 0755) != 0) {
    _exit(2);
  }
  FakeEvdevNode keyboard("/dev/input/event0");
  CFMachPortRef tap =
      CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                       CGEventMaskBit(kCGEventFlagsChanged), slowCallback, nullptr);
  if (tap == nullptr) _exit(2);
  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CGEventTapEnable(tap, true);
  keyboard.key(KEY_FN, 1);
  CFRunLoopRun();
  _exit(toldOfTimeout ? 3 : 4);
}

// A tap is disabled when its callback takes longer than a second, as macOS does with a slow
// reader: not at half a second, and not only after much longer.
TEST(SessionTapDeathTest, IsDisabledForACallbackOfMoreThanOneSecond) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can lay out a /dev/input of its own";
  EXPECT_EXIT(runSlowCallbackOnTheSessionTap(milliseconds(500)), testing::ExitedWithCode(4), "")
      << "disabled for a callback of half a second";
  EXPECT_EXIT(runSlowCallbackOnTheSessionTap(milliseconds(1500)), testing::ExitedWithCode(3), "")
      << "not disabled for a callback of a second and a half";
}

}  // namespace
