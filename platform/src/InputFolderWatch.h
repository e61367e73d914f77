// Watches the input folder with inotify and tells what happens to its event nodes. When the
// folder itself goes (devtmpfs removes /dev/input with its last node), its parent is watched
// until it comes back, and then it is watched again.
#pragma once

#include <string>

namespace linux_platform {

class InputFolderWatch {
 public:
  class Listener {
   public:
    // A node appeared, or its permissions changed (a new node is root-only until udev hands
    // it to its group).
    virtual void nodeAppeared(const char* name) = 0;
    virtual void nodeGone(const char* name) = 0;
    // Changes may have been missed (the folder came back, or the kernel's queue overflowed):
    // look at every node again.
    virtual void rescan() = 0;
    // Something changed in the folder: a good moment to try again what could not be done.
    virtual void folderChanged() = 0;
    // Neither the folder nor its parent can be watched any longer.
    virtual void watchLost() = 0;

   protected:
    ~Listener() = default;
  };

  InputFolderWatch(std::string folder, Listener& listener);
  ~InputFolderWatch();
  InputFolderWatch(const InputFolderWatch&) = delete;
  InputFolderWatch& operator=(const InputFolderWatch&) = delete;

  // False when the folder cannot be watched (it does not exist, or inotify is refused).
  bool watching() const { return folderWatch_ >= 0; }
  // The descriptor that is readable when there are changes to read.
  int fd() const { return inotifyFd_; }
  // Reads the changes queued now and tells the listener; call when fd() is readable.
  void readChanges();

 private:
  bool watchFolder();
  // The folder went away: waits for it in its parent. False when the parent cannot be watched.
  bool awaitFolder();
  void stopAwaitingFolder();
  // The kernel's queue overflowed, and the folder's own removal may be among what was lost:
  // makes sure it is watched, or awaited. False when neither can be.
  bool rewatchAfterOverflow();

  const std::string folder_;
  Listener& listener_;
  int inotifyFd_;
  int folderWatch_ = -1;
  int parentWatch_ = -1;
};

}  // namespace linux_platform
