// The platform's event tap, run loop, accessibility and power services. On macOS they are the
// system frameworks; elsewhere our own implementation over the kernel's input devices.
#pragma once

#if defined(__APPLE__)
#include <ApplicationServices/ApplicationServices.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#else
#include <linux_platform/ApplicationServices.h>
#include <linux_platform/IOKit.h>
#endif
