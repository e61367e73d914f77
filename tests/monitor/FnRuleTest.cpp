// The Fn rule as rows: what was said last, the key and flags of a change (or the session's flags
// after a gap), and the line that is said.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FnRule.h"
#include "ModifierKeyCodes.h"

namespace {

using namespace modifier_key_code;
using Level = FnLevel;
// The level said last, or to say: none before any line, or nothing to say.
using Said = std::optional<FnLevel>;
constexpr Said kNone = std::nullopt;

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
// The arrow keys put the Fn bit and the numeric-pad bit on what they touch.
constexpr CGEventFlags kArrowHeld = kFn | 0x200000;
constexpr CGEventFlags kOtherModifiers = kCGEventFlagMaskAlphaShift | kCGEventFlagMaskShift |
                                         kCGEventFlagMaskControl | kCGEventFlagMaskAlternate |
                                         kCGEventFlagMaskCommand;
// The globe key of Apple's keyboards, and keys no modifier has.
constexpr int64_t kGlobe = 179;
constexpr int64_t kUnknown = 100;
constexpr int64_t kLetterA = 0;

const char* nameOf(Said level) {
  return !level ? "nothing" : level == Level::Up ? "FN_KEY_UP" : "FN_KEY_DOWN";
}

struct ChangeRow {
  std::string name;
  Said last;
  int64_t key;
  CGEventFlags flags;
  Said said;
};

void PrintTo(const ChangeRow& row, std::ostream* out) { *out << row.name; }

class FlagsChanged : public testing::TestWithParam<ChangeRow> {};

// Only a change that can be Fn's is read from the Fn bit, which every function key (the arrows
// among them) sets too.
TEST_P(FlagsChanged, SaysTheLevelOfAChangeThatCanBeFnsAndRepeatsItOtherwise) {
  const ChangeRow& row = GetParam();
  EXPECT_EQ(nameOf(fn_rule::afterFlagsChanged(row.last, row.key, row.flags)), nameOf(row.said));
}

INSTANTIATE_TEST_SUITE_P(
    FnAndUnknownKeys, FlagsChanged,
    testing::Values(
        ChangeRow{"FnAloneBeforeAnyLine", kNone, kFunction, kFn, Level::Down},
        ChangeRow{"FnPressed", Level::Up, kFunction, kFn | 0x100, Level::Down},
        ChangeRow{"FnReleased", Level::Down, kFunction, 0x100, Level::Up},
        ChangeRow{"FnReleasedWithEveryOtherBit", Level::Down, kFunction, ~kFn, Level::Up},
        ChangeRow{"FnPressedWithOtherModifiers", Level::Up, kFunction, kOtherModifiers | kFn,
                  Level::Down},
        ChangeRow{"GlobeKeyPressed", Level::Up, kGlobe, kFn, Level::Down},
        ChangeRow{"GlobeKeyReleased", Level::Down, kGlobe, 0, Level::Up},
        ChangeRow{"UnknownKeyWithTheBit", Level::Up, kUnknown, kFn, Level::Down},
        ChangeRow{"UnknownKeyWithoutTheBit", Level::Down, kLetterA, 0, Level::Up},
        // Before the first line there is no level to repeat, and the bit may be an arrow's
        // used a moment ago: it can confirm a release, never a press.
        ChangeRow{"ShiftBeforeAnyLineWithTheBit", kNone, kShift, kArrowHeld, kNone},
        ChangeRow{"RightControlBeforeAnyLineWithTheBit", kNone, kRightControl, kFn, kNone},
        ChangeRow{"ShiftBeforeAnyLineWithoutTheBit", kNone, kShift, kCGEventFlagMaskShift,
                  Level::Up},
        ChangeRow{"CommandBeforeAnyLineWithoutTheBit", kNone, kCommand, 0, Level::Up}),
    [](const testing::TestParamInfo<ChangeRow>& info) { return info.param.name; });

// Every other modifier key, pressed or released with the bit set or clear, repeats the level
// said last: an arrow held while Shift is pressed is no Fn, and a Fn held while Control comes
// and goes is still held.
std::vector<ChangeRow> otherModifierRows() {
  const std::pair<const char*, int64_t> keys[] = {
      {"Command", kCommand},          {"Shift", kShift},
      {"CapsLock", kCapsLock},        {"Option", kOption},
      {"Control", kControl},          {"RightCommand", kRightCommand},
      {"RightShift", kRightShift},    {"RightOption", kRightOption},
      {"RightControl", kRightControl}};
  std::vector<ChangeRow> rows;
  for (const auto& [key, code] : keys) {
    for (Level last : {Level::Up, Level::Down}) {
      for (bool bit : {false, true}) {
        rows.push_back({std::string(key) + "After" + (last == Level::Down ? "Down" : "Up") +
                            (bit ? "WithTheBit" : "WithoutTheBit"),
                        last, code, kCGEventFlagMaskShift | (bit ? kArrowHeld : 0), last});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(OtherModifierKeys, FlagsChanged, testing::ValuesIn(otherModifierRows()),
                         [](const testing::TestParamInfo<ChangeRow>& info) {
                           return info.param.name;
                         });

// After a gap the session's Fn bit is all there is, and an arrow sets it as much as Fn does: it
// can confirm a release or a level already said, never a new press.
TEST(AfterAGap, TheSessionsBitGivesAReleaseOrTheLevelSaidNeverANewPress) {
  struct GapRow {
    CGEventFlags sessionFlags;
    Said last;
    Said said;
  };
  const GapRow rows[] = {
      {0, kNone, Level::Up},
      {0, Level::Up, Level::Up},
      {kCGEventFlagMaskShift, Level::Down, Level::Up},
      {kFn, kNone, kNone},
      {kArrowHeld, Level::Up, kNone},
      {kFn | kCGEventFlagMaskShift, Level::Down, Level::Down},
  };
  for (const GapRow& row : rows) {
    EXPECT_EQ(nameOf(fn_rule::afterGap(row.last, row.sessionFlags)), nameOf(row.said))
        << "session flags 0x" << std::hex << row.sessionFlags << ", last " << nameOf(row.last);
  }
}

}  // namespace
