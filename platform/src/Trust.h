#pragma once

#include <string>

namespace linux_platform {

// Whether every keyboard node in `inputFolder` opens for reading; nodes that are no keyboard
// play no part, since nothing they send could change a line. While no event tap is alive, each
// keyboard opened is kept for the tap that follows; otherwise it is closed again. A node that
// vanishes or fails for another reason (too few descriptors, say) counts as readable; only a
// refusal (EACCES, EPERM) does not. A missing folder has nothing to refuse. Where sysfs cannot tell keyboards apart, every node is opened
// to ask, and a refused one counts as a keyboard.
bool canOpenEveryKeyboard(const std::string& inputFolder);

}  // namespace linux_platform
