// The lines the monitor says to the process that reads its standard output. Each is written
// whole, so a reader on a pipe has it the moment it is said. clients/PROTOCOL.md states them
// for the clients, and a repository test holds the two together.
#pragma once

namespace standard_output {

inline constexpr char kMonitoringStarted[] = "MONITORING_STARTED\n";
inline constexpr char kNoAccessibilityPermission[] = "ERROR_NO_ACCESSIBILITY_PERMISSION\n";
inline constexpr char kEventTapFailed[] = "ERROR_EVENT_TAP_FAILED\n";
inline constexpr char kFnKeyDown[] = "FN_KEY_DOWN\n";
inline constexpr char kFnKeyUp[] = "FN_KEY_UP\n";

// False when standard output is closed, or open for reading only: nothing said could reach
// anyone.
bool outputIsWritable();

// A write to standard output failed for good: nobody will ever read what is said.
bool isPermanentFailure(int error);

// A few milliseconds, after a write refused for want of room that poll said there was, or a
// poll that failed: xnu says a pipe has room from its nominal size while its buffer may not
// grow, and fails a poll with EAGAIN when it cannot make its kqueue; asking again at once
// would spin.
void pauseBeforeTryingAgain();

// Writes the whole line to standard output from the calling thread, for the lines said before
// monitoring begins. A full pipe that the parent made non-blocking is waited on, as a blocking
// one would be. When the line can never be delivered the process ends with status 0; other
// failures drop the line.
void writeWholeLine(const char* line);

}  // namespace standard_output
