// Core Foundation run loops, run-loop sources and reference counting, as far as the monitor uses
// them. Names, types and signatures are the platform's own, so the same program source compiles
// against these declarations on Linux and against the system frameworks on macOS.
//
// Each call is described in one shape: what it does here, and what of the macOS call is
// supported (arguments it ignores included); "Returns:" what it gives back, and when NULL or
// false; "Aborts:" the misuse that ends the process, with one line on standard error that
// says what went wrong. A system failure that can only be a bug aborts too.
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

// Gives up one reference to an object this layer made; the object is freed at its last.
// Aborts: NULL; a run loop (which the caller never owns).
void CFRelease(CFTypeRef cf);

// The calling thread's run loop, made at its first use.
// Returns: the loop, never NULL; the caller does not own it.
CFRunLoopRef CFRunLoopGetCurrent(void);
// The main thread's run loop, from any thread.
// Returns: the loop, never NULL; the caller does not own it.
CFRunLoopRef CFRunLoopGetMain(void);
// Runs the current thread's loop in the default mode, calling its sources' callbacks on this
// thread, until CFRunLoopStop or until no source is left in that mode; at once when there is
// none. It sleeps while nothing happens: no timeout of its own, no polling. Runs nest.
void CFRunLoopRun(void);
// Makes the innermost CFRunLoopRun of `rl` return; call it on the loop's own thread. Nothing
// while the loop does not run.
// Aborts: a NULL loop.
void CFRunLoopStop(CFRunLoopRef rl);
// `rl` carries `source`, and holds a reference to it, until it is removed or invalidated.
// Only the default and the common modes are served. Adding a source twice is a no-op.
// Aborts: a NULL loop or source; another mode; a source that another loop carries.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
// Takes `source` off `rl`, giving up the loop's reference; nothing when `rl` does not carry it.
// Aborts: a NULL loop or source; a mode other than the default and the common modes.
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

typedef void (*CFMachPortInvalidationCallBack)(CFMachPortRef port, void* info);

// The only ports here are event taps (CGEventTapCreate).

// `callout` is called when the port dies (when CFMachPortInvalidate kills it, or when its
// input folder can no longer be watched at all), with a NULL info; at once when the port is
// dead already. A NULL callout calls nothing.
// Aborts: a NULL port.
void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout);
// Returns: false once the port has died, else true.
// Aborts: a NULL port.
Boolean CFMachPortIsValid(CFMachPortRef port);
// Kills the port: an event tap stops delivering at once and is gone from the session, its
// source leaves its run loop, and the invalidation callback is called once. The port stays
// allocated until released; invalidating it again does nothing.
// Aborts: a NULL port.
void CFMachPortInvalidate(CFMachPortRef port);

// The source that delivers the port's messages (for an event tap: its events). The allocator
// and the order are ignored.
// Returns: the port's one source, never NULL, with a new reference (asking again gives the same
// source again).
// Aborts: a NULL port.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);

// The only dictionaries here are session dictionaries (CGSessionCopyCurrentDictionary), whose
// one key is kCGSessionOnConsoleKey, told by its characters.
// Returns: kCFBooleanTrue or kCFBooleanFalse for that key; NULL for any other.
// Aborts: a NULL dictionary.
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
// notice then comes twice: first the session is away, then it is gone).
// Returns: the center, never NULL; the caller does not own it.
CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void);
// Calls `callBack` at each console notice, with the observer, the notice's name and a NULL
// object and user info. Adding an observer for another name does nothing, and so does adding
// one where there is no session to follow. The center, the object and the suspension behaviour
// are ignored: notices are delivered at once.
// Aborts: a second observer of the console notice (the same one again included) while one is
// there.
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, CFStringRef name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior);
// Stops calling `observer` for the console notice; nothing for another observer or another name
// (NULL, every name on macOS, included). The center and the object are ignored.
void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        CFNotificationName name, const void* object);

// Returns: seconds since the first instant of 2001 (UTC), by the system's wall clock.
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
// info (retained and released through the context's own functions, if any; a NULL context
// gives a NULL info). Only one-shot timers are provided: a one-shot timer is invalidated after
// it fires, unless its callout set a new fire date. The date becomes a deadline on the
// monotonic clock when it is set, as on macOS, so setting the wall clock neither delays nor
// hastens it; a date past fires at once. The allocator, the flags and the order are ignored.
// Returns: the timer, with one reference; NULL when the system gives no timer (out of
// descriptors).
// Aborts: an interval other than 0; a NULL callout.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
// `rl` carries the timer, and holds a reference to it, until it is invalidated. Adding it
// again to the same loop is a no-op, and adding an invalidated one does nothing.
// Aborts: a mode other than the default and the common modes; a NULL timer or loop; a timer
// that another loop carries.
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
// The timer fires next at `fireDate` (made a deadline now, as at creation). Set from its own
// callout, it keeps a one-shot timer from being invalidated.
// Aborts: a NULL timer.
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
// The timer fires no more and leaves its run loop. Invalidating it again does nothing.
// Aborts: a NULL timer.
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

// Watches descriptor `fd` for the run loop that carries its source, calling `callout` with
// the context's info (retained and released through the context's own functions, if any; a
// NULL context gives a NULL info). The allocator is ignored.
// Returns: the object, with one reference, never NULL.
// Aborts: a NULL callout.
CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator,
                                           CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context);
// Only the read callback is provided. Callbacks are one-shot, as on macOS: once enabled, the
// callout is called once when the descriptor has something to read or has reached its end,
// and the callback must be enabled again for another call. A descriptor that the kernel cannot
// wait on (a regular file, which is always ready) never calls back, nor does an invalidated one.
// Aborts: the write callback; a NULL object with the read callback.
void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);
// Calls back no more; its source leaves its run loop, and the descriptor is closed if it was
// made to be. Invalidating it again does nothing.
// Aborts: a NULL object.
void CFFileDescriptorInvalidate(CFFileDescriptorRef f);
// The allocator and the order are ignored.
// Returns: the descriptor's one source, never NULL, with a new reference (asking again gives
// the same source again).
// Aborts: a NULL object.
CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator,
                                                       CFFileDescriptorRef f, CFIndex order);

#ifdef __cplusplus
}
#endif
