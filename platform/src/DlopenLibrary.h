// What the parts that load a library with dlopen share: the ELF note that names it, as systemd
// marks the libraries it loads this way (https://systemd.io/ELF_DLOPEN_METADATA/), so that
// packaging tools read it and readelf shows it; and the lookup of each of its functions.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

namespace linux_platform {

template <std::size_t TextSize>
struct DlopenNote {
  uint32_t ownerSize, textSize, type;
  alignas(4) char owner[4];
  alignas(4) char text[TextSize];
};

// The note of this translation unit; TEXT is JSON, as the convention has it: what the library
// is for, how much, and its sonames.
#define LINUX_PLATFORM_DLOPEN_NOTE(TEXT)                 \
  [[gnu::used, gnu::section(".note.dlopen")]] alignas(4) \
      const ::linux_platform::DlopenNote<sizeof TEXT>    \
          dlopenNote = {4, sizeof TEXT, 0x407c0c0a, "FDO", TEXT}

// Sets `function` to the library's function `name`; false where it has none.
template <class Function>
bool loadFunction(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace linux_platform
