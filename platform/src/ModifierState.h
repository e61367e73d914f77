// The session's modifier state across all keyboards, as the platform's flags word. Pure state:
// no I/O, no allocation; the event tap feeds it each keyboard's key changes.
#pragma once

#include <cstdint>

#include "linux_platform/CoreGraphics.h"

namespace linux_platform {

// The modifier keys one keyboard holds down, one bit per key of the modifier table.
struct KeyboardModifiers {
  uint16_t held = 0;
};

// A change of the session's flags: the virtual key code of the key that made it (as macOS
// numbers its keys: Shift 56, Fn 63, ...) and the flags after it.
struct FlagsChange {
  int64_t keyCode;
  CGEventFlags flags;
};

class ModifierState {
 public:
  static constexpr int kModifierKeyCount = 10;

  // The key code of each tracked modifier key, for index 0 to kModifierKeyCount - 1.
  static unsigned modifierKeyCode(int index);
  // The virtual key code of a tracked modifier key's evdev code; 0 for any other key.
  static int64_t virtualKeyCode(unsigned code);

  // A key event of `keyboard`: value 1 press, 0 release, 2 autorepeat. True when it pressed or
  // released a modifier key on that keyboard: one flags-changed event is due.
  bool keyChanged(KeyboardModifiers& keyboard, unsigned code, int value);

  // A modifier key already held when the keyboard was found: counted, no event is due, and
  // Caps Lock's lock stays as it is.
  void keyHeldOnArrival(KeyboardModifiers& keyboard, unsigned code);

  // Caps Lock's lock as a keyboard's light shows it when the keyboard was found.
  void setCapsLock(bool on);

  // A keyboard that went away releases what it held, key by key. Each release that changed
  // the flags is written to `changes`, in order; gives how many there are.
  int keyboardRemoved(KeyboardModifiers& keyboard, FlagsChange (&changes)[kModifierKeyCount]);

  CGEventFlags flags() const { return flags_; }

 private:
  void hold(KeyboardModifiers& keyboard, int index);
  void letGo(KeyboardModifiers& keyboard, int index);

  // How many keyboards hold each modifier key down.
  uint32_t holders_[kModifierKeyCount] = {};
  CGEventFlags flags_ = 0;
};

}  // namespace linux_platform
