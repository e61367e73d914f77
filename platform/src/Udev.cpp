#include "Udev.h"

#include <dlfcn.h>

#include <cstdint>

namespace linux_platform {
namespace {

// Named in an ELF note as sd-login is (see SdLogin.cpp).
#define DLOPEN_NOTE_TEXT                                                                 \
  "[{\"feature\":\"seat-keyboards\",\"description\":\"Tells the keyboards of each seat " \
  "apart where logind runs more than one\",\"priority\":\"recommended\",\"soname\":["    \
  "\"libudev.so.1\"]}]"
struct DlopenNote {
  uint32_t ownerSize, textSize, type;
  alignas(4) char owner[4];
  alignas(4) char text[sizeof DLOPEN_NOTE_TEXT];
};
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote dlopenNote = {
    4, sizeof DLOPEN_NOTE_TEXT, 0x407c0c0a, "FDO", DLOPEN_NOTE_TEXT};
#undef DLOPEN_NOTE_TEXT

template <class Function>
bool loadFunction(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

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
