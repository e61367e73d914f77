// The platform's event tap, run loop and accessibility services. On macOS they are the
// system frameworks; elsewhere our own implementation over the kernel's input devices.
#pragma once

#if defined(__APPLE__)
#include <ApplicationServices/ApplicationServices.h>
#else
#include <linux_platform/ApplicationServices.h>
#endif
