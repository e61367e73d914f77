// What the trust test learnt of each event node, kept for the event tap that follows in the
// same process: the keyboards' open descriptors, so that start-up opens each keyboard once and
// closes nothing, and which nodes are no keyboards, so that sysfs is not asked twice.
#pragma once

#include <string>

namespace linux_platform {

// Keeps `fd`, open on the keyboard at `path`.
void keepKeyboard(const std::string& path, int fd);
// Remembers that the node at `path` now is no keyboard.
void keepOther(const std::string& path);

struct HandedOver {
  // A kept keyboard's descriptor, now the caller's, or -1.
  int fd = -1;
  // The node was found to be no keyboard.
  bool noKeyboard = false;
};

// What was kept for `path`, given up to the caller, when it is of the node that is there now;
// nothing otherwise (a descriptor kept for a node replaced meanwhile is closed).
HandedOver takeOver(const std::string& path);

// Forgets everything kept and closes the descriptors nobody took over (a keyboard unplugged
// since the trust test, say), which would otherwise stay open for good.
void closeUntakenNodes();

}  // namespace linux_platform
