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
  int64_t virtualKeyCode;
};

constexpr ModifierKey kModifierKeys[] = {
    {KEY_LEFTSHIFT, kCGEventFlagMaskShift, 1, 56},
    {KEY_RIGHTSHIFT, kCGEventFlagMaskShift, 0, 60},
    {KEY_LEFTCTRL, kCGEventFlagMaskControl, 3, 59},
    {KEY_RIGHTCTRL, kCGEventFlagMaskControl, 2, 62},
    // Alt is where a Mac keyboard has Option, Meta where it has Command.
    {KEY_LEFTALT, kCGEventFlagMaskAlternate, 5, 58},
    {KEY_RIGHTALT, kCGEventFlagMaskAlternate, 4, 61},
    {KEY_LEFTMETA, kCGEventFlagMaskCommand, 7, 55},
    {KEY_RIGHTMETA, kCGEventFlagMaskCommand, 6, 54},
    {KEY_CAPSLOCK, 0, -1, 57},
    {KEY_FN, kCGEventFlagMaskSecondaryFn, -1, 63},
};
static_assert(sizeof kModifierKeys / sizeof kModifierKeys[0] == ModifierState::kModifierKeyCount);

constexpr int kCapsLockIndex = 8;

// Every key event passes here: a switch, not a search.
constexpr int indexOf(unsigned code) {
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

// The table's rows are numbered by hand twice, in the switch and in the partners: each row's
// key leads back to the row, and each partner names a row of the same flag that names it back.
constexpr bool rowsAgree() {
  constexpr int count = static_cast<int>(sizeof kModifierKeys / sizeof kModifierKeys[0]);
  for (int index = 0; index < count; ++index) {
    const ModifierKey& key = kModifierKeys[index];
    if (indexOf(key.code) != index) return false;
    if (key.partner < 0) continue;
    const ModifierKey& partner = kModifierKeys[key.partner];
    if (partner.partner != index || partner.heldFlag != key.heldFlag) return false;
  }
  return kModifierKeys[kCapsLockIndex].code == KEY_CAPSLOCK;
}
static_assert(rowsAgree());

uint16_t bitOf(int index) { return static_cast<uint16_t>(1u << index); }

}  // namespace

unsigned ModifierState::modifierKeyCode(int index) { return kModifierKeys[index].code; }

int64_t ModifierState::virtualKeyCode(unsigned code) {
  int index = indexOf(code);
  return index < 0 ? 0 : kModifierKeys[index].virtualKeyCode;
}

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

int ModifierState::keyboardRemoved(KeyboardModifiers& keyboard,
                                   FlagsChange (&changes)[kModifierKeyCount]) {
  int count = 0;
  for (int index = 0; index < kModifierKeyCount; ++index) {
    if (!(keyboard.held & bitOf(index))) continue;
    CGEventFlags before = flags_;
    letGo(keyboard, index);
    if (flags_ != before) changes[count++] = {kModifierKeys[index].virtualKeyCode, flags_};
  }
  return count;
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
