// The console session and the notices of its changes. Here access to the event nodes decides
// what a session hears: the event tap closes a keyboard whose read access is taken away
// (releasing its keys), as logind does for access it gave to the session on the console when
// that session is switched away, and opens it again when access comes back. So no notice is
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
