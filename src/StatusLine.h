// The lines the monitor says to the process that reads its standard output. Each is written
// whole and flushed at once, so a reader on a pipe has it the moment it is said.
#pragma once

namespace status_line {

inline constexpr char kMonitoringStarted[] = "MONITORING_STARTED\n";
inline constexpr char kNoAccessibilityPermission[] = "ERROR_NO_ACCESSIBILITY_PERMISSION\n";
inline constexpr char kEventTapFailed[] = "ERROR_EVENT_TAP_FAILED\n";
inline constexpr char kFnKeyDown[] = "FN_KEY_DOWN\n";
inline constexpr char kFnKeyUp[] = "FN_KEY_UP\n";

// One write of the whole line to standard output, then a flush. When the reader has gone
// (EPIPE) the process ends with status 0; other failures are not looked at.
void write(const char* line);

}  // namespace status_line
