// Accessibility trust on Linux: whether the user may read every keyboard, asked of the input
// folder itself, as AXIsProcessTrusted() and the taps that need trust ask it.
#pragma once

#include <string>

namespace linux_platform {

// Whether the process may read every keyboard in `inputFolder`: false when the folder may not
// be listed, or when a node taken for a keyboard refuses to open (EACCES, EPERM); true
// otherwise, a missing or empty folder included. A node that sysfs shows to have no modifier
// key plays no part and is not opened, since nothing it sends could change a line; a node
// sysfs cannot tell about (no /sys, as in some containers) is opened to ask, and a refused one
// counts as a keyboard. A node that vanishes or fails for another reason (too few descriptors,
// say) counts as readable. While no event tap is alive, each keyboard opened is kept for the
// tap that follows; otherwise it is closed again.
bool canOpenEveryKeyboard(const std::string& inputFolder);

}  // namespace linux_platform
