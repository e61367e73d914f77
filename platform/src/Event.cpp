/*
 * Makes a blank event holding one reference, whose last release deletes the whole struct.
 */
#include "Event.h"

namespace linux_platform {

CGEventRef createEvent() {
  return new LinuxPlatformEvent{
      {1, [](CFObject* object) { delete reinterpret_cast<LinuxPlatformEvent*>(object); }},
      kCGEventNull,
      0,
      0};
}

}  // namespace linux_platform
