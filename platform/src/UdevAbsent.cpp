#include "Udev.h"

namespace linux_platform {

const Udev* Udev::load() { return nullptr; }

}  // namespace linux_platform
