// The Core Foundation calls, each handed to the part that does the work: references to
// CFObject, run loops to RunLoop, ports to the event tap they stand for, the session dictionary
// and the notify center to ConsoleSession, timers to RunLoopTimer, descriptors to
// FileDescriptor.
#include "linux_platform/CoreFoundation.h"

#include "CFObject.h"
#include "ConsoleSession.h"
#include "EventTap.h"
#include "FileDescriptor.h"
#include "Misuse.h"
#include "RunLoop.h"
#include "RunLoopTimer.h"

// A mode is known by its object's address, never by this text, so another string with the same
// characters is refused by requireServedMode.
struct LinuxPlatformString {
  const char* name;
};

// Empty, because a boolean's value lies in which of the two objects below a reference points to.
struct LinuxPlatformBoolean {};

namespace {

const LinuxPlatformString defaultMode{"kCFRunLoopDefaultMode"};
const LinuxPlatformString commonModes{"kCFRunLoopCommonModes"};
// Two separate objects have two addresses, which is all that tells true from false. Neither starts
// with a CFObject, so neither may be passed to CFRelease.
const LinuxPlatformBoolean trueValue;
const LinuxPlatformBoolean falseValue;

// The default mode is the only mode a loop runs, and the only common mode; sources added for
// other modes would never be served, so asking for one is a mistake in the caller.
void requireServedMode(CFRunLoopMode mode) {
  if (mode != &defaultMode && mode != &commonModes) {
    linux_platform::abortOnMisuse("run loop mode other than the default or common modes");
  }
}

}  // namespace

using linux_platform::EventTap;
using linux_platform::RunLoop;

// Null serves because the create calls below ignore their allocator argument.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFRunLoopMode kCFRunLoopDefaultMode = &defaultMode;
const CFRunLoopMode kCFRunLoopCommonModes = &commonModes;
const CFBooleanRef kCFBooleanTrue = &trueValue;
const CFBooleanRef kCFBooleanFalse = &falseValue;

// Aborts on NULL. The last release runs the object's finalize, so the caller must not use the
// reference after giving up its own. Only objects that start with a CFObject may come here, which
// leaves out the modes and booleans above.
void CFRelease(CFTypeRef cf) { linux_platform::releaseObject(cf); }

CFRunLoopRef CFRunLoopGetCurrent(void) { return RunLoop::current().ref(); }

CFRunLoopRef CFRunLoopGetMain(void) { return RunLoop::main().ref(); }

void CFRunLoopRun(void) { RunLoop::current().run(); }

void CFRunLoopStop(CFRunLoopRef rl) { RunLoop::fromRef(rl).stop(); }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (source == nullptr) linux_platform::abortOnMisuse("CFRunLoopAddSource with a NULL source");
  // The mode is checked and then dropped, since the loop keeps no list per mode: a source added
  // for the common modes can be removed with the default mode.
  requireServedMode(mode);
  RunLoop::fromRef(rl).addSource(source);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (source == nullptr) linux_platform::abortOnMisuse("CFRunLoopRemoveSource with a NULL source");
  requireServedMode(mode);
  RunLoop::fromRef(rl).removeSource(source);
}

// A callout set on a port that is already invalid is called at once, before this returns, so the
// caller must be ready for it.
void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
  EventTap::fromRef(port).setInvalidationCallback(callout);
}

Boolean CFMachPortIsValid(CFMachPortRef port) { return EventTap::fromRef(port).valid(); }

// Delivery stops and the source leaves its run loop before the callout runs. A second call does
// nothing, and the port itself lives on until its last release.
void CFMachPortInvalidate(CFMachPortRef port) { EventTap::fromRef(port).invalidate(); }

// Calls after the first return the tap's same source with one more reference, so each result needs
// its own release. The order argument is ignored.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  return EventTap::fromRef(port).runLoopSource();
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  if (theDict == nullptr) {
    linux_platform::abortOnMisuse("CFDictionaryGetValue with a NULL dictionary");
  }
  // The key is read as plain characters. The result is a shared constant, not to be released, and
  // kCFBooleanFalse is not null: callers must compare it with kCFBooleanTrue.
  return linux_platform::consoleSessionValue(theDict, key);
}

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void) {
  return linux_platform::notifyCenter();
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef, const void* observer,
                                     CFNotificationCallback callBack, CFStringRef name, const void*,
                                     CFNotificationSuspensionBehavior) {
  // Other names are dropped without a word. Where there is a session to follow, adding an observer
  // while one is registered aborts, even if it is the same one.
  if (linux_platform::isConsoleNotice(name)) linux_platform::observeConsole(observer, callBack);
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef, const void* observer,
                                        CFNotificationName name, const void*) {
  // A NULL name matches no notice, so it leaves the observer in place.
  if (linux_platform::isConsoleNotice(name)) linux_platform::stopObservingConsole(observer);
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) { return linux_platform::wallClockNow(); }

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags, CFIndex,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  // Zero asks for a timer that fires once, the only kind there is; the flags and the order are
  // ignored.
  if (interval != 0) linux_platform::abortOnMisuse("repeating run-loop timers are not provided");
  if (callout == nullptr) linux_platform::abortOnMisuse("run-loop timer without a callout");
  return linux_platform::createRunLoopTimer(fireDate, callout, context);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  requireServedMode(mode);
  linux_platform::addTimer(timer, rl);
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  linux_platform::setNextFireDate(timer, fireDate);
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) { linux_platform::invalidateTimer(timer); }

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef, CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context) {
  if (callout == nullptr) linux_platform::abortOnMisuse("file descriptor without a callout");
  return linux_platform::createWatchedDescriptor(fd, closeOnInvalidate != 0, callout, context);
}

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
  if ((callBackTypes & kCFFileDescriptorWriteCallBack) != 0) {
    // This test comes first, so a mask asking for both reads and writes aborts and enables
    // nothing.
    linux_platform::abortOnMisuse("file descriptor write callbacks are not provided");
  }
  // Each enabling is good for one call of the callout; to hear of more, the caller must enable it
  // again.
  if ((callBackTypes & kCFFileDescriptorReadCallBack) != 0) linux_platform::enableReadCallBack(f);
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) { linux_platform::invalidateDescriptor(f); }

// Repeated calls share one source, yet each result carries a reference of its own to release.
CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef, CFFileDescriptorRef f,
                                                       CFIndex) {
  return linux_platform::descriptorSource(f);
}
