// A scripted stand-in for the platform services, linked in place of the real ones. It records
// every call with its arguments, and what the monitor wrote to standard output in between, as
// one list of lines in the order they happened: before each call is recorded, the output's
// writer is given the time to write all it can. Plain POSIX only: it runs on macOS too, where
// the tests also link CoreFoundation, for the monitor's constant strings and to read them. The
// linker binds the monitor's calls to the definitions here, ahead of any framework's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PlatformServices.h"

class FnKeyMonitor;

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
  // Runs inside CFRunLoopRun, as the loop's callouts would.
  std::function<void()> whileRunning;
};

// The objects the fake hands out; their names stand for them in the call log. The taps are
// "tap", "tap2", "tap3" and "tap4" in the order they are created, each with its source,
// "source" to "source4"; a fifth is refused. The Darwin notification center is "darwinCenter",
// the session's dictionary "sessionDictionary" and its values "true" and "false".
CFMachPortRef tap(int number = 1);
CFRunLoopSourceRef source(int number = 1);
CFRunLoopRef runLoop();
CGEventTapProxy proxy();
// The tap made only to ask for key events is "probe"; the second reading's timer "timer"; the
// descriptor object that watches for the output's writer to stop "writerStop", with its source
// "writerStopSource", and the descriptor it watches "stopped".
// The power registration: connection "powerConnection" (7), notifier 9, port "powerPort" with
// source "powerSource".
constexpr io_connect_t kPowerConnection = 7;
constexpr io_object_t kPowerNotifier = 9;
IONotificationPortRef powerPort();
// A flags-changed event carrying `flags`, made by the key with virtual key code `keyCode`
// (Fn's 63 unless told); each call gives a distinct object.
CGEventRef event(CGEventFlags flags, int64_t keyCode = 63);

// What the platform would do: kill `port`, calling the invalidation callback set on it, or
// call the callback registered for power messages.
void invalidate(CFMachPortRef port);
void sendPowerMessage(uint32_t messageType, void* messageArgument);
// What the system does when the console's session changes: calls the observer of that
// notification, if there is one.
void postConsoleSessionChanged();

// What CFAbsoluteTimeGetCurrent says.
constexpr CFAbsoluteTime kNow = 1000;
// What the run loop does when the timer that is on it is due: calls its callout.
void fireTimer();
// The reader stops reading, and standard output is filled to the brim; then the reader takes
// what filled it (none of which is logged), and reads on as before.
void stopReadingAndFillOutput();
void drainOutput();
// The reader closes its end of standard output.
void closeReader();
// What the run loop does once the output's writer has stopped: waits (a while at most) for the
// descriptor to say so, and calls its callout, if its read callback is enabled.
void writerStopped();

// The script in force, for changing it while the monitor runs.
Script& script();

// Starts recording anew, with standard output captured, for one test.
void begin(Script script, FnKeyMonitor* monitor);
// Has the monitor's writer, if it runs, write what it holds and stop; stops capturing standard
// output and gives the log, ending with what was written last.
std::vector<std::string> end();

}  // namespace fake
