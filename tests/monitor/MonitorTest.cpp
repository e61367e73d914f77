#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "FnKeyMonitor.h"

namespace {

using Log = std::vector<std::string>;

const std::string kCreateTap = "CGEventTapCreate(1, 0, 0, 0x1000, eventCallback, monitor)";
const std::string kCreateSource = "CFMachPortCreateRunLoopSource(defaultAllocator, tap, 0)";

// What a run of startMonitoring logs, with its platform behaving as `script` says.
Log startWith(FnKeyMonitor& monitor, fake::Script script) {
  fake::begin(std::move(script), &monitor);
  monitor.startMonitoring();
  return fake::end();
}

TEST(StartMonitoring, WithoutTrustSaysSoAndCreatesNoTap) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.trusted = false;
  EXPECT_EQ(startWith(monitor, script),
            (Log{"AXIsProcessTrusted", "wrote ERROR_NO_ACCESSIBILITY_PERMISSION\n"}));
  EXPECT_EQ(monitor.eventTap, nullptr);
  EXPECT_EQ(monitor.runLoopSource, nullptr);
}

TEST(StartMonitoring, RefusedTapMakesNoSourceAndEnablesNothing) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.refuseTap = true;
  EXPECT_EQ(startWith(monitor, script),
            (Log{"AXIsProcessTrusted", kCreateTap, "wrote ERROR_EVENT_TAP_FAILED\n"}));
  EXPECT_EQ(monitor.eventTap, nullptr);
  EXPECT_EQ(monitor.runLoopSource, nullptr);
}

TEST(StartMonitoring, RefusedSourceReleasesTheTapAndReportsTapFailure) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.refuseSource = true;
  EXPECT_EQ(startWith(monitor, script), (Log{"AXIsProcessTrusted", kCreateTap, kCreateSource,
                                             "CFRelease(tap)", "wrote ERROR_EVENT_TAP_FAILED\n"}));
  EXPECT_EQ(monitor.eventTap, nullptr);
  EXPECT_EQ(monitor.runLoopSource, nullptr);
}

TEST(StartMonitoring, InstallsEnablesThenSaysStartedBeforeRunning) {
  FnKeyMonitor monitor;
  EXPECT_EQ(startWith(monitor, {}),
            (Log{"AXIsProcessTrusted", kCreateTap, kCreateSource, "CFRunLoopGetCurrent",
                 "CFRunLoopAddSource(runLoop, source, commonModes)", "CGEventTapEnable(tap, true)",
                 "wrote MONITORING_STARTED\n", "CFRunLoopRun", "CFRunLoopRun returns"}));
  // A loop that returns by itself leaves everything as it was.
  EXPECT_EQ(monitor.eventTap, fake::tap());
  EXPECT_EQ(monitor.runLoopSource, fake::source());
}

TEST(StartMonitoring, ReportsEachFlagsChangeWhileRunning) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    for (CGEventFlags flags :
         {CGEventFlags{kCGEventFlagMaskSecondaryFn}, CGEventFlags{0}, CGEventFlags{0}}) {
      eventCallback(fake::proxy(), kCGEventFlagsChanged, fake::event(flags), &monitor);
    }
  };
  Log log = startWith(monitor, script);
  // Each line is readable before the next event is handled; repeats are reported again.
  Log running(log.begin() + 7, log.end());
  EXPECT_EQ(running, (Log{"CFRunLoopRun", "CGEventGetFlags(event)", "wrote FN_KEY_DOWN\n",
                          "CGEventGetFlags(event)", "wrote FN_KEY_UP\n", "CGEventGetFlags(event)",
                          "wrote FN_KEY_UP\n", "CFRunLoopRun returns"}));
}

struct CallbackCase {
  const char* name;
  CGEventType type;
  CGEventFlags flags;
  // The flags that hold in the session when the callback runs.
  CGEventFlags sessionFlags;
  Log expected;
};

void PrintTo(const CallbackCase& row, std::ostream* out) { *out << row.name; }

class EventCallback : public testing::TestWithParam<CallbackCase> {};

TEST_P(EventCallback, WritesTheFnLevelAndReturnsTheVeryEvent) {
  const CallbackCase& row = GetParam();
  FnKeyMonitor monitor;
  monitor.eventTap = fake::tap();
  monitor.runLoopSource = fake::source();
  fake::Script script;
  script.sessionFlags = row.sessionFlags;
  fake::begin(script, &monitor);
  CGEventRef event = fake::event(row.flags);
  CGEventRef returned = eventCallback(fake::proxy(), row.type, event, &monitor);
  EXPECT_EQ(fake::end(), row.expected);
  EXPECT_EQ(returned, event);
}

const CGEventFlags kOtherModifiers = kCGEventFlagMaskAlphaShift | kCGEventFlagMaskShift |
                                     kCGEventFlagMaskControl | kCGEventFlagMaskAlternate |
                                     kCGEventFlagMaskCommand;
const Log kReadsFlagsAndWritesDown{"CGEventGetFlags(event)", "wrote FN_KEY_DOWN\n"};
const Log kReadsFlagsAndWritesUp{"CGEventGetFlags(event)", "wrote FN_KEY_UP\n"};
// After a gap the level that holds now, whatever the notice's event says.
const Log kReEnablesThenSaysDown{"CGEventTapEnable(tap, true)", "CGEventSourceFlagsState(0)",
                                 "wrote FN_KEY_DOWN\n"};
const Log kReEnablesThenSaysUp{"CGEventTapEnable(tap, true)", "CGEventSourceFlagsState(0)",
                               "wrote FN_KEY_UP\n"};
constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;

INSTANTIATE_TEST_SUITE_P(
    Rows, EventCallback,
    testing::Values(
        CallbackCase{"FnAlone", kCGEventFlagsChanged, 0x800000, 0, kReadsFlagsAndWritesDown},
        CallbackCase{"EveryBitButFn", kCGEventFlagsChanged, ~CGEventFlags{0x800000}, kFn,
                     kReadsFlagsAndWritesUp},
        CallbackCase{"NoFlags", kCGEventFlagsChanged, 0, kFn, kReadsFlagsAndWritesUp},
        CallbackCase{"OtherModifiersWithoutFn", kCGEventFlagsChanged, kOtherModifiers, 0,
                     kReadsFlagsAndWritesUp},
        CallbackCase{"OtherModifiersWithFn", kCGEventFlagsChanged,
                     kOtherModifiers | kCGEventFlagMaskSecondaryFn, 0, kReadsFlagsAndWritesDown},
        CallbackCase{"KeyDown", kCGEventKeyDown, kFn, kFn, {}},
        CallbackCase{"KeyUp", kCGEventKeyUp, 0, kFn, {}},
        CallbackCase{"DisabledByTimeoutFnHeld", kCGEventTapDisabledByTimeout, 0,
                     kFn | kCGEventFlagMaskShift, kReEnablesThenSaysDown},
        CallbackCase{"DisabledByTimeoutFnUp", kCGEventTapDisabledByTimeout, kFn, kOtherModifiers,
                     kReEnablesThenSaysUp},
        CallbackCase{"DisabledByUserInputFnHeld", kCGEventTapDisabledByUserInput, 0, kFn,
                     kReEnablesThenSaysDown},
        CallbackCase{"DisabledByUserInputFnUp", kCGEventTapDisabledByUserInput, kFn, 0,
                     kReEnablesThenSaysUp}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

TEST(EventCallbackAfterTeardown, ANoticeForAReleasedTapEnablesNothingAndSaysNothing) {
  FnKeyMonitor monitor;
  for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    fake::begin({}, &monitor);
    CGEventRef event = fake::event(0);
    EXPECT_EQ(eventCallback(fake::proxy(), notice, event, &monitor), event);
    EXPECT_EQ(fake::end(), Log{}) << "notice " << notice;
  }
}

const Log kTeardown{"CGEventTapEnable(tap, false)",
                    "CFRunLoopGetCurrent",
                    "CFRunLoopRemoveSource(runLoop, source, commonModes)",
                    "CFRelease(source)",
                    "CFRelease(tap)",
                    "CFRunLoopGetCurrent",
                    "CFRunLoopStop(runLoop)"};
const Log kStopOnly{"CFRunLoopGetCurrent", "CFRunLoopStop(runLoop)"};

TEST(StopMonitoring, DisablesRemovesReleasesInReverseThenStops) {
  FnKeyMonitor monitor;
  monitor.eventTap = fake::tap();
  monitor.runLoopSource = fake::source();
  fake::begin({}, &monitor);
  monitor.stopMonitoring();
  EXPECT_EQ(fake::end(), kTeardown);
  EXPECT_EQ(monitor.eventTap, nullptr);
  EXPECT_EQ(monitor.runLoopSource, nullptr);

  fake::begin({}, &monitor);
  monitor.stopMonitoring();
  EXPECT_EQ(fake::end(), kStopOnly) << "a second call releases nothing";
}

TEST(StopMonitoring, AfterAFailedStartOnlyStopsTheLoop) {
  for (bool trusted : {false, true}) {
    FnKeyMonitor monitor;
    fake::Script script;
    script.trusted = trusted;
    script.refuseTap = true;
    startWith(monitor, script);
    fake::begin({}, &monitor);
    monitor.stopMonitoring();
    EXPECT_EQ(fake::end(), kStopOnly) << "trusted " << trusted;
  }
}

TEST(StopMonitoring, FromInsideTheRunningLoopEndsStartWithNoLine) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] { monitor.stopMonitoring(); };
  Log log = startWith(monitor, script);
  Log expected{"AXIsProcessTrusted",
               kCreateTap,
               kCreateSource,
               "CFRunLoopGetCurrent",
               "CFRunLoopAddSource(runLoop, source, commonModes)",
               "CGEventTapEnable(tap, true)",
               "wrote MONITORING_STARTED\n",
               "CFRunLoopRun"};
  expected.insert(expected.end(), kTeardown.begin(), kTeardown.end());
  expected.push_back("CFRunLoopRun returns");
  EXPECT_EQ(log, expected);
  EXPECT_EQ(monitor.eventTap, nullptr);
  EXPECT_EQ(monitor.runLoopSource, nullptr);
}

}  // namespace
