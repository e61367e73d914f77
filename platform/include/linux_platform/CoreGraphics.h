// Quartz Event Services: event taps and the events they deliver, as far as the monitor uses
// them, with the platform's own names, types, values and signatures.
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
// later. Supports the session location, head insertion, the default (active) option and a mask
// of flags-changed events only; returns NULL for anything else, when there is no input
// subsystem to watch, or when a keyboard cannot be opened for want of descriptors. Also an
// active session tap, at the head or the tail, for key-down and key-up events only: as on
// macOS, its key bits are kept only for a process trusted to receive them (AXIsProcessTrusted),
// and an empty mask gives NULL; such a tap never calls its callback, since no key events are
// made here. The tap
// starts disabled, and delivers on the run loop that carries its source. A callback that runs
// longer than one second disables the tap, and is then called once with
// kCGEventTapDisabledByTimeout, unless it took the tap off its run loop meanwhile. In a logind
// session on a seat (see CGSessionCopyCurrentDictionary), a tap made while the session is not
// the active one of its seat holds no keyboard and hears nothing, and one that has ended gets
// no tap: NULL.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo);
// While disabled the tap keeps track of the keys but delivers nothing.
void CGEventTapEnable(CFMachPortRef tap, bool enable);
// False after CGEventTapEnable(tap, false) and after the timeout disabled it.
bool CGEventTapIsEnabled(CFMachPortRef tap);

CGEventFlags CGEventGetFlags(CGEventRef event);
// Whether the process may post events; here, as for listening, whether it is trusted
// (AXIsProcessTrusted). Asks nobody, prompts nobody.
bool CGPreflightPostEventAccess(void);
// For kCGKeyboardEventKeycode, the virtual key code of the modifier key whose change made a
// flags-changed event (Shift 56, Fn 63, and so on); 0 for other fields and other events.
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);

// The modifier flags that hold now. For the session and HID states: the state of the newest
// event tap alive (it follows the keys while disabled too); 0 when no tap is alive, since
// nothing then watches the keyboards. The private state has no keys: 0.
CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID);

// The session the process runs in, as a dictionary that the caller owns: where it runs in a
// logind session on a seat, one whose kCGSessionOnConsoleKey is kCFBooleanTrue while that session
// is the active one of its seat and kCFBooleanFalse while it is not. NULL for no session, one
// without a seat, and one that has ended, as on macOS for a process outside any GUI session.
CFDictionaryRef CGSessionCopyCurrentDictionary(void);

// A session dictionary's key: whether the session is on the console, as a CFBoolean.
#define kCGSessionOnConsoleKey CFSTR("kCGSSessionOnConsoleKey")
// The notification, by name, that the GUI session on a console has changed; a plain C string.
#define kCGNotifyGUIConsoleSessionChanged "com.apple.coregraphics.GUIConsoleSessionChanged"

#ifdef __cplusplus
}
#endif
