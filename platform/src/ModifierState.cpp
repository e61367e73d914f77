#include "ModifierState.h"

#include <linux/input-event-codes.h>

namespace linux_platform {

namespace {

struct ModifierKey {
  unsigned code;
  // The flag the key sets while held; 0 for Caps Lock, whose flag follows its lock instead.
  CGEventFlags heldFlag;
};

constexpr ModifierKey kModifierKeys[] = {
    {KEY_LEFTSHIFT, kCGEventFlagMaskShift},    {KEY_RIGHTSHIFT, kCGEventFlagMaskShift},
    {KEY_LEFTCTRL, kCGEventFlagMaskControl},   {KEY_RIGHTCTRL, kCGEventFlagMaskControl},
    {KEY_LEFTALT, kCGEventFlagMaskAlternate},  {KEY_RIGHTALT, kCGEventFlagMaskAlternate},
    {KEY_LEFTMETA, kCGEventFlagMaskCommand},   {KEY_RIGHTMETA, kCGEventFlagMaskCommand},
    {KEY_CAPSLOCK, 0},                         {KEY_FN, kCGEventFlagMaskSecondaryFn},
};

int indexOf(unsigned code) {
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    if (kModifierKeys[index].code == code) return index;
  }
  return -1;
}

static_assert(sizeof kModifierKeys / sizeof kModifierKeys[0] == ModifierState::kModifierKeyCount);

}  // namespace

unsigned ModifierState::modifierKeyCode(int index) { return kModifierKeys[index].code; }

bool ModifierState::keyChanged(KeyboardModifiers& keyboard, unsigned code, int value) {
  int index = indexOf(code);
  if (index < 0 || (value != 0 && value != 1)) return false;
  auto bit = static_cast<uint16_t>(1u << index);
  bool wasHeld = (keyboard.held & bit) != 0;
  bool pressed = value == 1;
  if (wasHeld == pressed) return false;
  if (pressed) {
    keyboard.held |= bit;
    ++holders_[index];
    if (code == KEY_CAPSLOCK) capsLockOn_ = !capsLockOn_;
  } else {
    keyboard.held &= static_cast<uint16_t>(~bit);
    --holders_[index];
  }
  return true;
}

void ModifierState::keyHeldOnArrival(KeyboardModifiers& keyboard, unsigned code) {
  int index = indexOf(code);
  if (index < 0) return;
  auto bit = static_cast<uint16_t>(1u << index);
  if (keyboard.held & bit) return;
  keyboard.held |= bit;
  ++holders_[index];
}

bool ModifierState::keyboardRemoved(KeyboardModifiers& keyboard) {
  CGEventFlags before = flags();
  for (int index = 0; index < kModifierKeyCount; ++index) {
    if (keyboard.held & (1u << index)) --holders_[index];
  }
  keyboard.held = 0;
  return flags() != before;
}

CGEventFlags ModifierState::flags() const {
  CGEventFlags flags = capsLockOn_ ? CGEventFlags{kCGEventFlagMaskAlphaShift} : 0;
  for (int index = 0; index < kModifierKeyCount; ++index) {
    if (holders_[index] > 0) flags |= kModifierKeys[index].heldFlag;
  }
  return flags;
}

}  // namespace linux_platform
