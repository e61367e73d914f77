// The lines the monitor says to the process that reads its standard output. Each is written
// whole, so a reader on a pipe has it the moment it is said.
#pragma once

#include "PlatformServices.h"

namespace status_line {

inline constexpr char kMonitoringStarted[] = "MONITORING_STARTED\n";
inline constexpr char kNoAccessibilityPermission[] = "ERROR_NO_ACCESSIBILITY_PERMISSION\n";
inline constexpr char kEventTapFailed[] = "ERROR_EVENT_TAP_FAILED\n";
inline constexpr char kFnKeyDown[] = "FN_KEY_DOWN\n";
inline constexpr char kFnKeyUp[] = "FN_KEY_UP\n";

// False when standard output is closed, or open for reading only: nothing said could reach
// anyone.
bool outputIsWritable();

// Writes the whole line to standard output, for the lines said before the run loop runs. A
// full pipe that the parent made non-blocking is waited on, as a blocking one would be. When
// the line can never be delivered (the reader has gone, standard output is not writable, has no
// room left or is a terminal that has hung up) the process ends with status 0; other failures
// drop the line.
void write(const char* line);

// Standard output for the lines said while the run loop runs, which never wait for the reader:
// the tap's callback holds up the session's input while it runs.
class RunLoopOutput {
 public:
  // Puts on the main run loop the source that writes a held line once the output has room.
  void watch();
  void stopWatching();

  // Writes what the output takes now, never waiting. What it cannot take is held, and only the
  // newest line: a line begun is finished first, and a whole line still held gives way to the
  // next one. Held lines are written from the run loop as soon as the output has room (without
  // the source, with the next line). Failures end the process or drop the line, as for write.
  void writeOrHold(const char* line);

  // Called back when the output has room.
  void writeHeld();

 private:
  // True when nothing is held any more.
  bool writeWhatIsHeld();
  void waitForRoom();

  // Lines are the constants above, so what is held points into one: the rest of a line the
  // output took only part of, and the newest whole line not written yet.
  const char* unfinished_ = nullptr;
  const char* newest_ = nullptr;
  CFFileDescriptorRef output_ = nullptr;
  CFRunLoopSourceRef outputSource_ = nullptr;
  bool waitingForRoom_ = false;
};

}  // namespace status_line
