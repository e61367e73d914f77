// Core Foundation run loops, run-loop sources and reference counting, as far as the monitor uses
// them. Names, types and signatures are the platform's own, so the same program source compiles
// against these declarations on Linux and against the system frameworks on macOS.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef long CFIndex;
typedef const void* CFTypeRef;

typedef const struct LinuxPlatformString* CFStringRef;
typedef const struct LinuxPlatformAllocator* CFAllocatorRef;
typedef struct LinuxPlatformMachPort* CFMachPortRef;
typedef struct LinuxPlatformRunLoop* CFRunLoopRef;
typedef struct LinuxPlatformRunLoopSource* CFRunLoopSourceRef;
typedef CFStringRef CFRunLoopMode;
typedef const struct LinuxPlatformDictionary* CFDictionaryRef;
typedef const struct LinuxPlatformBoolean* CFBooleanRef;
typedef struct LinuxPlatformNotificationCenter* CFNotificationCenterRef;
typedef CFStringRef CFNotificationName;
typedef unsigned long CFOptionFlags;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef struct LinuxPlatformRunLoopTimer* CFRunLoopTimerRef;
typedef int CFFileDescriptorNativeDescriptor;
typedef struct LinuxPlatformFileDescriptor* CFFileDescriptorRef;

// A constant string, as a compile-time literal; the platform reads its characters.
#define CFSTR(cStr) ((CFStringRef) "" cStr "")

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFRunLoopMode kCFRunLoopDefaultMode;
// The set of common modes; the default mode is its only member here.
extern const CFRunLoopMode kCFRunLoopCommonModes;

// Gives up one reference; the object is freed at its last. Releasing NULL aborts the process.
void CFRelease(CFTypeRef cf);

// The calling thread's run loop, made on first use. The caller does not own it.
CFRunLoopRef CFRunLoopGetCurrent(void);
// The main thread's run loop, from any thread. The caller does not own it.
CFRunLoopRef CFRunLoopGetMain(void);
// Runs the current thread's loop in the default mode until CFRunLoopStop, or until no source is
// left in that mode. Returns at once when there is none.
void CFRunLoopRun(void);
// Makes the innermost CFRunLoopRun of that loop return; call it on the loop's own thread.
void CFRunLoopStop(CFRunLoopRef rl);
// The loop holds a reference to each source it carries. Adding a source twice is a no-op.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

typedef void (*CFMachPortInvalidationCallBack)(CFMachPortRef port, void* info);

// Called when the port dies (for an event tap: when its input folder can no longer be watched
// at all), with a null info; at once when the port is dead already.
void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout);
Boolean CFMachPortIsValid(CFMachPortRef port);
// Kills the port: an event tap stops delivering at once and is gone from the session, its
// source leaves its run loop, and the invalidation callback is called once. The port stays
// allocated until released; invalidating it again does nothing.
void CFMachPortInvalidate(CFMachPortRef port);

// The source that delivers the port's messages (for an event tap: its events). A port has one
// source; asking again gives it again, with a new reference.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);

// The value of `key` in a session dictionary (see CGSessionCopyCurrentDictionary), or NULL for
// a key it does not hold. A NULL dictionary aborts the process.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

typedef void (*CFNotificationCallback)(CFNotificationCenterRef center, void* observer,
                                       CFNotificationName name, const void* object,
                                       CFDictionaryRef userInfo);

enum CFNotificationSuspensionBehavior : CFIndex {
  CFNotificationSuspensionBehaviorDrop = 1,
  CFNotificationSuspensionBehaviorCoalesce = 2,
  CFNotificationSuspensionBehaviorHold = 3,
  CFNotificationSuspensionBehaviorDeliverImmediately = 4,
};

// The system-wide center. It posts only the console notice (kCGNotifyGUIConsoleSessionChanged),
// on the main run loop, and only where the process runs in a logind session on a seat: when the
// session becomes the active one of its seat, when it stops being that, and when it ends (the
// notice then comes twice: first the session is away, then it is gone). One observer of it at a
// time; elsewhere, observers are never called.
CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void);
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, CFStringRef name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior);
void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        CFNotificationName name, const void* object);

// Seconds since the first instant of 2001 (UTC), by the system's wall clock.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

// A timer that calls `callout` at `fireDate` while a run loop carries it, with the context's
// info (retained and released through the context's own functions, if any). Only one-shot
// timers are provided here: an interval other than 0 is misuse. A one-shot timer is
// invalidated after it fires, unless its callout set a new fire date. NULL when the system
// gives no timer (out of descriptors).
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
// The loop holds a reference to each timer it carries, until it is invalidated. A timer is
// carried by one run loop at most; adding it again to the same loop is a no-op, and adding an
// invalidated one does nothing.
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
// The timer fires no more and leaves its run loop. Invalidating it again does nothing.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);

enum : CFOptionFlags {
  kCFFileDescriptorReadCallBack = 1UL << 0,
  kCFFileDescriptorWriteCallBack = 1UL << 1,
};

typedef void (*CFFileDescriptorCallBack)(CFFileDescriptorRef f, CFOptionFlags callBackTypes,
                                         void* info);

typedef struct {
  CFIndex version;
  void* info;
  void* (*retain)(void* info);
  void (*release)(void* info);
  CFStringRef (*copyDescription)(void* info);
} CFFileDescriptorContext;

// Watches descriptor `fd` for the run loop that carries its source. Only the read callback is
// provided here (enabling the write callback is misuse). Callbacks are one-shot, as on macOS:
// once enabled, the callout is called once when the descriptor has something to read or has
// reached its end, and the callback must be enabled again for another call. A descriptor that the kernel cannot
// wait on (a regular file, which is always ready) never calls back.
CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator,
                                           CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context);
void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);
// Calls back no more; its source leaves its run loop, and the descriptor is closed if it was
// made to be. Invalidating it again does nothing.
void CFFileDescriptorInvalidate(CFFileDescriptorRef f);
// The descriptor's one source; asking again gives it again, with a new reference.
CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator,
                                                       CFFileDescriptorRef f, CFIndex order);

#ifdef __cplusplus
}
#endif
