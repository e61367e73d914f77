// The few names of Quartz Event Services that the tool posting modifier changes calls, with the
// types that macOS gives them, for its build here over a stand-in that prints each call.
#pragma once

#include <cstdint>

typedef struct StandInEvent* CGEventRef;
typedef struct StandInEventSource* CGEventSourceRef;
typedef const void* CFTypeRef;
typedef std::uint16_t CGKeyCode;
typedef std::uint64_t CGEventFlags;
enum CGEventType : std::uint32_t { kCGEventFlagsChanged = 12 };
enum CGEventField : std::uint32_t { kCGKeyboardEventKeycode = 9 };
enum CGEventTapLocation : std::uint32_t { kCGHIDEventTap = 0 };

extern "C" {
CGEventRef CGEventCreate(CGEventSourceRef source);
void CGEventSetType(CGEventRef event, CGEventType type);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
bool CGPreflightPostEventAccess(void);
void CFRelease(CFTypeRef object);
}
