#include "ModifierState.h"

#include <linux/input-event-codes.h>

namespace linux_platform {

namespace {

struct ModifierKey {
  unsigned code;
  // The flag the key sets while held; 0 for Caps Lock, whose flag follows its lock instead.
  CGEventFlags heldFlag;
  // The index of the other key with the same flag (left and right), or -1.
  int partner;
};

constexpr ModifierKey kModifierKeys[] = {
    {KEY_LEFTSHIFT, kCGEventFlagMaskShift, 1},
    {KEY_RIGHTSHIFT, kCGEventFlagMaskShift, 0},
    {KEY_LEFTCTRL, kCGEventFlagMaskControl, 3},
    {KEY_RIGHTCTRL, kCGEventFlagMaskControl, 2},
    {KEY_LEFTALT, kCGEventFlagMaskAlternate, 5},
    {KEY_RIGHTALT, kCGEventFlagMaskAlternate, 4},
    {KEY_LEFTMETA, kCGEventFlagMaskCommand, 7},
    {KEY_RIGHTMETA, kCGEventFlagMaskCommand, 6},
    {KEY_CAPSLOCK, 0, -1},
    {KEY_FN, kCGEventFlagMaskSecondaryFn, -1},
};
static_assert(sizeof kModifierKeys / sizeof kModifierKeys[0] == ModifierState::kModifierKeyCount);

constexpr int kCapsLockIndex = 8;

// Every key event passes here: a switch, not a search.
int indexOf(unsigned code) {
  switch (code) {
    case KEY_LEFTSHIFT: return 0;
    case KEY_RIGHTSHIFT: return 1;
    case KEY_LEFTCTRL: return 2;
    case KEY_RIGHTCTRL: return 3;
    case KEY_LEFTALT: return 4;
    case KEY_RIGHTALT: return 5;
    case KEY_LEFTMETA: return 6;
    case KEY_RIGHTMETA: return 7;
    case KEY_CAPSLOCK: return kCapsLockIndex;
    case KEY_FN: return 9;
    default: return -1;
  }
}

uint16_t bitOf(int index) { return static_cast<uint16_t>(1u << index); }

}  // namespace

unsigned ModifierState::modifierKeyCode(int index) { return kModifierKeys[index].code; }

bool ModifierState::keyChanged(KeyboardModifiers& keyboard, unsigned code, int value) {
  int index = indexOf(code);
  if (index < 0 || (value != 0 && value != 1)) return false;
  bool wasHeld = (keyboard.held & bitOf(index)) != 0;
  bool pressed = value == 1;
  if (wasHeld == pressed) return false;
  if (pressed) {
    hold(keyboard, index);
    if (index == kCapsLockIndex) flags_ ^= kCGEventFlagMaskAlphaShift;
  } else {
    letGo(keyboard, index);
  }
  return true;
}

void ModifierState::keyHeldOnArrival(KeyboardModifiers& keyboard, unsigned code) {
  int index = indexOf(code);
  if (index >= 0 && !(keyboard.held & bitOf(index))) hold(keyboard, index);
}

void ModifierState::setCapsLock(bool on) {
  if (on) {
    flags_ |= kCGEventFlagMaskAlphaShift;
  } else {
    flags_ &= ~CGEventFlags{kCGEventFlagMaskAlphaShift};
  }
}

bool ModifierState::keyboardRemoved(KeyboardModifiers& keyboard) {
  CGEventFlags before = flags_;
  for (int index = 0; index < kModifierKeyCount; ++index) {
    if (keyboard.held & bitOf(index)) letGo(keyboard, index);
  }
  return flags_ != before;
}

void ModifierState::hold(KeyboardModifiers& keyboard, int index) {
  keyboard.held |= bitOf(index);
  ++holders_[index];
  flags_ |= kModifierKeys[index].heldFlag;
}

void ModifierState::letGo(KeyboardModifiers& keyboard, int index) {
  keyboard.held &= static_cast<uint16_t>(~bitOf(index));
  --holders_[index];
  int partner = kModifierKeys[index].partner;
  if (holders_[index] == 0 && (partner < 0 || holders_[partner] == 0)) {
    flags_ &= ~kModifierKeys[index].heldFlag;
  }
}

}  // namespace linux_platform
