// The event tap over keyboards played by FIFOs in a folder of the test's own, run on this
// thread's run loop, with the callback recording what it is given.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "EventTap.h"
#include "FakeEvdevNode.h"
#include "RunLoop.h"

namespace linux_platform {
namespace {

using std::chrono::milliseconds;

struct Delivered {
  CGEventType type;
  CGEventFlags flags;
  // The virtual key code the event carries.
  int64_t keyCode;

  bool operator==(const Delivered& other) const {
    return type == other.type && flags == other.flags && keyCode == other.keyCode;
  }
};

void PrintTo(const Delivered& delivered, std::ostream* out) {
  *out << "{type " << delivered.type << ", flags 0x" << std::hex << delivered.flags << std::dec
       << ", key code " << delivered.keyCode << "}";
}

using Deliveries = std::vector<Delivered>;

Delivered flagsChanged(CGEventFlags flags, int64_t keyCode) {
  return {kCGEventFlagsChanged, flags, keyCode};
}
const Delivered kTimeoutNotice{kCGEventTapDisabledByTimeout, 0, 0};

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
constexpr CGEventFlags kShift = kCGEventFlagMaskShift;
constexpr CGEventFlags kAlt = kCGEventFlagMaskAlternate;
constexpr CGEventFlags kControl = kCGEventFlagMaskControl;
// The virtual key codes, as a Mac numbers the keys.
constexpr int64_t kFnCode = 63, kShiftCode = 56, kOptionCode = 58, kControlCode = 59;

// Lowers the open-file limit so that exactly `room` more descriptors can be opened, for as
// long as it lives. UndefinedBehaviorSanitizer opens a pipe the first time it checks an object
// of a polymorphic type: each test makes its objects once before it lowers the limit.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int room) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* open = opendir("/proc/self/fd")) {
      while (const dirent* entry = readdir(open))
        highest = std::max(highest, std::atoi(entry->d_name));
      closedir(open);
    }
    // Fill the gaps below the highest, so that all the room is above it.
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd > highest) close(fd);
      if (fd < 0 || fd > highest) break;
      fillers_.push_back(fd);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) close(fd);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_;
  std::vector<int> fillers_;
};

// A run-loop source that stops the loop once, after `delay`.
class Timer final : public SourceClient, public FdHandler {
 public:
  explicit Timer(milliseconds delay)
      : timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), owner_(createEvent()) {
    itimerspec once{};
    once.it_value.tv_sec = delay.count() / 1000;
    once.it_value.tv_nsec = (delay.count() % 1000) * 1000000;
    timerfd_settime(timer_, 0, &once, nullptr);
    ref_ = createRunLoopSource(*this, owner_);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), ref_, kCFRunLoopCommonModes);
  }
  ~Timer() {
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), ref_, kCFRunLoopCommonModes);
    CFRelease(ref_);
    CFRelease(owner_);
    close(timer_);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void scheduled(RunLoop& loop) override { ASSERT_TRUE(loop.watch(timer_, *this)); }
  void unscheduled(RunLoop& loop) override { loop.unwatch(timer_); }
  void fdReady() override {
    uint64_t expirations;
    ASSERT_EQ(read(timer_, &expirations, sizeof expirations), 8);
    fired = true;
    CFRunLoopStop(CFRunLoopGetCurrent());
  }

  bool fired = false;

 private:
  int timer_;
  CGEventRef owner_;
  CFRunLoopSourceRef ref_;
};

class EventTapOverFakeNodes : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/event-tap-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
  }

  void TearDown() override {
    if (tap != nullptr) monitorsTeardown();
    nodes.clear();
    ASSERT_EQ(std::system(("rm -rf " + folder).c_str()), 0);
  }

  FakeEvdevNode& addNode(const std::string& name,
                         std::vector<unsigned> keys = FakeEvdevNode::kKeyboardKeys) {
    nodes.push_back(std::make_unique<FakeEvdevNode>(inputFolder() + "/" + name, std::move(keys)));
    return *nodes.back();
  }

  // The folder the tap watches: the test's own, or one below it.
  std::string inputFolder() const { return folder + inputSubfolder; }

  void startTap(std::chrono::nanoseconds timeout = std::chrono::seconds(1)) {
    tap = EventTap::create(inputFolder(), record, this, timeout);
    ASSERT_NE(tap, nullptr);
    source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
  }

  // What the monitor does to stop: disable, remove, invalidate, release source then tap, stop.
  void monitorsTeardown() {
    CGEventTapEnable(tap, false);
    CFMachPortSetInvalidationCallBack(tap, nullptr);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFMachPortInvalidate(tap);
    CFRelease(source);
    CFRelease(tap);
    tap = nullptr;
    source = nullptr;
    CFRunLoopStop(CFRunLoopGetCurrent());
  }

  // Runs the loop until `count` deliveries in all have been seen.
  void runUntilSeen(size_t count) {
    awaited = count;
    Timer watchdog(milliseconds(5000));
    while (seen.size() < awaited && !watchdog.fired) CFRunLoopRun();
    EXPECT_FALSE(watchdog.fired) << "saw " << seen.size() << " of " << count << " deliveries";
  }

  // Fn pressed and released and Shift pressed, in one read: a callback that ends delivery at
  // the first must hear nothing of the others.
  void expectOnlyTheFirstOfThreeChanges(FakeEvdevNode& keyboard) {
    keyboard.key(KEY_FN, 1);
    keyboard.key(KEY_FN, 0);
    keyboard.key(KEY_LEFTSHIFT, 1);
    runUntilSeen(1);
    runFor(milliseconds(50));
    EXPECT_EQ(seen, Deliveries{flagsChanged(kFn, kFnCode)});
  }

  // Runs the loop for a while, to let it read whatever is queued.
  void runFor(milliseconds duration) {
    Timer timer(duration);
    while (!timer.fired) CFRunLoopRun();
  }

  static CGEventRef record(CGEventTapProxy, CGEventType type, CGEventRef event, void* userInfo) {
    auto& test = *static_cast<EventTapOverFakeNodes*>(userInfo);
    test.seen.push_back({type, type == kCGEventFlagsChanged ? CGEventGetFlags(event) : 0,
                         CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode)});
    if (test.onDelivery) test.onDelivery(type);
    if (test.seen.size() >= test.awaited) CFRunLoopStop(CFRunLoopGetCurrent());
    return event;
  }

  std::string folder;
  std::string inputSubfolder;
  std::vector<std::unique_ptr<FakeEvdevNode>> nodes;
  CFMachPortRef tap = nullptr;
  CFRunLoopSourceRef source = nullptr;
  Deliveries seen;
  size_t awaited = 0;
  std::function<void(CGEventType)> onDelivery;
};

TEST_F(EventTapOverFakeNodes, DeliversTheSessionFlagsAtEachModifierChange) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap();
  keyboard.key(KEY_FN, 1);
  keyboard.key(KEY_LEFTSHIFT, 1);
  keyboard.key(KEY_A, 1);
  keyboard.key(KEY_A, 0);
  keyboard.key(KEY_FN, 2);
  keyboard.key(KEY_FN, 0);
  runUntilSeen(3);
  EXPECT_EQ(seen, (Deliveries{flagsChanged(kFn, kFnCode), flagsChanged(kFn | kShift, kShiftCode),
                              flagsChanged(kShift, kFnCode)}));
}

TEST_F(EventTapOverFakeNodes, WhileDisabledKeepsTrackButDeliversNothing) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap();
  CGEventTapEnable(tap, false);
  keyboard.key(KEY_FN, 1);
  keyboard.key(KEY_LEFTSHIFT, 1);
  runFor(milliseconds(100));
  EXPECT_TRUE(seen.empty());
  CGEventTapEnable(tap, true);
  keyboard.key(KEY_LEFTSHIFT, 0);
  runUntilSeen(1);
  EXPECT_EQ(seen, Deliveries{flagsChanged(kFn, kShiftCode)});
}

TEST_F(EventTapOverFakeNodes, NodesWithoutModifierKeysArePassedOver) {
  FakeEvdevNode& mouse = addNode("event1", {BTN_LEFT, KEY_A});
  FakeEvdevNode& keyboard = addNode("event0");
  startTap();
  mouse.key(KEY_FN, 1);
  keyboard.key(KEY_LEFTSHIFT, 1);
  runUntilSeen(1);
  runFor(milliseconds(50));
  EXPECT_EQ(seen, Deliveries{flagsChanged(kShift, kShiftCode)});
}

TEST_F(EventTapOverFakeNodes, AKeyboardPluggedInLaterReports) {
  startTap();
  FakeEvdevNode& later = addNode("event7");
  later.key(KEY_FN, 1);
  runUntilSeen(1);
  EXPECT_EQ(seen, Deliveries{flagsChanged(kFn, kFnCode)});
}

// A keyboard found with Fn already down, as at start, or after a lost folder watch, or plugged
// in with Fn held: the kernel's key state counts at once, with no event of its own, and the real
// release is a change like any other.
class FnDownWhenFound : public EventTapOverFakeNodes, public testing::WithParamInterface<bool> {};

TEST_P(FnDownWhenFound, ShowsInTheFlagsAtOnceAndItsReleaseIsAChange) {
  bool pluggedInLater = GetParam();
  if (pluggedInLater) startTap();
  FakeEvdevNode& keyboard = addNode("event0");
  keyboard.setHeld(KEY_FN, true);
  if (!pluggedInLater) startTap();
  runFor(milliseconds(50));
  EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState), kFn);
  EXPECT_TRUE(seen.empty());
  keyboard.setHeld(KEY_FN, false);
  keyboard.key(KEY_FN, 0);
  runUntilSeen(1);
  EXPECT_EQ(seen, Deliveries{flagsChanged(0, kFnCode)});
  EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState), 0u);
}

INSTANTIATE_TEST_SUITE_P(When, FnDownWhenFound, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "PluggedInLater" : "AtStart";
                         });

// Each key the keyboard held is let go with an event of its own, unless another keyboard still
// holds its flag.
TEST_F(EventTapOverFakeNodes, AKeyboardUnpluggedWhileFnIsHeldReleasesIt) {
  FakeEvdevNode& stays = addNode("event0");
  FakeEvdevNode& goes = addNode("event1");
  startTap();
  stays.key(KEY_LEFTSHIFT, 1);
  goes.key(KEY_LEFTSHIFT, 1);
  goes.key(KEY_LEFTALT, 1);
  goes.key(KEY_FN, 1);
  runUntilSeen(4);
  goes.unplug();
  runUntilSeen(6);
  EXPECT_EQ(seen,
            (Deliveries{flagsChanged(kShift, kShiftCode), flagsChanged(kShift, kShiftCode),
                        flagsChanged(kShift | kAlt, kOptionCode),
                        flagsChanged(kShift | kAlt | kFn, kFnCode),
                        flagsChanged(kShift | kFn, kOptionCode), flagsChanged(kShift, kFnCode)}));
}

TEST_F(EventTapOverFakeNodes, AfterDroppedRecordsTheKernelsKeysAreTheTruth) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap();
  keyboard.key(KEY_FN, 1);
  runUntilSeen(1);
  // Meanwhile Fn was released and Shift pressed; what was queued after the drop is stale.
  keyboard.setHeld(KEY_LEFTSHIFT, true);
  keyboard.dropped();
  keyboard.key(KEY_RIGHTCTRL, 1);
  runUntilSeen(3);
  keyboard.key(KEY_LEFTALT, 1);
  runUntilSeen(4);
  EXPECT_EQ(seen, (Deliveries{flagsChanged(kFn, kFnCode), flagsChanged(0, kFnCode),
                              flagsChanged(kShift, kShiftCode),
                              flagsChanged(kShift | kAlt, kOptionCode)}));
}

struct Resync {
  const char* name;
  unsigned heldBefore;
  Delivered before;
  unsigned heldByTheKernel;
  Deliveries afterTheDrop;
};

void PrintTo(const Resync& row, std::ostream* out) { *out << row.name; }

class ResyncOrder : public EventTapOverFakeNodes, public testing::WithParamInterface<Resync> {};

// The kernel's key state tells what changed, not in which order: releases come first, so that
// no flags word holds a key that was already up when the other went down.
TEST_P(ResyncOrder, ReleasesComeBeforePresses) {
  const Resync& row = GetParam();
  FakeEvdevNode& keyboard = addNode("event0");
  startTap();
  keyboard.key(row.heldBefore, 1);
  runUntilSeen(1);
  keyboard.setHeld(row.heldByTheKernel, true);
  keyboard.dropped();
  runUntilSeen(3);
  Deliveries expected{row.before};
  expected.insert(expected.end(), row.afterTheDrop.begin(), row.afterTheDrop.end());
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResyncOrder,
    testing::Values(Resync{"FnReleasedControlPressed",
                           KEY_FN,
                           flagsChanged(kFn, kFnCode),
                           KEY_LEFTCTRL,
                           {flagsChanged(0, kFnCode), flagsChanged(kControl, kControlCode)}},
                    Resync{"ShiftReleasedFnPressed",
                           KEY_LEFTSHIFT,
                           flagsChanged(kShift, kShiftCode),
                           KEY_FN,
                           {flagsChanged(0, kShiftCode), flagsChanged(kFn, kFnCode)}}),
    [](const testing::TestParamInfo<Resync>& info) { return info.param.name; });

TEST_F(EventTapOverFakeNodes, AFloodingKeyboardDelaysAnotherByOneBufferAtMost) {
  FakeEvdevNode& flooding = addNode("event0");
  FakeEvdevNode& other = addNode("event1");
  startTap();
  constexpr int kFloodPairs = 600;  // 2400 records: most of what the FIFO holds
  for (int pair = 0; pair < kFloodPairs; ++pair) {
    flooding.key(KEY_LEFTSHIFT, 1);
    flooding.key(KEY_LEFTSHIFT, 0);
  }
  other.key(KEY_FN, 1);
  runUntilSeen(2 * kFloodPairs + 1);
  size_t fnAt = 0;
  while (fnAt < seen.size() && !(seen[fnAt].flags & kFn)) ++fnAt;
  ASSERT_LT(fnAt, seen.size());
  EXPECT_EQ(seen[fnAt].keyCode, kFnCode);
  // One read takes 64 records, 32 key events with their reports: that many may come first.
  EXPECT_LE(fnAt, 32u);
}

TEST_F(EventTapOverFakeNodes, AFolderThatGoesAndComesBackIsWatchedAgain) {
  inputSubfolder = "/input";
  ASSERT_EQ(mkdir(inputFolder().c_str(), 0755), 0);
  startTap();
  runFor(milliseconds(20));
  // devtmpfs removes the folder with its last node, and makes it anew with the next.
  ASSERT_EQ(rmdir(inputFolder().c_str()), 0);
  runFor(milliseconds(20));
  ASSERT_EQ(mkdir(inputFolder().c_str(), 0755), 0);
  FakeEvdevNode& later = addNode("event4");
  later.key(KEY_FN, 1);
  runUntilSeen(1);
  EXPECT_EQ(seen, Deliveries{flagsChanged(kFn, kFnCode)});
  EXPECT_TRUE(CFMachPortIsValid(tap));
}

int invalidations = 0;
void countInvalidation(CFMachPortRef, void*) { ++invalidations; }

TEST_F(EventTapOverFakeNodes, AFolderThatCanNoLongerBeWatchedAtAllInvalidatesTheTap) {
  inputSubfolder = "/parent/input";
  ASSERT_EQ(mkdir((folder + "/parent").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(inputFolder().c_str(), 0755), 0);
  startTap();
  invalidations = 0;
  CFMachPortSetInvalidationCallBack(tap, countInvalidation);
  EXPECT_EQ(invalidations, 0) << "a valid port is not invalidated by setting the callback";
  ASSERT_EQ(rmdir(inputFolder().c_str()), 0);
  ASSERT_EQ(rmdir((folder + "/parent").c_str()), 0);
  runFor(milliseconds(50));
  EXPECT_EQ(invalidations, 1);
  EXPECT_FALSE(CFMachPortIsValid(tap));
  CFMachPortSetInvalidationCallBack(tap, countInvalidation);
  EXPECT_EQ(invalidations, 2) << "set on a dead port, the callback is called at once";
}

// Invalidated from its own callback, part-way through what one read brought.
TEST_F(EventTapOverFakeNodes, AnInvalidatedTapIsDeafAtOnceLeavesItsLoopAndTellsOnce) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap();
  invalidations = 0;
  CFMachPortSetInvalidationCallBack(tap, countInvalidation);
  onDelivery = [&](CGEventType) { CFMachPortInvalidate(tap); };
  expectOnlyTheFirstOfThreeChanges(keyboard);
  EXPECT_EQ(invalidations, 1);
  EXPECT_FALSE(CFMachPortIsValid(tap));
  EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState), 0u)
      << "a dead tap no longer tells the session's state";
  CFMachPortInvalidate(tap);
  EXPECT_EQ(invalidations, 1) << "a second invalidation does nothing";
  // Neither enabling it nor putting its source back brings it to life.
  CGEventTapEnable(tap, true);
  EXPECT_FALSE(CGEventTapIsEnabled(tap));
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  keyboard.key(KEY_LEFTSHIFT, 0);
  runFor(milliseconds(50));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EventTapOverFakeNodes, IsEnabledFollowsEnableAndTheTimeout) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap(milliseconds(100));
  EXPECT_TRUE(CGEventTapIsEnabled(tap));
  CGEventTapEnable(tap, false);
  EXPECT_FALSE(CGEventTapIsEnabled(tap));
  CGEventTapEnable(tap, true);
  onDelivery = [&](CGEventType type) {
    if (type == kCGEventFlagsChanged) std::this_thread::sleep_for(milliseconds(300));
  };
  keyboard.key(KEY_FN, 1);
  runUntilSeen(2);
  EXPECT_EQ(seen.back().type, kCGEventTapDisabledByTimeout);
  EXPECT_FALSE(CGEventTapIsEnabled(tap));
}

TEST_F(EventTapOverFakeNodes, ASlowCallbackThatTearsTheTapDownIsToldNothing) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap(milliseconds(100));
  onDelivery = [&](CGEventType) {
    std::this_thread::sleep_for(milliseconds(300));
    monitorsTeardown();
  };
  keyboard.key(KEY_FN, 1);
  runUntilSeen(1);
  runFor(milliseconds(50));
  EXPECT_EQ(seen, Deliveries{flagsChanged(kFn, kFnCode)});
}

TEST_F(EventTapOverFakeNodes, CapsLockStartsAsTheKeyboardsLightShows) {
  FakeEvdevNode& keyboard = addNode("event0");
  keyboard.setCapsLockLight(true);
  startTap();
  keyboard.key(KEY_LEFTSHIFT, 1);
  runUntilSeen(1);
  EXPECT_EQ(seen, Deliveries{flagsChanged(kShift | kCGEventFlagMaskAlphaShift, kShiftCode)});
}

TEST_F(EventTapOverFakeNodes, ATapHasOneSourceAskedForAsOftenAsNeeded) {
  startTap();
  CFRunLoopSourceRef again = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  EXPECT_EQ(again, source);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), again, kCFRunLoopCommonModes);
  CFRelease(again);
}

TEST_F(EventTapOverFakeNodes, AKeyboardLeftOutForWantOfDescriptorsFailsTheTapAtStart) {
  addNode("event0");
  addNode("event1");
  CFMachPortRef unlimited = EventTap::create(inputFolder(), record, this, std::chrono::seconds(1));
  ASSERT_NE(unlimited, nullptr);
  CFRelease(unlimited);
  DescriptorLimit limit(3);  // the folder watch, its listing and one keyboard
  EXPECT_EQ(EventTap::create(inputFolder(), record, this, std::chrono::seconds(1)), nullptr);
}

TEST_F(EventTapOverFakeNodes, AKeyboardPluggedInWithoutADescriptorIsTriedAgainAtTheNextChange) {
  addNode("event0");
  startTap();
  addNode("event9", {BTN_LEFT});
  runFor(milliseconds(20));
  FakeEvdevNode& later = addNode("event1");
  {
    DescriptorLimit limit(1);  // for the timer that runs the loop
    runFor(milliseconds(50));
  }
  later.key(KEY_FN, 1);
  runFor(milliseconds(50));
  EXPECT_TRUE(seen.empty()) << "opened although no descriptor was left";
  ASSERT_EQ(mkdir((inputFolder() + "/by-id").c_str(), 0755), 0);
  runUntilSeen(1);
  EXPECT_EQ(seen, Deliveries{flagsChanged(kFn, kFnCode)});
}

TEST_F(EventTapOverFakeNodes, ACallbackThatTearsTheTapDownEndsDeliveryAtOnce) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap();
  onDelivery = [&](CGEventType) { monitorsTeardown(); };
  expectOnlyTheFirstOfThreeChanges(keyboard);
  EXPECT_EQ(tap, nullptr);
}

TEST_F(EventTapOverFakeNodes, ASlowCallbackIsToldOnceAndDeliveryGoesOnWhenReEnabled) {
  FakeEvdevNode& keyboard = addNode("event0");
  startTap(milliseconds(100));
  onDelivery = [&](CGEventType type) {
    if (type == kCGEventTapDisabledByTimeout) {
      CGEventTapEnable(tap, true);
    } else if (seen.size() == 1) {
      std::this_thread::sleep_for(milliseconds(300));
    }
  };
  keyboard.key(KEY_FN, 1);
  keyboard.key(KEY_FN, 0);
  runUntilSeen(3);
  EXPECT_EQ(seen,
            (Deliveries{flagsChanged(kFn, kFnCode), kTimeoutNotice, flagsChanged(0, kFnCode)}));
}

}  // namespace
}  // namespace linux_platform
