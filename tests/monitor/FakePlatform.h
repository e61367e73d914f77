// A scripted stand-in for the platform services, linked in place of the real ones. It records
// every call with its arguments, and what the monitor wrote to standard output in between, as
// one list of lines in the order they happened.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "PlatformServices.h"

namespace fake {

struct Script {
  bool trusted = true;
  bool refuseTap = false;
  bool refuseSource = false;
  // What CGEventSourceFlagsState says holds now.
  CGEventFlags sessionFlags = 0;
  // Runs inside CFRunLoopRun, as the loop's callouts would.
  std::function<void()> whileRunning;
};

// The objects the fake hands out; their names stand for them in the call log.
CFMachPortRef tap();
CFRunLoopSourceRef source();
CFRunLoopRef runLoop();
CGEventTapProxy proxy();
// An event carrying `flags`; each call gives a distinct object.
CGEventRef event(CGEventFlags flags);

// Starts recording anew, with standard output captured, for one test.
void begin(Script script, const void* monitor);
// Stops capturing standard output and gives the log, ending with what was written last.
std::vector<std::string> end();

}  // namespace fake
