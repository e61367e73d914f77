#include "SdLogin.h"

namespace linux_platform {

const SdLogin* SdLogin::load() { return nullptr; }

void SdLogin::unload() {}

}  // namespace linux_platform
