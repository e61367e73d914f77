#include "NodeHandover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace linux_platform {

namespace {

struct Kept {
  std::string path;
  dev_t device;
  ino_t inode;
  int fd;  // -1 for a node that is no keyboard
};

std::vector<Kept>& keptNodes() {
  static std::vector<Kept> nodes;
  return nodes;
}

void keep(const std::string& path, int fd) {
  HandedOver stale = takeOver(path);
  if (stale.fd >= 0) close(stale.fd);
  struct stat node;
  if (fd >= 0 ? fstat(fd, &node) != 0 : stat(path.c_str(), &node) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  keptNodes().push_back({path, node.st_dev, node.st_ino, fd});
}

}  // namespace

void keepKeyboard(const std::string& path, int fd) { keep(path, fd); }

void keepOther(const std::string& path) { keep(path, -1); }

HandedOver takeOver(const std::string& path) {
  auto& nodes = keptNodes();
  auto found =
      std::find_if(nodes.begin(), nodes.end(), [&](const Kept& node) { return node.path == path; });
  if (found == nodes.end()) return {};
  Kept kept = *found;
  nodes.erase(found);
  struct stat present;
  if (stat(path.c_str(), &present) == 0 && present.st_dev == kept.device &&
      present.st_ino == kept.inode) {
    return {kept.fd, kept.fd < 0};
  }
  if (kept.fd >= 0) close(kept.fd);
  return {};
}

void closeUntakenNodes() {
  for (const Kept& node : keptNodes()) {
    if (node.fd >= 0) close(node.fd);
  }
  keptNodes().clear();
}

}  // namespace linux_platform
