#pragma once

#include <string>

namespace linux_platform {

// Whether every event node in `inputFolder` opens for reading. A node that vanishes or fails
// for another reason counts as readable; only a refusal (EACCES, EPERM) does not. A missing
// folder has nothing to refuse.
bool canOpenEveryEventNode(const std::string& inputFolder);

}  // namespace linux_platform
