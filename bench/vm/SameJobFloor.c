/* The least a program can do for the monitor's start-up job: follow its login session, watch
 * /dev/input, find the keyboards among its event nodes through sysfs without opening the others,
 * open each keyboard once, say the line (StartLine.h) and wait. The monitor's start-up is
 * measured against this. */
#include <dirent.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "LoginSessionFloor.h"
#include "StartLine.h"

static const unsigned kModifierKeys[] = {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL,
                                         KEY_LEFTALT,   KEY_RIGHTALT,   KEY_LEFTMETA, KEY_RIGHTMETA,
                                         KEY_CAPSLOCK,  KEY_FN};

static int isKeyboard(const char* node) {
  struct stat info;
  char path[96], bitmap[1024];
  unsigned long words[32];
  size_t count = 0;
  if (stat(node, &info) != 0) return 0;
  snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/capabilities/key", major(info.st_rdev),
           minor(info.st_rdev));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t length = read(fd, bitmap, sizeof bitmap - 1);
  close(fd);
  if (length <= 0) return 0;
  bitmap[length] = '\0';
  for (char *cursor = bitmap, *end; count < 32; cursor = end) {
    words[count] = strtoul(cursor, &end, 16);
    if (end == cursor) break;
    ++count;
  }
  for (size_t key = 0; key < sizeof kModifierKeys / sizeof kModifierKeys[0]; ++key) {
    size_t fromLast = kModifierKeys[key] / 64;
    if (fromLast < count && (words[count - 1 - fromLast] >> (kModifierKeys[key] % 64) & 1)) {
      return 1;
    }
  }
  return 0;
}

int main(void) {
  followLoginSession();
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 ||
      inotify_add_watch(watch, "/dev/input",
                        IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
    return 1;
  }
  DIR* folder = opendir("/dev/input");
  if (folder == NULL) return 1;
  for (struct dirent* entry; (entry = readdir(folder)) != NULL;) {
    char node[300];
    if (strncmp(entry->d_name, "event", 5) != 0) continue;
    snprintf(node, sizeof node, "/dev/input/%s", entry->d_name);
    if (isKeyboard(node)) open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  closedir(folder);
  sayMonitoringStarted();
  pause();
  return 0;
}
