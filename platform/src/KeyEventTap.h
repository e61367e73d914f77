// Taps for key-down and key-up events. No such events are made here, so such a tap never calls
// its callback; what it tells is whether the system grants one: as on macOS, only to a process
// trusted to receive key events.
#pragma once

#include <string>

#include "linux_platform/CoreGraphics.h"

namespace linux_platform {

// A tap that holds no keyboard and delivers nothing, when the process may read every keyboard
// in `inputFolder` (canOpenEveryKeyboard); NULL otherwise.
CFMachPortRef createKeyEventTap(const std::string& inputFolder);

}  // namespace linux_platform
