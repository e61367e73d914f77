#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "FnKeyMonitor.h"

namespace {

using Log = std::vector<std::string>;

Log operator+(Log first, const Log& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;

const std::string kCreateTap = "CGEventTapCreate(1, 0, 0, 0x1000, eventCallback, monitor)";
const Log kInstallTap{kCreateTap,
                      "CFMachPortCreateRunLoopSource(defaultAllocator, tap, 0)",
                      "CFRunLoopGetCurrent",
                      "CFRunLoopAddSource(runLoop, source, commonModes)",
                      "CGEventTapEnable(tap, true)",
                      "CFMachPortSetInvalidationCallBack(tap)",
                      "CFMachPortIsValid(tap)"};
// The same tap again, in place of one that died.
const Log kInstallNewTap{kCreateTap,
                         "CFMachPortCreateRunLoopSource(defaultAllocator, tap2, 0)",
                         "CFRunLoopGetCurrent",
                         "CFRunLoopAddSource(runLoop, source2, commonModes)",
                         "CGEventTapEnable(tap2, true)",
                         "CFMachPortSetInvalidationCallBack(tap2)",
                         "CFMachPortIsValid(tap2)"};
const Log kRemoveDeadTap{"CFRunLoopGetCurrent",
                         "CFRunLoopRemoveSource(runLoop, source, commonModes)", "CFRelease(source)",
                         "CFRelease(tap)"};
const Log kRegisterForPower{"IORegisterForSystemPower(monitor)",
                            "IONotificationPortGetRunLoopSource(powerPort)", "CFRunLoopGetCurrent",
                            "CFRunLoopAddSource(runLoop, powerSource, commonModes)"};
const Log kStarted = Log{"AXIsProcessTrusted"} + kInstallTap + kRegisterForPower +
                     Log{"wrote MONITORING_STARTED\n", "CFRunLoopRun"};
const Log kTapTeardown{"CGEventTapEnable(tap, false)", "CFRunLoopGetCurrent",
                       "CFRunLoopRemoveSource(runLoop, source, commonModes)", "CFRelease(source)",
                       "CFRelease(tap)"};
const Log kPowerTeardown{"IONotificationPortGetRunLoopSource(powerPort)",
                         "CFRunLoopGetCurrent",
                         "CFRunLoopRemoveSource(runLoop, powerSource, commonModes)",
                         "IODeregisterForSystemPower(9)",
                         "IOServiceClose(7)",
                         "IONotificationPortDestroy(powerPort)"};
const Log kStopOnly{"CFRunLoopGetCurrent", "CFRunLoopStop(runLoop)"};

// What a run of startMonitoring logs, with its platform behaving as `script` says.
Log startWith(FnKeyMonitor& monitor, fake::Script script) {
  fake::begin(std::move(script), &monitor);
  monitor.startMonitoring();
  return fake::end();
}

struct StartCase {
  const char* name;
  fake::Script script;
  Log expected;
  bool holdsTap;
};

void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

fake::Script untrusted() {
  fake::Script script;
  script.trusted = false;
  return script;
}
fake::Script refusingTap() {
  fake::Script script;
  script.refuseTap = true;
  return script;
}
fake::Script refusingSource() {
  fake::Script script;
  script.refuseSource = true;
  return script;
}
fake::Script givingADeadTap() {
  fake::Script script;
  script.firstTapValid = false;
  return script;
}
fake::Script refusingPowerRegistration() {
  fake::Script script;
  script.refusePowerRegistration = true;
  return script;
}

class StartMonitoring : public testing::TestWithParam<StartCase> {};

TEST_P(StartMonitoring, SaysOneStartLineAfterItsCalls) {
  const StartCase& row = GetParam();
  FnKeyMonitor monitor;
  EXPECT_EQ(startWith(monitor, row.script), row.expected);
  // A loop that returns by itself leaves everything as it was.
  EXPECT_EQ(monitor.eventTap, row.holdsTap ? fake::tap() : nullptr);
  EXPECT_EQ(monitor.runLoopSource, row.holdsTap ? fake::source() : nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartMonitoring,
    testing::Values(StartCase{"WithoutTrustCreatesNoTap",
                              untrusted(),
                              {"AXIsProcessTrusted", "wrote ERROR_NO_ACCESSIBILITY_PERMISSION\n"},
                              false},
                    StartCase{"RefusedTapMakesNoSourceAndEnablesNothing",
                              refusingTap(),
                              {"AXIsProcessTrusted", kCreateTap, "wrote ERROR_EVENT_TAP_FAILED\n"},
                              false},
                    StartCase{"RefusedSourceReleasesTheTap",
                              refusingSource(),
                              {"AXIsProcessTrusted", kCreateTap,
                               "CFMachPortCreateRunLoopSource(defaultAllocator, tap, 0)",
                               "CFRelease(tap)", "wrote ERROR_EVENT_TAP_FAILED\n"},
                              false},
                    StartCase{"ATapDeadAtBirthIsGivenBack", givingADeadTap(),
                              Log{"AXIsProcessTrusted"} + kInstallTap + kRemoveDeadTap +
                                  Log{"wrote ERROR_EVENT_TAP_FAILED\n"},
                              false},
                    StartCase{"InstallsEnablesRegistersThenSaysStartedBeforeRunning",
                              {},
                              kStarted + Log{"CFRunLoopRun returns"},
                              true},
                    StartCase{
                        "WithoutPowerMessagesMonitorsAllTheSame", refusingPowerRegistration(),
                        Log{"AXIsProcessTrusted"} + kInstallTap +
                            Log{"IORegisterForSystemPower(monitor)", "wrote MONITORING_STARTED\n",
                                "CFRunLoopRun", "CFRunLoopRun returns"},
                        true}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST(Monitoring, ReportsEachFlagsChangeWhileRunning) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    for (CGEventFlags flags : {kFn, CGEventFlags{0}, CGEventFlags{0}}) {
      eventCallback(fake::proxy(), kCGEventFlagsChanged, fake::event(flags), &monitor);
    }
  };
  // Each line is readable before the next event is handled; repeats are reported again.
  EXPECT_EQ(startWith(monitor, script),
            (kStarted + Log{"CGEventGetFlags(event)", "wrote FN_KEY_DOWN\n",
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

const Log kTeardown = kTapTeardown + kStopOnly;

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

TEST(StopMonitoring, FromInsideTheRunningLoopUndoesThePowerRegistrationAfterTheTap) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] { monitor.stopMonitoring(); };
  EXPECT_EQ(startWith(monitor, script),
            kStarted + kTapTeardown + kPowerTeardown + kStopOnly + Log{"CFRunLoopRun returns"});
  EXPECT_EQ(monitor.eventTap, nullptr);
  EXPECT_EQ(monitor.runLoopSource, nullptr);
  EXPECT_EQ(monitor.powerConnection, IO_OBJECT_NULL);
  EXPECT_EQ(monitor.powerNotificationPort, nullptr);
  EXPECT_EQ(monitor.powerNotifier, IO_OBJECT_NULL);
}

// The system kills the tap's port without a notice, while the loop runs.
struct InvalidationCase {
  const char* name;
  bool newTapGranted;
  Log afterTheDeadTapIsGone;
  CFMachPortRef tapAfter;
};

void PrintTo(const InvalidationCase& row, std::ostream* out) { *out << row.name; }

class TapInvalidated : public testing::TestWithParam<InvalidationCase> {};

TEST_P(TapInvalidated, ANewTapTakesItsPlaceOrTheLoopEnds) {
  const InvalidationCase& row = GetParam();
  FnKeyMonitor monitor;
  fake::Script script;
  script.refuseNewTap = !row.newTapGranted;
  script.sessionFlags = kFn;
  script.whileRunning = [] { fake::invalidate(fake::tap()); };
  EXPECT_EQ(startWith(monitor, script), kStarted + Log{"invalidated tap"} + kRemoveDeadTap +
                                            row.afterTheDeadTapIsGone +
                                            Log{"CFRunLoopRun returns"});
  EXPECT_EQ(monitor.eventTap, row.tapAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TapInvalidated,
    testing::Values(InvalidationCase{"NewTapThenTheLevelThatHolds", true,
                                     kInstallNewTap +
                                         Log{"CGEventSourceFlagsState(0)", "wrote FN_KEY_DOWN\n"},
                                     fake::secondTap()},
                    // No line: the parent sees the helper end, rather than a helper that runs deaf.
                    InvalidationCase{"NoNewTapUndoesThePowerRegistrationAndStops", false,
                                     Log{kCreateTap} + kPowerTeardown + kStopOnly, nullptr}),
    [](const testing::TestParamInfo<InvalidationCase>& info) { return info.param.name; });

TEST(TapInvalidated, AfterTeardownNothingComesBack) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    monitor.stopMonitoring();
    fake::invalidate(fake::tap());
  };
  EXPECT_EQ(startWith(monitor, script), (kStarted + kTapTeardown + kPowerTeardown + kStopOnly +
                                         Log{"invalidated tap", "CFRunLoopRun returns"}));
}

// Sleep and wake messages while the loop runs; each comes with the argument 42.
struct PowerCase {
  const char* name;
  uint32_t message;
  bool tapValidAfter;
  bool tapEnabledAfter;
  Log answer;
};

void PrintTo(const PowerCase& row, std::ostream* out) { *out << row.name; }

class PowerMessage : public testing::TestWithParam<PowerCase> {};

TEST_P(PowerMessage, IsAnsweredOrChecksTheTap) {
  const PowerCase& row = GetParam();
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    fake::script().firstTapValid = row.tapValidAfter;
    fake::script().tapEnabled = row.tapEnabledAfter;
    fake::sendPowerMessage(row.message, reinterpret_cast<void*>(intptr_t{42}));
  };
  std::ostringstream message;
  message << "power message 0x" << std::hex << row.message;
  EXPECT_EQ(startWith(monitor, script),
            kStarted + Log{message.str()} + row.answer + Log{"CFRunLoopRun returns"});
}

const Log kAllowed{"IOAllowPowerChange(7, 42)"};
const Log kSaysTheLevel{"CGEventSourceFlagsState(0)", "wrote FN_KEY_UP\n"};

INSTANTIATE_TEST_SUITE_P(
    Rows, PowerMessage,
    testing::Values(
        PowerCase{"CanSystemSleepIsAllowed", kIOMessageCanSystemSleep, true, true, kAllowed},
        PowerCase{"SystemWillSleepIsAllowed", kIOMessageSystemWillSleep, true, true, kAllowed},
        PowerCase{"SystemWillPowerOnIsNotAnswered", kIOMessageSystemWillPowerOn, true, true, {}},
        PowerCase{"SystemWillNotSleepIsNotAnswered", kIOMessageSystemWillNotSleep, true, true, {}},
        PowerCase{"WokenWithTheTapAliveSaysTheLevel", kIOMessageSystemHasPoweredOn, true, true,
                  Log{"CFMachPortIsValid(tap)", "CGEventTapIsEnabled(tap)"} + kSaysTheLevel},
        PowerCase{"WokenWithTheTapDisabledEnablesItAndSaysTheLevel", kIOMessageSystemHasPoweredOn,
                  true, false,
                  Log{"CFMachPortIsValid(tap)", "CGEventTapIsEnabled(tap)",
                      "CGEventTapEnable(tap, true)"} +
                      kSaysTheLevel},
        PowerCase{"WokenWithTheTapDeadReplacesItAndSaysTheLevel", kIOMessageSystemHasPoweredOn,
                  false, true,
                  Log{"CFMachPortIsValid(tap)"} + kRemoveDeadTap + kInstallNewTap + kSaysTheLevel}),
    [](const testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

}  // namespace
