// The virtual key codes of the modifier keys, as a flags-changed event carries them: the code
// of the key whose change made the event.
#pragma once

#include <cstdint>

namespace modifier_key_code {

inline constexpr int64_t kRightCommand = 54;
inline constexpr int64_t kCommand = 55;
inline constexpr int64_t kShift = 56;
inline constexpr int64_t kCapsLock = 57;
inline constexpr int64_t kOption = 58;
inline constexpr int64_t kControl = 59;
inline constexpr int64_t kRightShift = 60;
inline constexpr int64_t kRightOption = 61;
inline constexpr int64_t kRightControl = 62;
inline constexpr int64_t kFunction = 63;

// Command, Shift, Caps Lock, Option and Control, left or right: keys whose change is never Fn's.
constexpr bool isModifierOtherThanFn(int64_t keyCode) {
  return keyCode >= kRightCommand && keyCode <= kRightControl;
}

}  // namespace modifier_key_code
