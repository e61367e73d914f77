// A stand-in of the Quartz Event Services calls that the tool posting modifier changes makes:
// each posted event is printed on standard output as the calls built it, and a call made out of
// the order that CGEvent.h asks for, or on an event not made or already released, is printed
// as a fault. STAND_IN_MAY_NOT_POST in the environment refuses the access to post;
// STAND_IN_NO_EVENT makes CGEventCreate give none.
#include <ApplicationServices/ApplicationServices.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

struct StandInEvent {
  bool made = false;
  bool typed = false;
  std::int64_t keyCode = -1;
  CGEventFlags flags = 0;
  CGEventType type{};
};

namespace {
StandInEvent theEvent;

struct LastEventReleased {
  ~LastEventReleased() {
    if (theEvent.made) std::printf("fault: the last event made was not released\n");
  }
} lastEventReleased;

bool usable(CGEventRef event, const char* call) {
  if (event == &theEvent && theEvent.made) return true;
  std::printf("fault: %s on an event that was not made or was released\n", call);
  return false;
}
}  // namespace

extern "C" {

CGEventRef CGEventCreate(CGEventSourceRef source) {
  if (std::getenv("STAND_IN_NO_EVENT") != nullptr) return nullptr;
  if (source != nullptr) std::printf("fault: a source other than the default one\n");
  if (theEvent.made) std::printf("fault: an event made before the last was released\n");
  theEvent = StandInEvent{};
  theEvent.made = true;
  return &theEvent;
}

void CGEventSetType(CGEventRef event, CGEventType type) {
  if (!usable(event, "CGEventSetType")) return;
  event->type = type;
  event->typed = true;
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) {
  if (!usable(event, "CGEventSetIntegerValueField")) return;
  if (!event->typed) std::printf("fault: a field set before the event's type\n");
  if (field != kCGKeyboardEventKeycode) std::printf("fault: field %u set\n", unsigned(field));
  event->keyCode = value;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  if (usable(event, "CGEventSetFlags")) event->flags = flags;
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  if (!usable(event, "CGEventPost")) return;
  std::printf("posted at tap %u: type %u, key code %" PRId64 ", flags 0x%" PRIx64 "\n",
              unsigned(tap), unsigned(event->type), event->keyCode, event->flags);
}

bool CGPreflightPostEventAccess(void) { return std::getenv("STAND_IN_MAY_NOT_POST") == nullptr; }

void CFRelease(CFTypeRef object) {
  if (usable(static_cast<CGEventRef>(const_cast<void*>(object)), "CFRelease")) {
    theEvent.made = false;
  }
}
}
