// Where the kernel's input devices are, for every part of the layer that looks for keyboards.
#pragma once

namespace linux_platform {

inline constexpr char kInputFolder[] = "/dev/input";

}  // namespace linux_platform
