#include "Udev.h"

#include <dlfcn.h>

#include "DlopenLibrary.h"

namespace linux_platform {
namespace {

LINUX_PLATFORM_DLOPEN_NOTE(
    "[{\"feature\":\"seat-keyboards\",\"description\":\"Tells the keyboards of each seat "
    "apart where logind runs more than one\",\"priority\":\"recommended\",\"soname\":["
    "\"libudev.so.1\"]}]");

Udev udev;
void* library = nullptr;

bool loadFunctions() {
  return loadFunction(library, "udev_new", udev.contextNew) &&
         loadFunction(library, "udev_unref", udev.contextUnref) &&
         loadFunction(library, "udev_device_new_from_devnum", udev.deviceNewFromDevnum) &&
         loadFunction(library, "udev_device_get_property_value", udev.deviceGetPropertyValue) &&
         loadFunction(library, "udev_device_unref", udev.deviceUnref);
}

}  // namespace

const Udev* Udev::load() {
  if (library != nullptr) return &udev;
  library = dlopen("libudev.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  if (!loadFunctions()) {
    dlclose(library);
    library = nullptr;
    return nullptr;
  }
  return &udev;
}

}  // namespace linux_platform
