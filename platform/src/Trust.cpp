#include "Trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "EventNodeName.h"
#include "linux_platform/Accessibility.h"

namespace linux_platform {

bool canOpenEveryEventNode(const std::string& inputFolder) {
  DIR* folder = opendir(inputFolder.c_str());
  if (folder == nullptr) return errno != EACCES;
  bool trusted = true;
  while (const dirent* entry = readdir(folder)) {
    if (!isEventNodeName(entry->d_name)) continue;
    int fd = openat(dirfd(folder), entry->d_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      close(fd);
    } else if (errno == EACCES || errno == EPERM) {
      trusted = false;
      break;
    }
  }
  closedir(folder);
  return trusted;
}

}  // namespace linux_platform

Boolean AXIsProcessTrusted(void) { return linux_platform::canOpenEveryEventNode("/dev/input"); }
