// Quartz Event Services: event taps and the events they deliver, as far as the monitor uses
// them, with the platform's own names, types, values and signatures. Each call is described in
// the shape that CoreFoundation.h sets out.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LinuxPlatformEvent* CGEventRef;
typedef struct LinuxPlatformEventTapProxy* CGEventTapProxy;
typedef uint64_t CGEventMask;
typedef uint64_t CGEventFlags;

enum : CGEventFlags {
  kCGEventFlagMaskAlphaShift = 0x00010000,
  kCGEventFlagMaskShift = 0x00020000,
  kCGEventFlagMaskControl = 0x00040000,
  kCGEventFlagMaskAlternate = 0x00080000,
  kCGEventFlagMaskCommand = 0x00100000,
  kCGEventFlagMaskSecondaryFn = 0x00800000,
};

enum CGEventType : uint32_t {
  kCGEventNull = 0,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
  kCGEventFlagsChanged = 12,
  kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
  kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};

enum CGEventTapLocation : uint32_t {
  kCGHIDEventTap = 0,
  kCGSessionEventTap = 1,
  kCGAnnotatedSessionEventTap = 2,
};

enum CGEventTapPlacement : uint32_t {
  kCGHeadInsertEventTap = 0,
  kCGTailAppendEventTap = 1,
};

enum CGEventTapOptions : uint32_t {
  kCGEventTapOptionDefault = 0,
  kCGEventTapOptionListenOnly = 1,
};

enum CGEventSourceStateID : int32_t {
  kCGEventSourceStatePrivate = -1,
  kCGEventSourceStateCombinedSessionState = 0,
  kCGEventSourceStateHIDSystemState = 1,
};

// The event fields that can be read; the one kept is the key code of a keyboard event.
enum CGEventField : uint32_t {
  kCGKeyboardEventKeycode = 9,
};

#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                         void* userInfo);

// A tap on the session's input: every keyboard under /dev/input, including ones plugged in
// later, their modifier keys delivered as flags-changed events, with the macOS key code of the
// key that changed. Supports the session location, head insertion, the default (active)
// option and a mask of flags-changed events only. Also an active session tap, at the head or
// the tail, for key-down and key-up events only: as on macOS, its key bits are kept only for a
// process trusted to receive them (AXIsProcessTrusted); such a tap never calls its callback,
// since no key events are made here. The tap starts disabled, and delivers on the run loop that
// carries its source. A callback that runs longer than one second disables the tap, and is
// then called once with kCGEventTapDisabledByTimeout, unless it took the tap off its run loop
// meanwhile. In a logind session on a seat (see CGSessionCopyCurrentDictionary), a tap made
// while the session is not the active one of its seat holds no keyboard and hears nothing.
// Returns: the tap's port, with one reference; NULL for a request of another kind, a key-event
// tap for an untrusted process (its mask is then empty), when there is no input subsystem to
// watch, when a keyboard cannot be opened for want of descriptors, and when the logind session
// has ended.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo);
// Enables or disables the tap. While disabled the tap keeps track of the keys but delivers
// nothing; a dead tap (CFMachPortIsValid false) stays disabled.
// Aborts: a NULL tap.
void CGEventTapEnable(CFMachPortRef tap, bool enable);
// Returns: false after CGEventTapEnable(tap, false), after the timeout disabled it, and once it
// is dead; else true once enabled.
// Aborts: a NULL tap.
bool CGEventTapIsEnabled(CFMachPortRef tap);

// Returns: the modifier flags that hold after the change that made the event.
// Aborts: a NULL event.
CGEventFlags CGEventGetFlags(CGEventRef event);
// Whether the process may post events; here, as for listening, whether it is trusted (the
// test of AXIsProcessTrusted). Asks nobody, prompts nobody.
// Returns: the answer of AXIsProcessTrusted.
bool CGPreflightPostEventAccess(void);
// Only kCGKeyboardEventKeycode is kept.
// Returns: for that field, the virtual key code of the modifier key whose change made a
// flags-changed event (Shift 56, Fn 63, and so on); 0 for other fields and other events.
// Aborts: a NULL event.
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);

// The modifier flags that hold now.
// Returns: for the session and HID states, the state of the newest event tap alive (it follows
// the keys while disabled too), or 0 when no tap is alive, since nothing then watches the
// keyboards; 0 for the private state, which has no keys.
CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID);

// The session the process runs in, where it runs in a logind session on a seat (or, for an app
// of the user's service manager, the user's sessions): on the console while that session is
// the active one of its seat.
// Returns: a dictionary that the caller owns, whose kCGSessionOnConsoleKey is kCFBooleanTrue
// while the session is on the console and kCFBooleanFalse while it is not; NULL for no session,
// one without a seat, and one that has ended, as on macOS for a process outside any GUI
// session.
CFDictionaryRef CGSessionCopyCurrentDictionary(void);

// A session dictionary's key: whether the session is on the console, as a CFBoolean.
#define kCGSessionOnConsoleKey CFSTR("kCGSSessionOnConsoleKey")
// The notification, by name, that the GUI session on a console has changed; a plain C string.
#define kCGNotifyGUIConsoleSessionChanged "com.apple.coregraphics.GUIConsoleSessionChanged"

#ifdef __cplusplus
}
#endif
