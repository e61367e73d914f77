#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <sstream>
#include <string>
#include <vector>

#include "ModifierState.h"

namespace linux_platform {
namespace {

enum class Action { Key, HeldOnArrival, Unplug };

struct Step {
  Action action;
  int keyboard;
  unsigned code = 0;
  int value = 0;
};

Step press(unsigned code, int keyboard = 0) { return {Action::Key, keyboard, code, 1}; }
Step release(unsigned code, int keyboard = 0) { return {Action::Key, keyboard, code, 0}; }
Step repeat(unsigned code, int keyboard = 0) { return {Action::Key, keyboard, code, 2}; }
Step heldOnArrival(unsigned code, int keyboard = 0) {
  return {Action::HeldOnArrival, keyboard, code};
}
Step unplug(int keyboard) { return {Action::Unplug, keyboard}; }

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  // The flags word of each flags-changed event due, in order.
  std::vector<CGEventFlags> delivered;
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

std::string hex(const std::vector<CGEventFlags>& words) {
  std::ostringstream out;
  for (CGEventFlags word : words) out << " 0x" << std::hex << word;
  return words.empty() ? " (none)" : out.str();
}

class ModifierSequences : public testing::TestWithParam<Sequence> {};

TEST_P(ModifierSequences, DeliverTheSessionFlagsAfterEachChange) {
  ModifierState state;
  KeyboardModifiers keyboards[2];
  std::vector<CGEventFlags> delivered;
  for (const Step& step : GetParam().steps) {
    KeyboardModifiers& keyboard = keyboards[step.keyboard];
    bool due = false;
    switch (step.action) {
      case Action::Key: due = state.keyChanged(keyboard, step.code, step.value); break;
      case Action::HeldOnArrival: state.keyHeldOnArrival(keyboard, step.code); break;
      case Action::Unplug: {
        FlagsChange changes[ModifierState::kModifierKeyCount];
        int count = state.keyboardRemoved(keyboard, changes);
        for (int index = 0; index < count; ++index) delivered.push_back(changes[index].flags);
        break;
      }
    }
    if (due) delivered.push_back(state.flags());
  }
  EXPECT_EQ(delivered, GetParam().delivered)
      << "delivered:" << hex(delivered) << "\nexpected: " << hex(GetParam().delivered);
}

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
constexpr CGEventFlags kShift = kCGEventFlagMaskShift;
constexpr CGEventFlags kCaps = kCGEventFlagMaskAlphaShift;

INSTANTIATE_TEST_SUITE_P(
    Tables, ModifierSequences,
    testing::Values(
        Sequence{"FnPressAndRelease", {press(KEY_FN), release(KEY_FN)}, {kFn, 0}},
        Sequence{"AutorepeatDeliversNothing",
                 {press(KEY_FN), repeat(KEY_FN), repeat(KEY_FN), release(KEY_FN)},
                 {kFn, 0}},
        Sequence{"OtherKeysDeliverNothing",
                 {press(KEY_A), release(KEY_A), press(KEY_F1), press(KEY_FN), release(KEY_F1)},
                 {kFn}},
        Sequence{"ShiftWhileFnHeld",
                 {press(KEY_FN), press(KEY_LEFTSHIFT), release(KEY_LEFTSHIFT), release(KEY_FN)},
                 {kFn, kFn | kShift, kFn, 0}},
        Sequence{
            "EachModifierKeyItsFlag",
            {press(KEY_LEFTSHIFT), press(KEY_RIGHTSHIFT), press(KEY_LEFTCTRL), press(KEY_RIGHTCTRL),
             press(KEY_LEFTALT), press(KEY_RIGHTALT), press(KEY_LEFTMETA), press(KEY_RIGHTMETA)},
            {0x20000, 0x20000, 0x60000, 0x60000, 0xE0000, 0xE0000, 0x1E0000, 0x1E0000}},
        Sequence{"LeftAndRightShareAFlag",
                 {press(KEY_LEFTSHIFT), press(KEY_RIGHTSHIFT), release(KEY_LEFTSHIFT),
                  release(KEY_RIGHTSHIFT)},
                 {kShift, kShift, kShift, 0}},
        Sequence{"HeldOnTwoKeyboardsIsUpAtTheLastRelease",
                 {press(KEY_FN, 0), press(KEY_FN, 1), release(KEY_FN, 0), release(KEY_FN, 1)},
                 {kFn, kFn, kFn, 0}},
        Sequence{"UnplugWhileHeldReleases", {press(KEY_FN), unplug(0)}, {kFn, 0}},
        Sequence{"UnplugReleasesKeyByKey",
                 {press(KEY_LEFTSHIFT), press(KEY_FN), press(KEY_CAPSLOCK), unplug(0)},
                 {kShift, kShift | kFn, kShift | kFn | kCaps, kFn | kCaps, kCaps}},
        Sequence{"UnplugWhileAnotherStillHolds",
                 {press(KEY_FN, 0), press(KEY_FN, 1), unplug(0), release(KEY_FN, 1)},
                 {kFn, kFn, 0}},
        Sequence{"UnplugHoldingNothing", {press(KEY_FN, 1), unplug(0)}, {kFn}},
        Sequence{"CapsLockFollowsItsLock",
                 {press(KEY_CAPSLOCK), release(KEY_CAPSLOCK), press(KEY_CAPSLOCK),
                  release(KEY_CAPSLOCK)},
                 {kCaps, kCaps, 0, 0}},
        Sequence{"CapsLockOnWithFn",
                 {press(KEY_CAPSLOCK), release(KEY_CAPSLOCK), press(KEY_FN)},
                 {kCaps, kCaps, kCaps | kFn}},
        Sequence{"RepeatedPressOrStrayReleaseIsNoChange",
                 {release(KEY_FN), press(KEY_FN), press(KEY_FN), release(KEY_FN), release(KEY_FN)},
                 {kFn, 0}},
        Sequence{"HeldWhenFoundCountsWithoutAnEvent",
                 {heldOnArrival(KEY_FN), press(KEY_LEFTSHIFT), release(KEY_FN)},
                 {kFn | kShift, kShift}},
        Sequence{"CapsLockHeldWhenFoundDoesNotToggle",
                 {heldOnArrival(KEY_CAPSLOCK), release(KEY_CAPSLOCK)},
                 {0}}),
    [](const testing::TestParamInfo<Sequence>& info) { return info.param.name; });

// What a flags-changed event carries as its key code: the Mac's number for the same key.
TEST(ModifierKeys, CarryTheVirtualKeyCodesOfTheSameKeysOnAMac) {
  const std::pair<unsigned, int64_t> keys[] = {
      {KEY_LEFTMETA, 55},  {KEY_LEFTSHIFT, 56}, {KEY_CAPSLOCK, 57},   {KEY_LEFTALT, 58},
      {KEY_LEFTCTRL, 59},  {KEY_RIGHTMETA, 54}, {KEY_RIGHTSHIFT, 60}, {KEY_RIGHTALT, 61},
      {KEY_RIGHTCTRL, 62}, {KEY_FN, 63},        {KEY_A, 0},           {KEY_UP, 0}};
  for (const auto& [code, virtualKeyCode] : keys) {
    EXPECT_EQ(ModifierState::virtualKeyCode(code), virtualKeyCode) << "evdev code " << code;
  }
  ModifierState state;
  KeyboardModifiers keyboard;
  state.keyChanged(keyboard, KEY_RIGHTSHIFT, 1);
  state.keyChanged(keyboard, KEY_FN, 1);
  FlagsChange changes[ModifierState::kModifierKeyCount];
  ASSERT_EQ(state.keyboardRemoved(keyboard, changes), 2);
  EXPECT_EQ(changes[0].keyCode, 60);
  EXPECT_EQ(changes[1].keyCode, 63);
}

}  // namespace
}  // namespace linux_platform
