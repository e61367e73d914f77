// Accessibility trust. Here a process is trusted when it may read every keyboard's event node.
// The call is described in the shape that CoreFoundation.h sets out.
#pragma once

#include "CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// Whether the process may read every keyboard's /dev/input/event* node. Keyboards are told
// apart through sysfs, and nodes it shows to be no keyboard are not opened; a node sysfs cannot
// tell about (no /sys, as in some containers) is opened to ask, and a refused one counts as a
// keyboard. While no event tap runs, the keyboards opened are kept open for the tap that
// follows. Reads no records from the nodes, asks nobody, prompts nobody.
// Returns: true when every keyboard's node opens for reading (also when there is none, or no
// /dev/input); false when /dev/input may not be listed or a keyboard's node refuses to open.
Boolean AXIsProcessTrusted(void);

#ifdef __cplusplus
}
#endif
