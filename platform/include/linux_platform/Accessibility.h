// Accessibility trust. Here a process is trusted when it may read every input event node.
#pragma once

#include "CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// True when every /dev/input/event* node present opens for reading (also when there is none);
// false when any open is refused. Opens and closes each node; reads nothing, asks nobody.
Boolean AXIsProcessTrusted(void);

#ifdef __cplusplus
}
#endif
