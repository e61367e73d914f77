// libudev(3), loaded with dlopen only where keyboards must be told apart by seat (where logind
// lists more than one): udev's word on a node's properties, which its database, udev's own to
// lay out, keeps.
#pragma once

#include <sys/types.h>

namespace linux_platform {

struct Udev {
  // Each as libudev(3) declares it, with its structures left opaque.
  void* (*contextNew)();
  void* (*contextUnref)(void* udev);
  void* (*deviceNewFromDevnum)(void* udev, char type, dev_t devnum);
  const char* (*deviceGetPropertyValue)(void* device, const char* key);
  void* (*deviceUnref)(void* device);

  // The library's functions, loaded at the first call; null where libudev cannot be loaded.
  static const Udev* load();
};

}  // namespace linux_platform
