// The reference-counted header that starts every object handed out through a CF...Ref.
// Each object type is a standard-layout struct whose first member is a CFObject, so a CFTypeRef
// to it is also a pointer to its header.
#pragma once

#include "linux_platform/CoreFoundation.h"

namespace linux_platform {

struct CFObject {
  long retainCount;
  // Frees the whole object; called at its last release.
  void (*finalize)(CFObject* object);
};

void retainObject(CFTypeRef ref);
void releaseObject(CFTypeRef ref);

}  // namespace linux_platform
