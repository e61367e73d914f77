#include "SdLogin.h"

namespace linux_platform {

const SdLogin* SdLogin::whereLogindRuns() { return nullptr; }

void SdLogin::unload() {}

}  // namespace linux_platform
