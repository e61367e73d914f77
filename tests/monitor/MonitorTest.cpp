#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakePlatform.h"
#include "FnKeyMonitor.h"
#include "Interposed.h"
#include "ModifierKeyCodes.h"

namespace {

using Log = std::vector<std::string>;

Log operator+(Log first, const Log& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;

const std::string kCreateTap = "CGEventTapCreate(1, 0, 0, 0x1000, eventCallback, monitor)";

std::string numbered(const char* name, int number) {
  return name + (number == 1 ? std::string() : std::to_string(number));
}

// The calls that put tap `number` in place: created, its source on the main run loop, enabled
// and watched.
Log installTap(int number) {
  std::string tap = numbered("tap", number), source = numbered("source", number);
  return {kCreateTap,
          "CFMachPortCreateRunLoopSource(defaultAllocator, " + tap + ", 0)",
          "CFRunLoopGetMain",
          "CFRunLoopAddSource(runLoop, " + source + ", commonModes)",
          "CGEventTapEnable(" + tap + ", true)",
          "CFMachPortSetInvalidationCallBack(" + tap + ", callout)",
          "CFMachPortIsValid(" + tap + ")"};
}
// A dead tap's source leaves the run loop, and both are given up.
Log removeDeadTap(int number) {
  return {"CFRunLoopGetMain",
          "CFRunLoopRemoveSource(runLoop, " + numbered("source", number) + ", commonModes)",
          "CFRelease(" + numbered("source", number) + ")", "CFRelease(" + numbered("tap", number) + ")"};
}
// A living tap is disabled, no longer watched, off the run loop, invalidated so that the
// system forgets it, and given up.
Log retireTap(int number) {
  std::string tap = numbered("tap", number), source = numbered("source", number);
  return {"CGEventTapEnable(" + tap + ", false)",
          "CFMachPortSetInvalidationCallBack(" + tap + ", null)",
          "CFRunLoopGetMain",
          "CFRunLoopRemoveSource(runLoop, " + source + ", commonModes)",
          "CFMachPortInvalidate(" + tap + ")",
          "CFRelease(" + source + ")",
          "CFRelease(" + tap + ")"};
}

const Log kInstallTap = installTap(1);
const Log kRegisterForPower{"IORegisterForSystemPower(monitor)",
                            "IONotificationPortGetRunLoopSource(powerPort)", "CFRunLoopGetMain",
                            "CFRunLoopAddSource(runLoop, powerSource, commonModes)"};
const std::string kConsoleNotice = "com.apple.coregraphics.GUIConsoleSessionChanged";
const Log kObserveConsole{"CFNotificationCenterGetDarwinNotifyCenter",
                          "CFNotificationCenterAddObserver(darwinCenter, monitor, callout, " +
                              kConsoleNotice + ", null, 0)"};
// The output's writer is made once there is a tap, and its stop is watched on the main run loop.
const Log kWatchWriter{"CFFileDescriptorCreate(defaultAllocator, stopped, false, callout)",
                       "CFFileDescriptorCreateRunLoopSource(defaultAllocator, writerStop, 0)",
                       "CFRunLoopGetMain",
                       "CFRunLoopAddSource(runLoop, writerStopSource, commonModes)",
                       "CFFileDescriptorEnableCallBacks(writerStop, 1)"};
const Log kUnwatchWriter{"CFRunLoopGetMain",
                         "CFRunLoopRemoveSource(runLoop, writerStopSource, commonModes)",
                         "CFFileDescriptorInvalidate(writerStop)", "CFRelease(writerStopSource)",
                         "CFRelease(writerStop)"};
const Log kStarted = Log{"AXIsProcessTrusted"} + kInstallTap + kWatchWriter + kRegisterForPower +
                     kObserveConsole + Log{"wrote MONITORING_STARTED\n", "CFRunLoopRun"};
const Log kTapTeardown = retireTap(1);
const Log kEndSecondReading{"CFRunLoopTimerInvalidate(timer)", "CFRelease(timer)"};
// The power registration undone, then the console observer removed with a second reading still
// due, if any, and the writer's stop no longer watched.
Log registrationsTeardown(bool secondReadingDue) {
  return Log{"IONotificationPortGetRunLoopSource(powerPort)",
             "CFRunLoopGetMain",
             "CFRunLoopRemoveSource(runLoop, powerSource, commonModes)",
             "IODeregisterForSystemPower(9)",
             "IOServiceClose(7)",
             "IONotificationPortDestroy(powerPort)",
             "CFNotificationCenterGetDarwinNotifyCenter",
             "CFNotificationCenterRemoveObserver(darwinCenter, monitor, " + kConsoleNotice +
                 ", null)"} +
         (secondReadingDue ? kEndSecondReading : Log{}) + kUnwatchWriter;
}
const Log kRegistrationsTeardown = registrationsTeardown(false);
const Log kStopOnly{"CFRunLoopGetMain", "CFRunLoopStop(runLoop)"};
const Log kReadsTheSessionState{"CGEventSourceFlagsState(0)"};

// What a run of startMonitoring logs, with its platform behaving as `script` says.
Log startWith(FnKeyMonitor& monitor, fake::Script script) {
  fake::begin(std::move(script), &monitor);
  monitor.startMonitoring();
  return fake::end();
}

// For the callback called outside a run: the output's writer runs, as it does once monitoring
// has begun.
void beginWithWriter(fake::Script script, FnKeyMonitor& monitor) {
  fake::begin(std::move(script), &monitor);
  ASSERT_TRUE(monitor.output.start());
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
fake::Script refusingTapAndPostEventAccess() {
  fake::Script script = refusingTap();
  script.postEventAccess = false;
  return script;
}
fake::Script refusingSourceAndPostEventAccess() {
  fake::Script script = refusingSource();
  script.postEventAccess = false;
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
                              Log{"AXIsProcessTrusted", kCreateTap} +
                                  Log{"CGPreflightPostEventAccess",
                                      "wrote ERROR_EVENT_TAP_FAILED\n"},
                              false},
                    // A trusted answer with the system's access denied is a permission to grant,
                    // not a tap that failed.
                    StartCase{"RefusedTapWithoutPostEventAccessSaysNoPermission",
                              refusingTapAndPostEventAccess(),
                              Log{"AXIsProcessTrusted", kCreateTap} +
                                  Log{"CGPreflightPostEventAccess",
                                      "wrote ERROR_NO_ACCESSIBILITY_PERMISSION\n"},
                              false},
                    StartCase{"RefusedSourceReleasesTheTap",
                              refusingSource(),
                              Log{"AXIsProcessTrusted", kCreateTap,
                                      "CFMachPortCreateRunLoopSource(defaultAllocator, tap, 0)",
                                      "CFRelease(tap)"} +
                                  Log{"CGPreflightPostEventAccess",
                                      "wrote ERROR_EVENT_TAP_FAILED\n"},
                              false},
                    StartCase{"RefusedSourceWithoutPostEventAccessSaysNoPermission",
                              refusingSourceAndPostEventAccess(),
                              Log{"AXIsProcessTrusted", kCreateTap,
                                      "CFMachPortCreateRunLoopSource(defaultAllocator, tap, 0)",
                                      "CFRelease(tap)"} +
                                  Log{"CGPreflightPostEventAccess",
                                      "wrote ERROR_NO_ACCESSIBILITY_PERMISSION\n"},
                              false},
                    StartCase{"ATapDeadAtBirthIsGivenBack", givingADeadTap(),
                              Log{"AXIsProcessTrusted"} + kInstallTap + removeDeadTap(1) +
                                  Log{"CGPreflightPostEventAccess",
                                      "wrote ERROR_EVENT_TAP_FAILED\n"},
                              false},
                    StartCase{"InstallsEnablesRegistersThenSaysStartedBeforeRunning",
                              {},
                              kStarted + Log{"CFRunLoopRun returns"},
                              true},
                    StartCase{
                        "WithoutPowerMessagesMonitorsAllTheSame", refusingPowerRegistration(),
                        Log{"AXIsProcessTrusted"} + kInstallTap + kWatchWriter +
                            Log{"IORegisterForSystemPower(monitor)"} + kObserveConsole +
                            Log{"wrote MONITORING_STARTED\n", "CFRunLoopRun",
                                "CFRunLoopRun returns"},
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
  const Log kFnEvent{"CGEventGetIntegerValueField(event, 9)", "CGEventGetFlags(event)"};
  // Each line is readable before the next event is handled; repeats are reported again.
  EXPECT_EQ(startWith(monitor, script),
            (kStarted + kFnEvent + Log{"wrote FN_KEY_DOWN\n"} + kFnEvent +
             Log{"wrote FN_KEY_UP\n"} + kFnEvent + Log{"wrote FN_KEY_UP\n"} +
             Log{"CFRunLoopRun returns"}));
}

const char* nameOf(FnLevel level) {
  return level == FnLevel::Unsaid ? "Unsaid" : level == FnLevel::Up ? "Up" : "Down";
}

// The callback reads the key code and the flags of a flags-changed event, says the line the Fn
// rule gives, if any, remembers it as the level said last, and passes the event on. (The rule's
// own rows are in FnRuleTest.cpp.)
struct WiringCase {
  FnLevel lastLevel;
  int64_t keyCode;
  CGEventFlags flags;
  // Null when nothing is said.
  const char* line;
};

TEST(FlagsChanged, TheCallbackSaysWhatTheRuleGivesAndRemembersIt) {
  using namespace modifier_key_code;
  const WiringCase rows[] = {
      {FnLevel::Up, kFunction, kFn, "FN_KEY_DOWN"},
      {FnLevel::Down, kShift, 0, "FN_KEY_DOWN"},
      {FnLevel::Unsaid, kShift, kFn, nullptr},
  };
  for (const WiringCase& row : rows) {
    FnKeyMonitor monitor;
    monitor.lastFnLevel = row.lastLevel;
    beginWithWriter({}, monitor);
    CGEventRef event = fake::event(row.flags, row.keyCode);
    CGEventRef returned = eventCallback(fake::proxy(), kCGEventFlagsChanged, event, &monitor);
    Log expected{"CGEventGetIntegerValueField(event, 9)", "CGEventGetFlags(event)"};
    if (row.line != nullptr) expected.push_back(std::string("wrote ") + row.line + "\n");
    EXPECT_EQ(fake::end(), expected) << nameOf(row.lastLevel) << ", key " << row.keyCode;
    EXPECT_EQ(returned, event);
    FnLevel said = row.line == nullptr                        ? row.lastLevel
                   : std::string(row.line) == "FN_KEY_DOWN" ? FnLevel::Down
                                                             : FnLevel::Up;
    EXPECT_EQ(monitor.lastFnLevel, said);
  }
}

// The arrow keys put the Fn bit and the numeric-pad bit on what they touch.
constexpr CGEventFlags kArrowHeld = kFn | 0x200000;

TEST(EventCallback, OtherEventsAreReturnedUntouchedAndSayNothing) {
  for (CGEventType type : {kCGEventKeyDown, kCGEventKeyUp, kCGEventNull}) {
    FnKeyMonitor monitor;
    monitor.eventTap = fake::tap();
    monitor.runLoopSource = fake::source();
    beginWithWriter({}, monitor);
    CGEventRef event = fake::event(kFn);
    EXPECT_EQ(eventCallback(fake::proxy(), type, event, &monitor), event);
    EXPECT_EQ(fake::end(), Log{}) << "type " << type;
  }
}

// The level after a gap in what the tap could see. The session's Fn bit is set by an arrow as
// much as by Fn, so it can confirm a release or a level already said, never a new press.
struct GapCase {
  CGEventFlags sessionFlags;
  FnLevel lastLevel;
  // Null when nothing is said.
  const char* line;
};

const GapCase kGapCases[] = {
    {0, FnLevel::Unsaid, "FN_KEY_UP"},
    {0, FnLevel::Up, "FN_KEY_UP"},
    {kCGEventFlagMaskShift, FnLevel::Down, "FN_KEY_UP"},
    {kFn, FnLevel::Unsaid, nullptr},
    {kArrowHeld, FnLevel::Up, nullptr},
    {kFn | kCGEventFlagMaskShift, FnLevel::Down, "FN_KEY_DOWN"},
};

Log levelLines(const GapCase& row) {
  return row.line == nullptr ? Log{} : Log{std::string("wrote ") + row.line + "\n"};
}

std::string describe(const GapCase& row) {
  std::ostringstream out;
  out << "session flags 0x" << std::hex << row.sessionFlags << ", last level "
      << nameOf(row.lastLevel);
  return out.str();
}

// At a disable notice the system is asked too whether the process may still have a tap that
// receives key events: one is made at the tail, disabled and given up at once, never on a loop.
const std::string kCreateKeyEventTap = "CGEventTapCreate(1, 1, 0, 0x400, callout, null)";
const Log kAskTheSystem{kCreateKeyEventTap, "CGEventTapEnable(probe, false)",
                        "CFMachPortInvalidate(probe)", "CFRelease(probe)"};

TEST(LevelAfterANotice, IsAReleaseOrTheLevelSaidNeverANewPress) {
  for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    for (const GapCase& row : kGapCases) {
      FnKeyMonitor monitor;
      monitor.eventTap = fake::tap();
      monitor.runLoopSource = fake::source();
      monitor.lastFnLevel = row.lastLevel;
      fake::Script script;
      script.sessionFlags = row.sessionFlags;
      beginWithWriter(script, monitor);
      // The notice's event is no real event: nothing is read from it.
      CGEventRef event = fake::event(kFn);
      EXPECT_EQ(eventCallback(fake::proxy(), notice, event, &monitor), event);
      EXPECT_EQ(fake::end(), (Log{"AXIsProcessTrusted"} + kAskTheSystem +
                              Log{"CGEventTapEnable(tap, true)"} + kReadsTheSessionState +
                              levelLines(row)))
          << "notice " << notice << ", " << describe(row);
    }
  }
}

TEST(EventCallbackAfterTeardown, ANoticeForAReleasedTapEnablesNothingAndSaysNothing) {
  FnKeyMonitor monitor;
  for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    beginWithWriter({}, monitor);
    CGEventRef event = fake::event(0);
    EXPECT_EQ(eventCallback(fake::proxy(), notice, event, &monitor), event);
    EXPECT_EQ(fake::end(), Log{}) << "notice " << notice;
  }
}

const Log kTeardown = kTapTeardown + kStopOnly;

TEST(StopMonitoring, DisablesRemovesInvalidatesReleasesInReverseThenStops) {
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

// The tap's invalidation, which the teardown causes itself, must not look like a death: no
// new tap comes of it.
TEST(StopMonitoring, FromInsideTheRunningLoopUndoesThePowerRegistrationAfterTheTap) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] { monitor.stopMonitoring(); };
  EXPECT_EQ(startWith(monitor, script),
            kStarted + kTapTeardown + kRegistrationsTeardown + kStopOnly + Log{"CFRunLoopRun returns"});
  EXPECT_EQ(monitor.eventTap, nullptr);
  EXPECT_EQ(monitor.runLoopSource, nullptr);
  EXPECT_EQ(monitor.notices.powerConnection, IO_OBJECT_NULL);
  EXPECT_EQ(monitor.notices.powerNotificationPort, nullptr);
  EXPECT_EQ(monitor.notices.powerNotifier, IO_OBJECT_NULL);
}

// For every gap case: `cause` runs in the loop after the level `row.lastLevel` was said, the
// calls in `replacement` follow it, and tap 2 takes the place of the first before the level
// after the gap is said (or not).
void expectTheTapReplacedThenWhatTheGapAllows(const std::function<void()>& cause,
                                               const Log& replacement) {
  for (const GapCase& row : kGapCases) {
    FnKeyMonitor monitor;
    fake::Script script;
    script.sessionFlags = row.sessionFlags;
    script.whileRunning = [&] {
      monitor.lastFnLevel = row.lastLevel;
      cause();
    };
    EXPECT_EQ(startWith(monitor, script), kStarted + replacement + kReadsTheSessionState +
                                              levelLines(row) + Log{"CFRunLoopRun returns"})
        << describe(row);
    EXPECT_EQ(monitor.eventTap, fake::tap(2));
    EXPECT_EQ(monitor.runLoopSource, fake::source(2));
  }
}

TEST(TapInvalidated, ANewTapTakesItsPlaceAndSaysWhatTheGapAllows) {
  expectTheTapReplacedThenWhatTheGapAllows([] { fake::invalidate(fake::tap()); },
                                           Log{"invalidated tap"} + removeDeadTap(1) +
                                               installTap(2));
}

// No line: the parent sees the helper end, rather than a helper that runs deaf.
TEST(TapInvalidated, WithoutANewTapTheRegistrationIsUndoneAndTheLoopStops) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.refuseNewTap = true;
  script.whileRunning = [] { fake::invalidate(fake::tap()); };
  EXPECT_EQ(startWith(monitor, script), kStarted + Log{"invalidated tap"} + removeDeadTap(1) +
                                            Log{kCreateTap} + kRegistrationsTeardown + kStopOnly +
                                            Log{"CFRunLoopRun returns"});
  EXPECT_EQ(monitor.eventTap, nullptr);
}

TEST(TapInvalidated, AfterTeardownNothingComesBack) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    monitor.stopMonitoring();
    fake::invalidate(fake::tap());
  };
  EXPECT_EQ(startWith(monitor, script), (kStarted + kTapTeardown + kRegistrationsTeardown + kStopOnly +
                                         Log{"invalidated tap", "CFRunLoopRun returns"}));
}

// Sleep and wake messages while the loop runs; each comes with the argument 42.
struct PowerCase {
  const char* name;
  uint32_t message;
  Log answer;
};

void PrintTo(const PowerCase& row, std::ostream* out) { *out << row.name; }

std::string powerMessage(uint32_t message) {
  std::ostringstream out;
  out << "power message 0x" << std::hex << message;
  return out.str();
}

class PowerMessage : public testing::TestWithParam<PowerCase> {};

TEST_P(PowerMessage, IsAnsweredOrLeftAlone) {
  const PowerCase& row = GetParam();
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    fake::sendPowerMessage(row.message, reinterpret_cast<void*>(intptr_t{42}));
  };
  EXPECT_EQ(startWith(monitor, script),
            kStarted + Log{powerMessage(row.message)} + row.answer + Log{"CFRunLoopRun returns"});
}

const Log kAllowed{"IOAllowPowerChange(7, 42)"};

INSTANTIATE_TEST_SUITE_P(
    Rows, PowerMessage,
    testing::Values(
        PowerCase{"CanSystemSleepIsAllowed", kIOMessageCanSystemSleep, kAllowed},
        PowerCase{"SystemWillSleepIsAllowed", kIOMessageSystemWillSleep, kAllowed},
        PowerCase{"SystemWillPowerOnIsNotAnswered", kIOMessageSystemWillPowerOn, {}},
        PowerCase{"SystemWillNotSleepIsNotAnswered", kIOMessageSystemWillNotSleep, {}}),
    [](const testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

// A tap can stop receiving after a wake while it still says it is valid and enabled: each wake
// puts a new tap on the run loop before the old one is taken out, so that no event is missed
// and none reaches both.
TEST(Wake, RenewsTheTapBeforeRetiringTheOldAndSaysWhatTheGapAllows) {
  expectTheTapReplacedThenWhatTheGapAllows(
      [] { fake::sendPowerMessage(kIOMessageSystemHasPoweredOn, nullptr); },
      Log{powerMessage(kIOMessageSystemHasPoweredOn)} + installTap(2) + retireTap(1));
}

TEST(Wake, EachWakeRenewsAgainAndEventsAfterItGiveOneLineEach) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    for (int wake = 0; wake < 3; ++wake) {
      fake::sendPowerMessage(kIOMessageSystemHasPoweredOn, nullptr);
    }
    eventCallback(fake::proxy(), kCGEventFlagsChanged, fake::event(kFn), &monitor);
    // The old tap is dead to the monitor: its death starts nothing.
    fake::invalidate(fake::tap(1));
  };
  const std::string wake = powerMessage(kIOMessageSystemHasPoweredOn);
  const Log kSaysUp = kReadsTheSessionState + Log{"wrote FN_KEY_UP\n"};
  Log expected = kStarted;
  for (int renewed = 2; renewed <= 4; ++renewed) {
    expected = expected + Log{wake} + installTap(renewed) + retireTap(renewed - 1) + kSaysUp;
  }
  expected = expected + Log{"CGEventGetIntegerValueField(event, 9)", "CGEventGetFlags(event)",
                            "wrote FN_KEY_DOWN\n", "invalidated tap", "CFRunLoopRun returns"};
  EXPECT_EQ(startWith(monitor, script), expected);
  EXPECT_EQ(monitor.eventTap, fake::tap(4));
}

// As when a dead tap cannot be replaced: the old one goes too, and the helper ends.
TEST(Wake, WithoutANewTapEndsMonitoring) {
  for (bool refused : {true, false}) {
    FnKeyMonitor monitor;
    fake::Script script;
    script.refuseNewTap = refused;
    script.laterTapsValid = false;
    script.whileRunning = [] { fake::sendPowerMessage(kIOMessageSystemHasPoweredOn, nullptr); };
    Log newTap = refused ? Log{kCreateTap} : installTap(2) + removeDeadTap(2);
    Log expected = kStarted + Log{powerMessage(kIOMessageSystemHasPoweredOn)} + newTap +
                   kTapTeardown + kRegistrationsTeardown + kStopOnly + Log{"CFRunLoopRun returns"};
    EXPECT_EQ(startWith(monitor, script), expected)
        << (refused ? "refused" : "dead at birth");
    EXPECT_EQ(monitor.eventTap, nullptr);
  }
}

// A process that has lost Accessibility keeps its active tap in the session's chain, where
// every event waits for it until it times out: enabled again, it would stall the user's input
// at each change. The helper ends instead, so that its parent sees it go; whether its own cached
// answer says so, or only the system does. The callback only disables the tap and stops the
// loop: the tap is given up, and everything else undone, once the loop has returned.
TEST(NoticeAfterTrustIsTakenAway, DisablesTheTapStopsTheLoopAndTearsDownAfterIt) {
  const Log kDisableAndStop{"CGEventTapEnable(tap, false)", "CFRunLoopGetMain",
                            "CFRunLoopStop(runLoop)"};
  const Log kRestOfTheTeardown = Log(kTapTeardown.begin() + 1, kTapTeardown.end()) +
                                 kRegistrationsTeardown;
  for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    for (bool cachedAnswer : {false, true}) {
      FnKeyMonitor monitor;
      fake::Script script;
      script.trustedLater = cachedAnswer;
      script.keyEventTapGranted = false;
      script.whileRunning = [&] {
        CGEventRef event = fake::event(0);
        EXPECT_EQ(eventCallback(fake::proxy(), notice, event, &monitor), event);
        // What the loop may still run before it returns starts nothing.
        fake::sendPowerMessage(kIOMessageSystemHasPoweredOn, nullptr);
        fake::postConsoleSessionChanged();
        fake::invalidate(fake::tap());
        eventCallback(fake::proxy(), notice, fake::event(0), &monitor);
      };
      Log asked = cachedAnswer ? Log{kCreateKeyEventTap} : Log{};
      EXPECT_EQ(startWith(monitor, script),
                (kStarted + Log{"AXIsProcessTrusted"} + asked + kDisableAndStop +
                 Log{powerMessage(kIOMessageSystemHasPoweredOn), "console session changed",
                     "invalidated tap", "CFRunLoopRun returns"} +
                 kRestOfTheTeardown))
          << "notice " << notice << (cachedAnswer ? ", trusted by its cache" : ", untrusted");
      EXPECT_EQ(monitor.eventTap, nullptr);
      EXPECT_EQ(monitor.notices.powerConnection, IO_OBJECT_NULL);
    }
  }
}

// What a reading of the console session reads, as the script has it.
Log readsTheConsole(fake::Console console) {
  Log reads{"CGSessionCopyCurrentDictionary"};
  if (console == fake::Console::NoDictionary) return reads;
  return reads + Log{"CFDictionaryGetValue(sessionDictionary, kCGSSessionOnConsoleKey)",
                     "CFRelease(sessionDictionary)"};
}

// Each notice makes the second reading due a second later: a new one-shot timer on the main
// run loop, or the one already due put off.
const Log kScheduleSecondReading{
    "CFRunLoopTimerCreate(defaultAllocator, 1001, 0, 0, 0, callout, monitor)", "CFRunLoopGetMain",
    "CFRunLoopAddTimer(runLoop, timer, commonModes)"};
const Log kPostponeSecondReading{"CFRunLoopTimerSetNextFireDate(timer, 1001)"};

// A notice, and what it reads of the session; `first` when no second reading is due yet.
Log noticeReads(fake::Console console, bool first = true) {
  return Log{"console session changed"} +
         (first ? kScheduleSecondReading : kPostponeSecondReading) + readsTheConsole(console);
}

// A session tap has been seen dead once the user is back: a notice that finds the session on
// the console gets a new tap, as a wake does. Only a session known to be away counts as away.
TEST(ConsoleSessionChanged, OnTheConsoleRenewsTheTapAndSaysWhatTheGapAllows) {
  for (fake::Console console :
       {fake::Console::On, fake::Console::NoKey, fake::Console::NoDictionary}) {
    SCOPED_TRACE(static_cast<int>(console));
    expectTheTapReplacedThenWhatTheGapAllows(
        [console] {
          fake::script().console = console;
          fake::postConsoleSessionChanged();
        },
        noticeReads(console) + installTap(2) + retireTap(1));
  }
}

// Away from the console the session sits in no event chain, and nothing of it can be held; a
// wake or a notice then makes no tap, and coming back makes one.
TEST(ConsoleSessionChanged, AwayGivesUpTheTapReleasesFnAndBackMakesANewOne) {
  for (FnLevel last : {FnLevel::Unsaid, FnLevel::Up, FnLevel::Down}) {
    FnKeyMonitor monitor;
    fake::Script script;
    script.console = fake::Console::Away;
    script.whileRunning = [&] {
      monitor.lastFnLevel = last;
      fake::postConsoleSessionChanged();
      fake::postConsoleSessionChanged();
      fake::sendPowerMessage(kIOMessageSystemHasPoweredOn, nullptr);
      eventCallback(fake::proxy(), kCGEventTapDisabledByTimeout, fake::event(0), &monitor);
      fake::script().console = fake::Console::On;
      fake::postConsoleSessionChanged();
    };
    Log released = last == FnLevel::Down ? Log{"wrote FN_KEY_UP\n"} : Log{};
    EXPECT_EQ(startWith(monitor, script),
              (kStarted + noticeReads(fake::Console::Away) + kTapTeardown + released +
               noticeReads(fake::Console::Away, false) +
               Log{powerMessage(kIOMessageSystemHasPoweredOn)} +
               noticeReads(fake::Console::On, false) + installTap(2) + kReadsTheSessionState +
               Log{"wrote FN_KEY_UP\n", "CFRunLoopRun returns"}))
        << "last level " << nameOf(last);
    EXPECT_EQ(monitor.eventTap, fake::tap(2));
  }
}

// No line: the parent sees the helper end, rather than one that runs deaf.
TEST(ConsoleSessionChanged, BackWithoutANewTapEndsMonitoring) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.console = fake::Console::Away;
  script.refuseNewTap = true;
  script.whileRunning = [&] {
    fake::postConsoleSessionChanged();
    fake::script().console = fake::Console::On;
    fake::postConsoleSessionChanged();
  };
  EXPECT_EQ(startWith(monitor, script),
            kStarted + noticeReads(fake::Console::Away) + kTapTeardown +
                noticeReads(fake::Console::On, false) + Log{kCreateTap} +
                registrationsTeardown(true) + kStopOnly + Log{"CFRunLoopRun returns"});
}

// The session's dictionary may not yet hold the new value when the notice comes: a second
// after it the session is read again, and what that finds is acted on as at a notice. Each row:
// what the notice finds, what the second reading finds, and what each does after a last line
// of FN_KEY_DOWN while the session's Fn bit is clear.
struct SecondReadingCase {
  const char* name;
  fake::Console atNotice, atSecondReading;
  Log noticeDoes, secondReadingDoes;
  CFMachPortRef tapAfter;
};

void PrintTo(const SecondReadingCase& row, std::ostream* out) { *out << row.name; }

class SecondReading : public testing::TestWithParam<SecondReadingCase> {};

TEST_P(SecondReading, ActsOnWhatItFindsAsANoticeDoesAndThenNoTimerIsLeft) {
  const SecondReadingCase& row = GetParam();
  FnKeyMonitor monitor;
  fake::Script script;
  script.console = row.atNotice;
  script.whileRunning = [&] {
    monitor.lastFnLevel = FnLevel::Down;
    fake::postConsoleSessionChanged();
    fake::script().console = row.atSecondReading;
    fake::fireTimer();
    fake::fireTimer();
  };
  EXPECT_EQ(startWith(monitor, script),
            (kStarted + noticeReads(row.atNotice) + row.noticeDoes + Log{"timer fires"} +
             kEndSecondReading + readsTheConsole(row.atSecondReading) + row.secondReadingDoes +
             Log{"timer fires", "CFRunLoopRun returns"}));
  EXPECT_EQ(monitor.eventTap, row.tapAfter);
  EXPECT_EQ(monitor.notices.secondReading, nullptr);
}

const Log kSaysUpAfterTheGap = kReadsTheSessionState + Log{"wrote FN_KEY_UP\n"};

INSTANTIATE_TEST_SUITE_P(
    Rows, SecondReading,
    testing::Values(
        SecondReadingCase{"LeftWhileTheNoticeFoundItOn", fake::Console::On, fake::Console::Away,
                          installTap(2) + retireTap(1) + kSaysUpAfterTheGap, retireTap(2),
                          nullptr},
        SecondReadingCase{"BackWhileTheNoticeFoundItAway", fake::Console::Away,
                          fake::Console::On, retireTap(1) + Log{"wrote FN_KEY_UP\n"},
                          installTap(2) + kSaysUpAfterTheGap, fake::tap(2)},
        SecondReadingCase{"OnBothTimes", fake::Console::On, fake::Console::On,
                          installTap(2) + retireTap(1) + kSaysUpAfterTheGap,
                          installTap(3) + retireTap(2) + kSaysUpAfterTheGap, fake::tap(3)},
        SecondReadingCase{"AwayBothTimes", fake::Console::Away, fake::Console::Away,
                          retireTap(1) + Log{"wrote FN_KEY_UP\n"}, {}, nullptr}),
    [](const testing::TestParamInfo<SecondReadingCase>& info) { return info.param.name; });

// Everything the monitor wrote, in the order it arrived.
std::string written(const Log& log) {
  std::string all;
  for (const std::string& entry : log) {
    if (entry.rfind("wrote ", 0) == 0) all += entry.substr(6);
  }
  return all;
}

// A reader that stops reading must not hold up the callback, and with it the session's input:
// the callback only hands its line to the output's writer, whatever the output does; even where
// poll says there is room and the write then waits, as xnu's may for a pipe that may not grow.
// Once there is room the lines follow in order: the one the writer had taken, then the queue.
TEST(FullOutput, TheCallbackNeverWaitsAndTheLinesFollowInOrderOnceThereIsRoom) {
  constexpr int kBurst = 40;
  for (bool pollSaysRoom : {false, true}) {
    FnKeyMonitor monitor;
    fake::Script script;
    size_t outputCallsDuringTheBurst = 0;
    std::chrono::steady_clock::duration slowest{};
    script.whileRunning = [&] {
      eventCallback(fake::proxy(), kCGEventFlagsChanged, fake::event(kFn), &monitor);
      fake::stopReadingAndFillOutput();
      interposed::pollSaysOutputHasRoom = pollSaysRoom;
      size_t callsBefore = interposed::mainThreadOutputCalls.load();
      for (int index = 1; index <= kBurst; ++index) {
        auto start = std::chrono::steady_clock::now();
        eventCallback(fake::proxy(), kCGEventFlagsChanged, fake::event(index % 2 ? 0 : kFn),
                      &monitor);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        // The writer has taken the first line of the burst and waits with it.
        while (index == 1 && !interposed::outputWriteUnderWay() &&
               !(interposed::writerAsleep() && interposed::writerWaitsForRoom())) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
      outputCallsDuringTheBurst = interposed::mainThreadOutputCalls.load() - callsBefore;
      interposed::pollSaysOutputHasRoom = false;
      fake::drainOutput();
    };
    auto line = [](int index) { return index % 2 ? "FN_KEY_UP\n" : "FN_KEY_DOWN\n"; };
    std::string expected = std::string("MONITORING_STARTED\n") + line(0);
    for (int index = 1; index <= kBurst; ++index) expected += line(index);
    EXPECT_EQ(written(startWith(monitor, script)), expected) << "poll says room " << pollSaysRoom;
    EXPECT_EQ(outputCallsDuringTheBurst, 0u) << "the callback touched standard output";
    EXPECT_LT(slowest, std::chrono::milliseconds(500)) << "the callback waited";
  }
}

// A reader that goes with nothing said is noticed by the writer at once, and the main run loop
// then tears monitoring down as a stop does.
TEST(ReaderGone, TheWriterStopsAndMonitoringEndsAsAStopDoes) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [] {
    fake::closeReader();
    fake::writerStopped();
  };
  EXPECT_EQ(startWith(monitor, script),
            (kStarted + Log{"reader closes", "writer stopped"} + kTapTeardown +
             kRegistrationsTeardown + kStopOnly + Log{"CFRunLoopRun returns"}));
  EXPECT_EQ(monitor.eventTap, nullptr);
}

TEST(ConsoleSessionChanged, AfterTeardownIsNotHeard) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    monitor.stopMonitoring();
    fake::postConsoleSessionChanged();
  };
  EXPECT_EQ(startWith(monitor, script),
            (kStarted + kTapTeardown + kRegistrationsTeardown + kStopOnly +
             Log{"console session changed", "CFRunLoopRun returns"}));
}

// A tap that took another's place is watched as the first was: when it dies in turn, after a
// wake's renewal or after an earlier death, a new tap takes its place too.
TEST(TapInvalidated, ATapThatTookAnothersPlaceIsReplacedWhenItDies) {
  const std::string wake = powerMessage(kIOMessageSystemHasPoweredOn);
  const std::pair<std::function<void()>, Log> firstReplacements[] = {
      {[] { fake::invalidate(fake::tap()); },
       Log{"invalidated tap"} + removeDeadTap(1) + installTap(2)},
      {[] { fake::sendPowerMessage(kIOMessageSystemHasPoweredOn, nullptr); },
       Log{wake} + installTap(2) + retireTap(1)},
  };
  const Log kSaysUp = kReadsTheSessionState + Log{"wrote FN_KEY_UP\n"};
  for (const auto& [replace, replacement] : firstReplacements) {
    FnKeyMonitor monitor;
    fake::Script script;
    script.whileRunning = [&replace = replace] {
      replace();
      fake::invalidate(fake::tap(2));
    };
    EXPECT_EQ(startWith(monitor, script),
              kStarted + replacement + kSaysUp + Log{"invalidated tap2"} + removeDeadTap(2) +
                  installTap(3) + kSaysUp + Log{"CFRunLoopRun returns"})
        << replacement.front();
    EXPECT_EQ(monitor.eventTap, fake::tap(3));
  }
}

}  // namespace
