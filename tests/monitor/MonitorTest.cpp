// The monitor over the fake platform: what it says, what it holds of the platform while it
// runs, and what it leaves, in each situation a Mac can put it in; the order of what happens
// only where the order is the behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakePlatform.h"
#include "FnKeyMonitor.h"
#include "Interposed.h"
#include "ModifierKeyCodes.h"

namespace {

using Lines = std::vector<std::string>;
using Taps = std::map<std::string, std::string>;
using fake::Held;

Lines operator+(Lines first, const Lines& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
// The arrow keys put the Fn bit and the numeric-pad bit on what they touch.
constexpr CGEventFlags kArrowHeld = kFn | 0x200000;

const Lines kStarted{"MONITORING_STARTED"};
const char* const kEnabled = "enabled";
const char* const kDisabled = "disabled";
// Out of the system: taken out by the monitor, which disables it first, or dead.
const char* const kTakenOut = "disabled, invalidated";
const char* const kDied = "enabled, invalidated";

std::string numbered(const char* name, int number) {
  return name + (number == 1 ? std::string() : std::to_string(number));
}

// What the monitor holds while it monitors through tap `number`, all its taps being `taps`.
Held monitoringWith(int number, Taps taps) {
  std::string tap = numbered("tap", number), source = numbered("source", number);
  return {std::move(taps),
          {source, "powerSource", "writerStopSource"},
          {tap, source, "writerStop", "writerStopSource", "powerConnection", "powerNotifier",
           "powerPort"},
          {"console session", "power", "writer's stop"}};
}
// The same while the session is away from the console: no tap.
Held awayWith(Taps taps) {
  return {std::move(taps),
          {"powerSource", "writerStopSource"},
          {"writerStop", "writerStopSource", "powerConnection", "powerNotifier", "powerPort"},
          {"console session", "power", "writer's stop"}};
}
// With the second reading due.
Held withSecondReading(Held held) {
  held.onLoop.insert("timer");
  held.owned.insert("timer");
  return held;
}
// Once everything is undone: nothing held, nothing observed.
Held tornDownWith(Taps taps) { return {std::move(taps), {}, {}, {}}; }

const Held kMonitoring = monitoringWith(1, {{"tap", kEnabled}});
const Held kTornDown = tornDownWith({{"tap", kTakenOut}});

// A run of startMonitoring, with its platform behaving as `script` says; any fault fails it.
fake::Outcome run(FnKeyMonitor& monitor, fake::Script script) {
  fake::begin(std::move(script));
  monitor.startMonitoring();
  fake::Outcome outcome = fake::end();
  EXPECT_EQ(outcome.faults, Lines{});
  return outcome;
}

fake::Outcome run(fake::Script script) {
  FnKeyMonitor monitor;
  return run(monitor, std::move(script));
}

bool happened(const char* what) {
  Lines history = fake::history();
  return std::find(history.begin(), history.end(), what) != history.end();
}

const char* lineOf(FnLevel level) { return level == FnLevel::Down ? "FN_KEY_DOWN" : "FN_KEY_UP"; }

const char* nameOf(std::optional<FnLevel> level) {
  return !level ? "none" : level == FnLevel::Up ? "Up" : "Down";
}

// Has the running monitor say `level` with a change of Fn's, as the level said last (nothing
// for none); gives the line it says.
Lines sayLevel(std::optional<FnLevel> level) {
  if (!level) return {};
  fake::callBack(kCGEventFlagsChanged, fake::event(level == FnLevel::Down ? kFn : 0));
  return {lineOf(*level)};
}

// A start, as the platform answers it: what it refuses, the lines the monitor says and when,
// and what the run leaves once the loop has returned by itself.
enum Refused : unsigned {
  kNothing = 0,
  kTrust = 1,
  kTap = 2,
  kSource = 4,
  kALiveTap = 8,
  kPostEventAccess = 16,
  kPowerMessages = 32,
};

struct StartCase {
  const char* name;
  unsigned refused;
  Lines history;
  Held left;
};

void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

class StartMonitoring : public testing::TestWithParam<StartCase> {};

TEST_P(StartMonitoring, SaysOneStartLineOnceTheTapListensAndLeavesWhatItSays) {
  const StartCase& row = GetParam();
  fake::Script script;
  script.trusted = (row.refused & kTrust) == 0;
  script.refuseTap = (row.refused & kTap) != 0;
  script.refuseSource = (row.refused & kSource) != 0;
  script.firstTapValid = (row.refused & kALiveTap) == 0;
  script.postEventAccess = (row.refused & kPostEventAccess) == 0;
  script.refusePowerRegistration = (row.refused & kPowerMessages) != 0;
  Lines history;
  script.whileRunning = [&history] { history = fake::history(); };
  fake::Outcome outcome = run(script);
  if (history.empty()) history = fake::history();
  EXPECT_EQ(history, row.history);
  EXPECT_EQ(outcome.left, row.left);
}

const Lines kSaysNoPermission{"said ERROR_NO_ACCESSIBILITY_PERMISSION"};
const Lines kSaysTapFailed{"said ERROR_EVENT_TAP_FAILED"};
// The writer, and the watch on its stop, come only once there is a tap: an error line costs no
// thread.
const Lines kRuns{"listening: tap", "writer's stop watched", "said MONITORING_STARTED",
                  "loop runs"};

Held withoutPowerMessages(Held held) {
  held.onLoop.erase("powerSource");
  for (const char* name : {"powerConnection", "powerNotifier", "powerPort"}) held.owned.erase(name);
  held.observed.erase("power");
  return held;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartMonitoring,
    testing::Values(StartCase{"WithoutTrustCreatesNoTap", kTrust, kSaysNoPermission, {}},
                    StartCase{"RefusedTapMakesNoSourceAndEnablesNothing", kTap, kSaysTapFailed, {}},
                    // A trusted answer with the system's access denied is a permission to grant,
                    // not a tap that failed.
                    StartCase{"RefusedTapWithoutPostEventAccessSaysNoPermission",
                              kTap | kPostEventAccess,
                              kSaysNoPermission,
                              {}},
                    StartCase{"RefusedSourceReleasesTheTap", kSource, kSaysTapFailed,
                              tornDownWith({{"tap", kDisabled}})},
                    StartCase{"RefusedSourceWithoutPostEventAccessSaysNoPermission",
                              kSource | kPostEventAccess, kSaysNoPermission,
                              tornDownWith({{"tap", kDisabled}})},
                    StartCase{"ATapDeadAtBirthIsGivenBack", kALiveTap, kSaysTapFailed,
                              tornDownWith({{"tap", kDied}})},
                    StartCase{"InstallsEnablesRegistersThenSaysStartedBeforeRunning", kNothing,
                              kRuns, kMonitoring},
                    StartCase{"WithoutPowerMessagesMonitorsAllTheSame", kPowerMessages, kRuns,
                              withoutPowerMessages(kMonitoring)}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Each line is readable before the next event is handled; repeats are said again.
TEST(Monitoring, ReportsEachFlagsChangeWhileRunning) {
  fake::Script script;
  script.whileRunning = [] {
    Lines expected = kStarted;
    for (CGEventFlags flags : {kFn, CGEventFlags{0}, CGEventFlags{0}}) {
      fake::callBack(kCGEventFlagsChanged, fake::event(flags));
      expected.push_back(flags == 0 ? "FN_KEY_UP" : "FN_KEY_DOWN");
      EXPECT_EQ(fake::said(), expected);
    }
  };
  fake::Outcome outcome = run(script);
  EXPECT_EQ(outcome.said, (kStarted + Lines{"FN_KEY_DOWN", "FN_KEY_UP", "FN_KEY_UP"}));
  EXPECT_EQ(outcome.left, kMonitoring);
}

// The callback reads the key code and the flags of a flags-changed event, says the line the Fn
// rule gives, if any, remembers it as the level said last, and passes the event on. (The rule's
// own rows are in FnRuleTest.cpp.) What it remembers shows at the next change of Shift with the
// Fn bit set, which repeats the level said last and says nothing before any.
struct WiringCase {
  std::optional<FnLevel> lastLevel;
  int64_t keyCode;
  CGEventFlags flags;
  std::optional<FnLevel> said;
};

TEST(FlagsChanged, TheCallbackSaysWhatTheRuleGivesAndRemembersIt) {
  using namespace modifier_key_code;
  const WiringCase rows[] = {
      {FnLevel::Up, kFunction, kFn, FnLevel::Down},
      {FnLevel::Down, kShift, 0, FnLevel::Down},
      {std::nullopt, kShift, kFn, std::nullopt},
  };
  for (const WiringCase& row : rows) {
    fake::Script script;
    Lines expected;
    script.whileRunning = [&] {
      expected = kStarted + sayLevel(row.lastLevel);
      CGEventRef event = fake::event(row.flags, row.keyCode);
      EXPECT_EQ(fake::callBack(kCGEventFlagsChanged, event), event);
      std::optional<FnLevel> remembered = row.said ? row.said : row.lastLevel;
      if (row.said) expected.push_back(lineOf(*row.said));
      fake::callBack(kCGEventFlagsChanged, fake::event(kFn | kCGEventFlagMaskShift, kShift));
      if (remembered) expected.push_back(lineOf(*remembered));
    };
    EXPECT_EQ(run(script).said, expected) << nameOf(row.lastLevel) << ", key " << row.keyCode;
  }
}

TEST(EventCallback, OtherEventsAreReturnedUntouchedAndSayNothing) {
  for (CGEventType type : {kCGEventKeyDown, kCGEventKeyUp, kCGEventNull}) {
    fake::Script script;
    script.whileRunning = [type] {
      CGEventRef event = fake::event(kFn);
      EXPECT_EQ(fake::callBack(type, event), event);
      EXPECT_EQ(fake::held(), kMonitoring);
    };
    EXPECT_EQ(run(script).said, kStarted) << "type " << type;
  }
}

// The level after a gap in what the tap could see. The session's Fn bit is set by an arrow as
// much as by Fn, so it can confirm a release or a level already said, never a new press.
struct GapCase {
  CGEventFlags sessionFlags;
  std::optional<FnLevel> lastLevel;
  std::optional<FnLevel> said;
};

const GapCase kGapCases[] = {
    {0, std::nullopt, FnLevel::Up},
    {0, FnLevel::Up, FnLevel::Up},
    {kCGEventFlagMaskShift, FnLevel::Down, FnLevel::Up},
    {kFn, std::nullopt, std::nullopt},
    {kArrowHeld, FnLevel::Up, std::nullopt},
    {kFn | kCGEventFlagMaskShift, FnLevel::Down, FnLevel::Down},
};

Lines levelLines(const GapCase& row) { return row.said ? Lines{lineOf(*row.said)} : Lines{}; }

std::string describe(const GapCase& row) {
  std::ostringstream out;
  out << "session flags 0x" << std::hex << row.sessionFlags << ", last level "
      << nameOf(row.lastLevel);
  return out.str();
}

// At a disable notice the system is asked too whether the process may still have a tap that
// receives key events: one is made at the tail, and taken out and given up at once, never on a
// loop. The tap is enabled again.
TEST(LevelAfterANotice, IsAReleaseOrTheLevelSaidNeverANewPress) {
  for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    for (const GapCase& row : kGapCases) {
      fake::Script script;
      script.sessionFlags = row.sessionFlags;
      Lines expected;
      script.whileRunning = [&] {
        expected = kStarted + sayLevel(row.lastLevel) + levelLines(row);
        // The notice's event is no real event: nothing is read from it.
        CGEventRef event = fake::event(kFn);
        EXPECT_EQ(fake::callBack(notice, event), event);
      };
      fake::Outcome outcome = run(script);
      EXPECT_EQ(outcome.said, expected) << "notice " << notice << ", " << describe(row);
      EXPECT_EQ(outcome.left, monitoringWith(1, {{"tap", kEnabled}, {"probe", kTakenOut}}))
          << "notice " << notice << ", " << describe(row);
    }
  }
}

TEST(EventCallbackAfterTeardown, ANoticeForAReleasedTapEnablesNothingAndSaysNothing) {
  for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    FnKeyMonitor monitor;
    fake::Script script;
    script.whileRunning = [&] {
      monitor.stopMonitoring();
      CGEventRef event = fake::event(0);
      EXPECT_EQ(fake::callBack(notice, event), event);
    };
    fake::Outcome outcome = run(monitor, script);
    EXPECT_EQ(outcome.said, kStarted) << "notice " << notice;
    EXPECT_EQ(outcome.left, kTornDown) << "notice " << notice;
  }
}

// The tap leaves the system, everything is given back once, and the loop stops; a second stop
// only stops the loop again.
TEST(StopMonitoring, TakesTheTapOutReleasesEverythingOnceAndStopsTheLoop) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    monitor.stopMonitoring();
    EXPECT_EQ(fake::held(), kTornDown);
    EXPECT_TRUE(happened("loop stopped"));
    size_t historyBefore = fake::history().size();
    monitor.stopMonitoring();
    EXPECT_EQ(fake::held(), kTornDown) << "a second call releases nothing";
    EXPECT_EQ(fake::history().size(), historyBefore + 1) << "a second call stops the loop";
  };
  EXPECT_EQ(run(monitor, script).left, kTornDown);
}

TEST(StopMonitoring, AfterAFailedStartOnlyStopsTheLoop) {
  for (bool trusted : {false, true}) {
    FnKeyMonitor monitor;
    fake::Script script;
    script.trusted = trusted;
    script.refuseTap = true;
    run(monitor, script);
    fake::begin({});
    monitor.stopMonitoring();
    EXPECT_EQ(fake::history(), Lines{"loop stopped"}) << "trusted " << trusted;
    fake::Outcome outcome = fake::end();
    EXPECT_EQ(outcome.faults, Lines{}) << "trusted " << trusted;
    EXPECT_EQ(outcome.left, Held{}) << "trusted " << trusted;
  }
}

// The tap's invalidation, which the teardown causes itself, must not look like a death: no
// new tap comes of it.
TEST(StopMonitoring, FromInsideTheRunningLoopUndoesEverythingAndMakesNoNewTap) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] { monitor.stopMonitoring(); };
  fake::Outcome outcome = run(monitor, script);
  EXPECT_EQ(outcome.left, kTornDown);
  EXPECT_EQ(outcome.said, kStarted);
}

// For every gap case: `cause` runs in the loop after the level `row.lastLevel` was said, and
// tap 2 takes the place of the first before the level after the gap is said (or not); then the
// monitor holds `held`. Where `renewed`, the new tap listens before the old one stops.
void expectTheTapReplacedThenWhatTheGapAllows(const std::function<void()>& cause, const Held& held,
                                              bool renewed) {
  for (const GapCase& row : kGapCases) {
    fake::Script script;
    script.sessionFlags = row.sessionFlags;
    Lines expected, history;
    script.whileRunning = [&] {
      expected = kStarted + sayLevel(row.lastLevel) + levelLines(row);
      size_t before = fake::history().size();
      cause();
      history = fake::history();
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(before));
    };
    fake::Outcome outcome = run(script);
    EXPECT_EQ(outcome.said, expected) << describe(row);
    EXPECT_EQ(outcome.left, held) << describe(row);
    Lines level = row.said ? Lines{std::string("said ") + lineOf(*row.said)} : Lines{};
    Lines replaced = renewed ? Lines{"listening: tap, tap2", "listening: tap2"}
                             : Lines{"listening: none", "listening: tap2"};
    EXPECT_EQ(history, replaced + level) << describe(row);
  }
}

TEST(TapInvalidated, ANewTapTakesItsPlaceAndSaysWhatTheGapAllows) {
  expectTheTapReplacedThenWhatTheGapAllows(
      [] { fake::invalidate(1); }, monitoringWith(2, {{"tap", kDied}, {"tap2", kEnabled}}), false);
}

// No line: the parent sees the helper end, rather than a helper that runs deaf.
TEST(TapInvalidated, WithoutANewTapTheRegistrationIsUndoneAndTheLoopStops) {
  fake::Script script;
  script.refuseNewTap = true;
  script.whileRunning = [] {
    fake::invalidate(1);
    EXPECT_TRUE(happened("loop stopped"));
  };
  fake::Outcome outcome = run(script);
  EXPECT_EQ(outcome.said, kStarted);
  EXPECT_EQ(outcome.left, tornDownWith({{"tap", kDied}}));
}

TEST(TapInvalidated, AfterTeardownNothingComesBack) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    monitor.stopMonitoring();
    fake::invalidate(1);
  };
  fake::Outcome outcome = run(monitor, script);
  EXPECT_EQ(outcome.said, kStarted);
  EXPECT_EQ(outcome.left, kTornDown);
}

// Sleep and wake messages while the loop runs; each comes with the argument 42.
struct PowerCase {
  const char* name;
  uint32_t message;
  std::vector<intptr_t> allowed;
};

void PrintTo(const PowerCase& row, std::ostream* out) { *out << row.name; }

class PowerMessage : public testing::TestWithParam<PowerCase> {};

TEST_P(PowerMessage, IsAnsweredOrLeftAlone) {
  const PowerCase& row = GetParam();
  fake::Script script;
  script.whileRunning = [&] {
    fake::sendPowerMessage(row.message, reinterpret_cast<void*>(intptr_t{42}));
  };
  fake::Outcome outcome = run(script);
  EXPECT_EQ(fake::powerChangesAllowed(), row.allowed);
  EXPECT_EQ(outcome.said, kStarted);
  EXPECT_EQ(outcome.left, kMonitoring);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PowerMessage,
    testing::Values(PowerCase{"CanSystemSleepIsAllowed", kIOMessageCanSystemSleep, {42}},
                    PowerCase{"SystemWillSleepIsAllowed", kIOMessageSystemWillSleep, {42}},
                    PowerCase{"SystemWillPowerOnIsNotAnswered", kIOMessageSystemWillPowerOn, {}},
                    PowerCase{"SystemWillNotSleepIsNotAnswered", kIOMessageSystemWillNotSleep, {}}),
    [](const testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

void wake() { fake::sendPowerMessage(kIOMessageSystemHasPoweredOn, nullptr); }

// A tap can stop receiving after a wake while it still says it is valid and enabled: each wake
// puts a new tap on the run loop before the old one is taken out, so that no event is missed
// and none reaches both.
TEST(Wake, RenewsTheTapBeforeRetiringTheOldAndSaysWhatTheGapAllows) {
  expectTheTapReplacedThenWhatTheGapAllows(
      wake, monitoringWith(2, {{"tap", kTakenOut}, {"tap2", kEnabled}}), true);
}

TEST(Wake, EachWakeRenewsAgainAndEventsAfterItGiveOneLineEach) {
  fake::Script script;
  script.whileRunning = [] {
    for (int count = 0; count < 3; ++count) wake();
    fake::callBack(kCGEventFlagsChanged, fake::event(kFn));
    // The old tap is dead to the monitor: its death starts nothing.
    fake::invalidate(1);
  };
  fake::Outcome outcome = run(script);
  EXPECT_EQ(outcome.said, (kStarted + Lines{"FN_KEY_UP", "FN_KEY_UP", "FN_KEY_UP", "FN_KEY_DOWN"}));
  EXPECT_EQ(
      outcome.left,
      monitoringWith(
          4, {{"tap", kTakenOut}, {"tap2", kTakenOut}, {"tap3", kTakenOut}, {"tap4", kEnabled}}));
}

// As when a dead tap cannot be replaced: the old one goes too, and the helper ends.
TEST(Wake, WithoutANewTapEndsMonitoring) {
  for (bool refused : {true, false}) {
    fake::Script script;
    script.refuseNewTap = refused;
    script.laterTapsValid = false;
    script.whileRunning = [] {
      wake();
      EXPECT_TRUE(happened("loop stopped"));
    };
    fake::Outcome outcome = run(script);
    Taps taps{{"tap", kTakenOut}};
    if (!refused) taps["tap2"] = kDied;
    EXPECT_EQ(outcome.said, kStarted) << (refused ? "refused" : "dead at birth");
    EXPECT_EQ(outcome.left, tornDownWith(taps)) << (refused ? "refused" : "dead at birth");
  }
}

// A process that has lost Accessibility keeps its active tap in the session's chain, where
// every event waits for it until it times out: enabled again, it would stall the user's input
// at each change. The helper ends instead, so that its parent sees it go; whether its own cached
// answer says so, or only the system does. The callback only disables the tap and stops the
// loop: the tap is taken out, and everything else undone, once the loop has returned.
TEST(NoticeAfterTrustIsTakenAway, DisablesTheTapStopsTheLoopAndTearsDownAfterIt) {
  for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    for (bool cachedAnswer : {false, true}) {
      fake::Script script;
      script.trustedLater = cachedAnswer;
      script.keyEventTapGranted = false;
      script.whileRunning = [notice] {
        CGEventRef event = fake::event(0);
        EXPECT_EQ(fake::callBack(notice, event), event);
        EXPECT_TRUE(happened("loop stopped"));
        // Disabled, and still in place until the loop has returned.
        const Held kEnding = monitoringWith(1, {{"tap", kDisabled}});
        EXPECT_EQ(fake::held(), kEnding);
        // What the loop may still run before it returns starts nothing.
        wake();
        fake::postConsoleSessionChanged();
        fake::invalidate(1);
        fake::callBack(notice, fake::event(0));
        Held dead = kEnding;
        dead.taps["tap"] = kTakenOut;
        EXPECT_EQ(fake::held(), dead);
      };
      fake::Outcome outcome = run(script);
      EXPECT_EQ(outcome.said, kStarted)
          << "notice " << notice << (cachedAnswer ? ", trusted by its cache" : ", untrusted");
      EXPECT_EQ(outcome.left, kTornDown)
          << "notice " << notice << (cachedAnswer ? ", trusted by its cache" : ", untrusted");
    }
  }
}

void consoleNotice(fake::Console console) {
  fake::script().console = console;
  fake::postConsoleSessionChanged();
}

// A session tap has been seen dead once the user is back: a notice that finds the session on
// the console gets a new tap, as a wake does, and the second reading is due a second later.
// Only a session known to be away counts as away.
TEST(ConsoleSessionChanged, OnTheConsoleRenewsTheTapAndSaysWhatTheGapAllows) {
  for (fake::Console console :
       {fake::Console::On, fake::Console::NoKey, fake::Console::NoDictionary}) {
    SCOPED_TRACE(static_cast<int>(console));
    expectTheTapReplacedThenWhatTheGapAllows(
        [console] {
          consoleNotice(console);
          EXPECT_EQ(fake::secondReadingDue(), 1001);
        },
        withSecondReading(monitoringWith(2, {{"tap", kTakenOut}, {"tap2", kEnabled}})), true);
  }
}

// Away from the console the session sits in no event chain, and nothing of it can be held; a
// wake or a notice then makes no tap, and coming back makes one. Each notice puts the second
// reading off to a second after it.
TEST(ConsoleSessionChanged, AwayGivesUpTheTapReleasesFnAndBackMakesANewOne) {
  for (std::optional<FnLevel> last :
       {std::optional<FnLevel>(), std::optional(FnLevel::Up), std::optional(FnLevel::Down)}) {
    fake::Script script;
    Lines expected;
    script.whileRunning = [&] {
      expected = kStarted + sayLevel(last);
      consoleNotice(fake::Console::Away);
      if (last == FnLevel::Down) expected.push_back("FN_KEY_UP");
      const Held kAway = withSecondReading(awayWith({{"tap", kTakenOut}}));
      EXPECT_EQ(fake::held(), kAway);
      fake::script().now = 1000.5;
      consoleNotice(fake::Console::Away);
      EXPECT_EQ(fake::secondReadingDue(), 1001.5);
      wake();
      fake::callBack(kCGEventTapDisabledByTimeout, fake::event(0));
      EXPECT_EQ(fake::held(), kAway);
      EXPECT_EQ(fake::said(), expected);
      consoleNotice(fake::Console::On);
      expected.push_back("FN_KEY_UP");
    };
    fake::Outcome outcome = run(script);
    EXPECT_EQ(outcome.said, expected) << "last level " << nameOf(last);
    EXPECT_EQ(outcome.left,
              withSecondReading(monitoringWith(2, {{"tap", kTakenOut}, {"tap2", kEnabled}})))
        << "last level " << nameOf(last);
  }
}

// No line: the parent sees the helper end, rather than one that runs deaf.
TEST(ConsoleSessionChanged, BackWithoutANewTapEndsMonitoring) {
  fake::Script script;
  script.refuseNewTap = true;
  script.whileRunning = [] {
    consoleNotice(fake::Console::Away);
    consoleNotice(fake::Console::On);
    EXPECT_TRUE(happened("loop stopped"));
  };
  fake::Outcome outcome = run(script);
  EXPECT_EQ(outcome.said, kStarted);
  EXPECT_EQ(outcome.left, kTornDown);
}

// The session's dictionary may not yet hold the new value when the notice comes: a second
// after it the session is read again, and what that finds is acted on as at a notice. Each row:
// what the notice finds, what the second reading finds, what each says after a last line of
// FN_KEY_DOWN while the session's Fn bit is clear, and the taps after.
struct SecondReadingCase {
  const char* name;
  fake::Console atNotice, atSecondReading;
  Lines noticeSays, secondReadingSays;
  Held left;
};

void PrintTo(const SecondReadingCase& row, std::ostream* out) { *out << row.name; }

class SecondReading : public testing::TestWithParam<SecondReadingCase> {};

TEST_P(SecondReading, ActsOnWhatItFindsAsANoticeDoesAndThenNoTimerIsLeft) {
  const SecondReadingCase& row = GetParam();
  fake::Script script;
  script.whileRunning = [&] {
    sayLevel(FnLevel::Down);
    consoleNotice(row.atNotice);
    EXPECT_EQ(fake::said(), kStarted + Lines{"FN_KEY_DOWN"} + row.noticeSays);
    fake::script().console = row.atSecondReading;
    fake::fireTimer();
    fake::fireTimer();
  };
  fake::Outcome outcome = run(script);
  EXPECT_EQ(outcome.said, kStarted + Lines{"FN_KEY_DOWN"} + row.noticeSays + row.secondReadingSays);
  EXPECT_EQ(outcome.left, row.left);
}

const Lines kSaysUp{"FN_KEY_UP"};

INSTANTIATE_TEST_SUITE_P(
    Rows, SecondReading,
    testing::Values(
        SecondReadingCase{"LeftWhileTheNoticeFoundItOn",
                          fake::Console::On,
                          fake::Console::Away,
                          kSaysUp,
                          {},
                          awayWith({{"tap", kTakenOut}, {"tap2", kTakenOut}})},
        SecondReadingCase{"BackWhileTheNoticeFoundItAway", fake::Console::Away, fake::Console::On,
                          kSaysUp, kSaysUp,
                          monitoringWith(2, {{"tap", kTakenOut}, {"tap2", kEnabled}})},
        SecondReadingCase{
            "OnBothTimes", fake::Console::On, fake::Console::On, kSaysUp, kSaysUp,
            monitoringWith(3, {{"tap", kTakenOut}, {"tap2", kTakenOut}, {"tap3", kEnabled}})},
        SecondReadingCase{"AwayBothTimes",
                          fake::Console::Away,
                          fake::Console::Away,
                          kSaysUp,
                          {},
                          awayWith({{"tap", kTakenOut}})}),
    [](const testing::TestParamInfo<SecondReadingCase>& info) { return info.param.name; });

std::string joined(const Lines& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// A reader that stops reading must not hold up the callback, and with it the session's input:
// the callback only hands its line to the output's writer, whatever the output does; even where
// poll says there is room and the write then waits, as xnu's may for a pipe that may not grow.
// Once there is room the lines follow in order: the one the writer had taken, then the queue.
TEST(FullOutput, TheCallbackNeverWaitsAndTheLinesFollowInOrderOnceThereIsRoom) {
  constexpr int kBurst = 40;
  for (bool pollSaysRoom : {false, true}) {
    fake::Script script;
    size_t outputCallsDuringTheBurst = 0;
    std::chrono::steady_clock::duration slowest{};
    script.whileRunning = [&] {
      fake::callBack(kCGEventFlagsChanged, fake::event(kFn));
      fake::stopReadingAndFillOutput();
      interposed::pollSaysOutputHasRoom = pollSaysRoom;
      size_t callsBefore = interposed::mainThreadOutputCalls.load();
      for (int index = 1; index <= kBurst; ++index) {
        CGEventRef event = fake::event(index % 2 ? 0 : kFn);
        auto start = std::chrono::steady_clock::now();
        fake::callBack(kCGEventFlagsChanged, event);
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
    EXPECT_EQ(joined(run(script).said), expected) << "poll says room " << pollSaysRoom;
    EXPECT_EQ(outputCallsDuringTheBurst, 0u) << "the callback touched standard output";
    EXPECT_LT(slowest, std::chrono::milliseconds(500)) << "the callback waited";
  }
}

// A reader that goes with nothing said is noticed by the writer at once, and the main run loop
// then tears monitoring down as a stop does.
// (With the reader gone, what the test says waits until standard output is its own again.)
TEST(ReaderGone, TheWriterStopsAndMonitoringEndsAsAStopDoes) {
  fake::Script script;
  bool writerStopped = false, loopStopped = false;
  script.whileRunning = [&] {
    fake::closeReader();
    writerStopped = fake::writerStopped();
    loopStopped = happened("loop stopped");
  };
  EXPECT_EQ(run(script).left, kTornDown);
  EXPECT_TRUE(writerStopped) << "the writer is still running";
  EXPECT_TRUE(loopStopped);
}

TEST(ConsoleSessionChanged, AfterTeardownIsNotHeard) {
  FnKeyMonitor monitor;
  fake::Script script;
  script.whileRunning = [&] {
    monitor.stopMonitoring();
    fake::postConsoleSessionChanged();
  };
  fake::Outcome outcome = run(monitor, script);
  EXPECT_EQ(outcome.said, kStarted);
  EXPECT_EQ(outcome.left, kTornDown);
}

// A tap that took another's place is watched as the first was: when it dies in turn, after a
// wake's renewal or after an earlier death, a new tap takes its place too.
TEST(TapInvalidated, ATapThatTookAnothersPlaceIsReplacedWhenItDies) {
  const std::pair<std::function<void()>, const char*> firstReplacements[] = {
      {[] { fake::invalidate(1); }, kDied},
      {wake, kTakenOut},
  };
  for (const auto& [replace, firstTap] : firstReplacements) {
    fake::Script script;
    script.whileRunning = [&replace = replace] {
      replace();
      fake::invalidate(2);
    };
    fake::Outcome outcome = run(script);
    EXPECT_EQ(outcome.said, (kStarted + Lines{"FN_KEY_UP", "FN_KEY_UP"})) << firstTap;
    EXPECT_EQ(outcome.left,
              monitoringWith(3, {{"tap", firstTap}, {"tap2", kDied}, {"tap3", kEnabled}}))
        << firstTap;
  }
}

}  // namespace
