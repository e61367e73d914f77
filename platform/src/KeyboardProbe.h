// Tells keyboards (nodes with at least one of the tracked modifier keys) from the other event
// nodes: from sysfs without opening the node where it can, by asking an open node otherwise.
// Opening and closing an evdev node costs the kernel a grace period or two, so nodes that are
// not keyboards are best never opened at all.
#pragma once

#include <string>

namespace linux_platform {

enum class NodeKind { Keyboard, Other, Unknown };

// Keyboard or Other from the capability bitmap sysfs keeps for the node's device number; Other
// when the node is gone; Unknown when sysfs cannot say: no /sys (some containers), no key
// capabilities kept for the device (one of another subsystem), no character device (a
// stand-in node in a test), or a node the process may not look at (EACCES).
NodeKind kindFromSysfs(const std::string& nodePath);

// Whether a sysfs capability bitmap (hex words of the kernel's long, most significant first,
// separated by spaces) has one of the tracked modifier keys.
bool bitmapHasModifierKey(const char* bitmap);

// Opens an event node the way every reader here does: read-only, non-blocking, never as a
// controlling terminal. -1 with errno set when it does not open.
int openEventNode(const std::string& path);

// Whether the evdev node open on `fd` has one of the tracked modifier keys.
bool isKeyboard(int fd);

}  // namespace linux_platform
