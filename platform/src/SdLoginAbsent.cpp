#include "SdLogin.h"

namespace linux_platform {

const SdLogin* SdLogin::whereLogindRuns() { return nullptr; }

}  // namespace linux_platform
