// A stand-in for the platform services, linked in place of the real ones. It keeps the state a
// platform would: which taps exist and whether each is enabled, what is on the main run loop,
// what the monitor holds and has not given back, what it observes; and what the monitor wrote to
// standard output. It notes each misuse (a reference used or released once given back, a second
// add to the loop, a call with arguments the monitor never means) as a fault. Plain POSIX only:
// it runs on macOS too, where the tests also link CoreFoundation, for the monitor's constant
// strings and to read them. The linker binds the monitor's calls to the definitions here, ahead
// of any framework's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "PlatformServices.h"

namespace fake {

// What CGSessionCopyCurrentDictionary gives: no dictionary, or one whose on-console key is
// missing, true or false.
enum class Console { NoDictionary, NoKey, On, Away };

struct Script {
  bool trusted = true;
  // What AXIsProcessTrusted says after its first call.
  bool trustedLater = true;
  bool refuseTap = false;
  // Taps after the first are refused (the system no longer grants one).
  bool refuseNewTap = false;
  bool refuseSource = false;
  // What CGEventSourceFlagsState says holds now.
  CGEventFlags sessionFlags = 0;
  // What CFMachPortIsValid says of the first tap and of every later one.
  bool firstTapValid = true;
  bool laterTapsValid = true;
  bool refusePowerRegistration = false;
  // Whether the tap that asks for key events is granted, and what CGPreflightPostEventAccess
  // says.
  bool keyEventTapGranted = true;
  bool postEventAccess = true;
  Console console = Console::On;
  // What CFAbsoluteTimeGetCurrent says.
  CFAbsoluteTime now = 1000;
  // Runs inside CFRunLoopRun, as the loop's callouts would.
  std::function<void()> whileRunning;
};

// What the monitor holds of the platform at one moment. The taps are "tap" to "tap4" in the
// order they are made, each with its source, "source" to "source4" (a fifth is refused); the tap
// made only to ask for key events is "probe". The watch on the writer's stop is "writerStop",
// with its source "writerStopSource"; the second reading's timer "timer"; the session's
// dictionary "sessionDictionary"; the power registration "powerConnection", "powerNotifier" and
// "powerPort", whose source is "powerSource".
struct Held {
  // Every tap made so far: "enabled" or "disabled" (as made, until CGEventTapEnable), and
  // ", invalidated" once out of the system.
  std::map<std::string, std::string> taps;
  // The sources and timers on the main run loop.
  std::set<std::string> onLoop;
  // What the monitor made, copied or registered, and has not given back.
  std::set<std::string> owned;
  // What would call the monitor back: "console session", "power" and "writer's stop".
  std::set<std::string> observed;

  bool operator==(const Held& other) const {
    return taps == other.taps && onLoop == other.onLoop && owned == other.owned &&
           observed == other.observed;
  }
};
void PrintTo(const Held& held, std::ostream* out);

// What a run leaves: the lines said, in order and without their newlines; what is held once it
// has returned; and the faults noted.
struct Outcome {
  std::vector<std::string> said;
  Held left;
  std::vector<std::string> faults;
};

// What the monitor holds now, and the lines said so far (once its writer has written all it
// can).
Held held();
std::vector<std::string> said();
// What happened where the order is what counts: "said LINE" when a line can be read,
// "listening: tap, tap2" each time the set of taps that receive events changes (enabled, valid,
// with their source on the main run loop; "listening: none"), "writer's stop watched" when the
// watch on the output's writer is made, "loop runs", "loop stopped" and "loop returns".
std::vector<std::string> history();
// The arguments of each IOAllowPowerChange on the registered connection.
std::vector<intptr_t> powerChangesAllowed();
// When the second reading's timer is due, while it is on the loop; 0 otherwise.
CFAbsoluteTime secondReadingDue();

// A flags-changed event carrying `flags`, made by the key with virtual key code `keyCode`
// (Fn's 63 unless told); each call gives a distinct object.
CGEventRef event(CGEventFlags flags, int64_t keyCode = 63);
// What the system does with an event for the monitor's taps: calls the callback the latest was
// made with, with its userInfo, and gives what it returned. A notice that the tap is disabled
// comes once the system has disabled it.
CGEventRef callBack(CGEventType type, CGEventRef event);

// What the platform would do: kill tap `number`, calling the invalidation callback set on it,
// or call the callback registered for power messages, if any.
void invalidate(int number);
void sendPowerMessage(uint32_t messageType, void* messageArgument);
// What the system does when the console's session changes: calls the observer of that
// notification, if there is one.
void postConsoleSessionChanged();
// What the run loop does when the timer that is on it is due: calls its callout.
void fireTimer();
// The reader stops reading, and standard output is filled to the brim; then the reader takes
// what filled it (none of which counts as said), and reads on as before.
void stopReadingAndFillOutput();
void drainOutput();
// The reader closes its end of standard output.
void closeReader();
// What the run loop does once the output's writer has stopped: waits (a while at most) for the
// descriptor to say so, and calls its callout, if its read callback is enabled. False when the
// writer had not stopped.
bool writerStopped();

// The script in force, for changing it while the monitor runs.
Script& script();

// Starts afresh, with standard output captured, for one run of the monitor.
void begin(Script script);
// Stops capturing standard output and gives what the run left.
Outcome end();

}  // namespace fake
