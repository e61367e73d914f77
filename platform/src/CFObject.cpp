/*
 * Counts references through the header at the start of each CF object; the release that brings the
 * count to zero runs the object's finalize.
 */
#include "CFObject.h"

#include "Misuse.h"

namespace linux_platform {

namespace {

CFObject* headerOf(CFTypeRef ref) { return static_cast<CFObject*>(const_cast<void*>(ref)); }

}  // namespace

void retainObject(CFTypeRef ref) { ++headerOf(ref)->retainCount; }

void releaseObject(CFTypeRef ref) {
  if (ref == nullptr) abortOnMisuse("CFRelease called with NULL");
  CFObject* object = headerOf(ref);
  if (--object->retainCount == 0) object->finalize(object);
}

}  // namespace linux_platform
