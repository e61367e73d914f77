// Whether this process's login session is on the console, from logind, and a notice on the main
// run loop at each change.
#pragma once

#include "linux_platform/CoreFoundation.h"

namespace linux_platform {

// Whether `name` is the console notice's, the one notice posted here.
bool isConsoleNotice(CFStringRef name);
// The one center, which posts the console notice.
CFNotificationCenterRef notifyCenter();
// `callback` is called on the main run loop at each change of the console session, where
// there is a session to follow (nothing happens elsewhere). One observer at a time.
void observeConsole(const void* observer, CFNotificationCallback callback);
// Nothing for another observer than the one there is.
void stopObservingConsole(const void* observer);
// The session now, as a dictionary with one reference; null where there is none to follow or
// it has ended.
CFDictionaryRef copyConsoleSession();
// kCFBooleanTrue or kCFBooleanFalse for the on-console key; null for any other key.
const void* consoleSessionValue(CFDictionaryRef session, const void* key);

}  // namespace linux_platform
