#include "Trust.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "EventNodeName.h"
#include "EventTap.h"
#include "KeyboardProbe.h"
#include "NodeHandover.h"

namespace linux_platform {

bool canOpenEveryKeyboard(const std::string& inputFolder) {
  DIR* folder = opendir(inputFolder.c_str());
  if (folder == nullptr) return errno != EACCES;
  bool trusted = true;
  while (const dirent* entry = readdir(folder)) {
    if (!isEventNodeName(entry->d_name)) continue;
    std::string path = inputFolder + "/" + entry->d_name;
    NodeKind kind = kindFromSysfs(path);
    if (kind == NodeKind::Other) {
      keepOther(path);
      continue;
    }
    int fd = openEventNode(path);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) {
        trusted = false;
        break;
      }
      continue;
    }
    if (kind == NodeKind::Unknown && !isKeyboard(fd)) {
      close(fd);
      keepOther(path);
      continue;
    }
    keepKeyboard(path, fd);
  }
  closedir(folder);
  // A tap that runs holds its keyboards already: what this test opened would otherwise wait,
  // open, for a tap that may never come.
  if (EventTap::anyAlive()) closeUntakenNodes();
  return trusted;
}

}  // namespace linux_platform
