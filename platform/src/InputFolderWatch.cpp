#include "InputFolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "EventNodeName.h"

namespace linux_platform {

InputFolderWatch::InputFolderWatch(std::string folder, Listener& listener)
    : folder_(std::move(folder)),
      listener_(listener),
      // A deaf tap's watch has no folder, and needs no instance.
      inotifyFd_(folder_.empty() ? -1 : inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (inotifyFd_ >= 0) watchFolder();
}

InputFolderWatch::~InputFolderWatch() {
  if (inotifyFd_ >= 0) close(inotifyFd_);
}

bool InputFolderWatch::watchFolder() {
  // IN_ATTRIB too: a new node is root-only until udev hands it to its group a moment later.
  constexpr uint32_t kFolderChanges =
      IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
  folderWatch_ = inotify_add_watch(inotifyFd_, folder_.c_str(), kFolderChanges);
  return folderWatch_ >= 0;
}

bool InputFolderWatch::awaitFolder() {
  size_t slash = folder_.find_last_of('/');
  std::string parent = slash == 0 ? "/" : folder_.substr(0, slash);
  parentWatch_ =
      inotify_add_watch(inotifyFd_, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (parentWatch_ < 0) return false;
  // It may have come back before the parent was watched.
  if (watchFolder()) {
    stopAwaitingFolder();
    listener_.rescan();
  }
  return true;
}

bool InputFolderWatch::rewatchAfterOverflow() {
  // Watching the folder again gives the watch it has, or a new one when the folder went and
  // came back unseen; a folder that is not there now is awaited, as when it goes.
  if (watchFolder()) {
    if (parentWatch_ >= 0) stopAwaitingFolder();
    return true;
  }
  return parentWatch_ >= 0 || awaitFolder();
}

void InputFolderWatch::stopAwaitingFolder() {
  inotify_rm_watch(inotifyFd_, parentWatch_);
  parentWatch_ = -1;
}

void InputFolderWatch::readChanges() {
  alignas(inotify_event) char buffer[4096];
  ssize_t length = read(inotifyFd_, buffer, sizeof buffer);
  if (length <= 0) return;
  const char* folderName = folder_.c_str() + folder_.find_last_of('/') + 1;
  for (ssize_t offset = 0; offset < length;) {
    const auto* change = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
    if (change->mask & IN_Q_OVERFLOW) {
      if (!rewatchAfterOverflow()) {
        listener_.watchLost();
        return;
      }
      listener_.rescan();
    } else if (change->wd == folderWatch_ && (change->mask & IN_IGNORED)) {
      folderWatch_ = -1;
      if (!awaitFolder()) {
        listener_.watchLost();
        return;
      }
    } else if (change->wd == parentWatch_ && (change->mask & IN_IGNORED)) {
      parentWatch_ = -1;
      listener_.watchLost();
      return;
    } else if (change->wd == parentWatch_ && change->len != 0 &&
               std::strcmp(change->name, folderName) == 0 && watchFolder()) {
      stopAwaitingFolder();
      listener_.rescan();
    } else if (change->wd == folderWatch_ && change->len != 0 && isEventNodeName(change->name)) {
      if (change->mask & (IN_DELETE | IN_MOVED_FROM)) {
        listener_.nodeGone(change->name);
      } else {
        listener_.nodeAppeared(change->name);
      }
    }
  }
  listener_.folderChanged();
}

}  // namespace linux_platform
