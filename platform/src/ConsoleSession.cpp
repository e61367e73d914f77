// The console session and the notices of its changes. A Linux seat gives a session switched
// away no access to the event nodes, and the event tap already closes a keyboard whose access
// is taken away (releasing its keys) and opens it again when access comes back: so no notice is
// ever posted, and there is no window-server session to describe.
#include "Misuse.h"
#include "linux_platform/CoreFoundation.h"
#include "linux_platform/CoreGraphics.h"

struct LinuxPlatformBoolean {};

struct LinuxPlatformNotificationCenter {};

namespace {

const LinuxPlatformBoolean falseValue;
LinuxPlatformNotificationCenter darwinNotifyCenter;

}  // namespace

const CFBooleanRef kCFBooleanFalse = &falseValue;

const void* CFDictionaryGetValue(CFDictionaryRef, const void*) {
  linux_platform::abortOnMisuse("CFDictionaryGetValue: no dictionary exists on this system");
}

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void) {
  return &darwinNotifyCenter;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef, const void*, CFNotificationCallback,
                                     CFStringRef, const void*, CFNotificationSuspensionBehavior) {}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef, const void*, CFNotificationName,
                                        const void*) {}

CFDictionaryRef CGSessionCopyCurrentDictionary(void) { return nullptr; }
