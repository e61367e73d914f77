#pragma once

#include <cstring>

namespace linux_platform {

// Event nodes are named eventN; the input folder also holds mice, joysticks and by-id links.
inline bool isEventNodeName(const char* name) {
  if (std::strncmp(name, "event", 5) != 0 || name[5] == '\0') return false;
  for (const char* digit = name + 5; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
  }
  return true;
}

}  // namespace linux_platform
