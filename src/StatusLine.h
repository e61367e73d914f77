// The lines the monitor says to the process that reads its standard output. Each is written
// whole, so a reader on a pipe has it the moment it is said. clients/PROTOCOL.md states them
// for the clients, and a repository test holds the two together.
#pragma once

namespace status_line {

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

// Writes the whole line to standard output, for the lines said before monitoring begins. A
// full pipe that the parent made non-blocking is waited on, as a blocking one would be. When
// the line can never be delivered the process ends with status 0; other failures drop the line.
void write(const char* line);

}  // namespace status_line
