// The Fn level the monitor says, decided from what it has read and nothing else: the level it
// said last, the key and flags of a change, or the session's flags after a gap. The monitor
// does the reading and the saying.
#pragma once

#include <cstdint>
#include <optional>

#include "ModifierKeyCodes.h"
#include "PlatformServices.h"

// A level the monitor says. Each rule takes the level said last, none before the first Fn
// line, and gives the level to say, or none when nothing is to be said.
enum class FnLevel { Up, Down };

namespace fn_rule {

constexpr bool hasFnBit(CGEventFlags flags) { return (flags & kCGEventFlagMaskSecondaryFn) != 0; }

// The Fn bit is set while any function key is down (arrows, F keys, navigation keys), and has
// been seen to stay raised after one is released. A change of another modifier key therefore
// says again the level said last; only a change that can be Fn's is read from the bit. Before
// any line about Fn there is no level to repeat, and the bit on another modifier's change can
// confirm only a release: it says Fn up when clear and nothing when set.
constexpr std::optional<FnLevel> afterFlagsChanged(std::optional<FnLevel> last, int64_t keyCode,
                                                   CGEventFlags flags) {
  if (!modifier_key_code::isModifierOtherThanFn(keyCode)) {
    return hasFnBit(flags) ? FnLevel::Down : FnLevel::Up;
  }
  if (last) return last;
  if (hasFnBit(flags)) return std::nullopt;
  return FnLevel::Up;
}

// Whatever passed while the tap was off or gone never reached it. The session's Fn bit can
// confirm a release that happened meanwhile, but cannot tell a held Fn from an arrow: so it
// says Fn up when the bit is clear, Fn down again when the bit agrees with the level said last,
// and nothing otherwise. A press made during the gap is missed, never invented.
constexpr std::optional<FnLevel> afterGap(std::optional<FnLevel> last, CGEventFlags sessionFlags) {
  if (!hasFnBit(sessionFlags)) return FnLevel::Up;
  if (last == FnLevel::Down) return FnLevel::Down;
  return std::nullopt;
}

}  // namespace fn_rule
