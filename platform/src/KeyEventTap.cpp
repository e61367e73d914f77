#include "KeyEventTap.h"

#include "EventTap.h"
#include "Trust.h"

namespace linux_platform {

namespace {

// The tap's own events are flags-changed ones, which a key-event tap does not ask for.
CGEventRef passOnUnasked(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }

}  // namespace

CFMachPortRef createKeyEventTap(const std::string& inputFolder) {
  // An untrusted process's key bits are cleared, and an empty mask gives no tap.
  if (!canOpenEveryKeyboard(inputFolder)) return nullptr;
  return EventTap::createDeaf(passOnUnasked, nullptr);
}

}  // namespace linux_platform
