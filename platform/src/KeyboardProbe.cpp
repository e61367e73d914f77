#include "KeyboardProbe.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ModifierState.h"

namespace linux_platform {

namespace {

constexpr unsigned kBitsPerWord = sizeof(unsigned long) * 8;

}  // namespace

bool bitmapHasModifierKey(const char* bitmap) {
  std::vector<unsigned long> words;  // most significant first
  for (const char* cursor = bitmap;;) {
    char* end;
    unsigned long word = std::strtoul(cursor, &end, 16);
    if (end == cursor) break;
    words.push_back(word);
    cursor = end;
  }
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    unsigned code = ModifierState::modifierKeyCode(index);
    size_t fromLast = code / kBitsPerWord;
    if (fromLast < words.size() &&
        (words[words.size() - 1 - fromLast] >> (code % kBitsPerWord) & 1) != 0) {
      return true;
    }
  }
  return false;
}

NodeKind kindFromSysfs(const std::string& nodePath) {
  struct stat node;
  if (stat(nodePath.c_str(), &node) != 0) {
    // A node the process may not even look at (a folder it can list but not search) is as
    // refused as one it may not open: opening it tells so.
    return errno == EACCES ? NodeKind::Unknown : NodeKind::Other;
  }
  if (!S_ISCHR(node.st_mode)) return NodeKind::Unknown;
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/capabilities/key",
                major(node.st_rdev), minor(node.st_rdev));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NodeKind::Unknown;
  char bitmap[1024];
  ssize_t length = read(fd, bitmap, sizeof bitmap - 1);
  close(fd);
  if (length <= 0) return NodeKind::Unknown;
  bitmap[length] = '\0';
  return bitmapHasModifierKey(bitmap) ? NodeKind::Keyboard : NodeKind::Other;
}

int openEventNode(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool isKeyboard(int fd) {
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  // Fails with ENOTTY for anything that is not an evdev node.
  if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0) return false;
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    unsigned code = ModifierState::modifierKeyCode(index);
    if (keys[code / 8] & (1u << (code % 8))) return true;
  }
  return false;
}

}  // namespace linux_platform
