#include "NodeHandover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace linux_platform {

namespace {

std::vector<std::pair<std::string, int>>& keptNodes() {
  static std::vector<std::pair<std::string, int>> nodes;
  return nodes;
}

bool sameNode(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
         first.st_rdev == second.st_rdev;
}

}  // namespace

void keepNode(const std::string& path, int fd) {
  int stale = takeKeptNode(path);
  if (stale >= 0) close(stale);
  keptNodes().emplace_back(path, fd);
}

int takeKeptNode(const std::string& path) {
  auto& nodes = keptNodes();
  auto found = std::find_if(nodes.begin(), nodes.end(),
                            [&](const auto& node) { return node.first == path; });
  if (found == nodes.end()) return -1;
  int fd = found->second;
  nodes.erase(found);
  struct stat kept, present;
  if (fstat(fd, &kept) == 0 && stat(path.c_str(), &present) == 0 && sameNode(kept, present)) {
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace linux_platform
