// The accessibility call, handed to the trust test over the system's input folder.
#include "linux_platform/Accessibility.h"

#include "InputFolder.h"
#include "Trust.h"

Boolean AXIsProcessTrusted(void) {
  return linux_platform::canOpenEveryKeyboard(linux_platform::kInputFolder);
}
