// A scripted stand-in for the platform services, linked in place of the real ones. It records
// every call with its arguments, and what the monitor wrote to standard output in between, as
// one list of lines in the order they happened. Plain POSIX only: it runs on macOS too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PlatformServices.h"

namespace fake {

struct Script {
  bool trusted = true;
  bool refuseTap = false;
  // Taps after the first are refused (the system no longer grants one).
  bool refuseNewTap = false;
  bool refuseSource = false;
  // What CGEventSourceFlagsState says holds now.
  CGEventFlags sessionFlags = 0;
  // What CFMachPortIsValid says of the first tap and of the next, and CGEventTapIsEnabled of
  // every tap.
  bool firstTapValid = true;
  bool secondTapValid = true;
  bool tapEnabled = true;
  bool refusePowerRegistration = false;
  // Runs inside CFRunLoopRun, as the loop's callouts would.
  std::function<void()> whileRunning;
};

// The objects the fake hands out; their names stand for them in the call log. The first tap
// created is "tap" with "source", the next "tap2" with "source2".
CFMachPortRef tap();
CFMachPortRef secondTap();
CFRunLoopSourceRef source();
CFRunLoopRef runLoop();
CGEventTapProxy proxy();
// The power registration: connection "powerConnection" (7), notifier 9, port "powerPort" with
// source "powerSource".
constexpr io_connect_t kPowerConnection = 7;
constexpr io_object_t kPowerNotifier = 9;
IONotificationPortRef powerPort();
// An event carrying `flags`; each call gives a distinct object.
CGEventRef event(CGEventFlags flags);

// What the platform would do: call the invalidation callback set on `port`, or the callback
// registered for power messages.
void invalidate(CFMachPortRef port);
void sendPowerMessage(uint32_t messageType, void* messageArgument);

// The script in force, for changing it while the monitor runs.
Script& script();

// Starts recording anew, with standard output captured, for one test.
void begin(Script script, const void* monitor);
// Stops capturing standard output and gives the log, ending with what was written last.
std::vector<std::string> end();

}  // namespace fake
