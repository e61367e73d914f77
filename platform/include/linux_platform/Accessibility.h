// Accessibility trust. Here a process is trusted when it may read every keyboard's event node.
#pragma once

#include "CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// True when every keyboard's /dev/input/event* node opens for reading (also when there is
// none); false when any open is refused. Nodes that are no keyboard are not opened; keyboards
// opened are kept open for the event tap. Reads nothing, asks nobody.
Boolean AXIsProcessTrusted(void);

#ifdef __cplusplus
}
#endif
