// A FIFO that stands in for an evdev node: this process's ioctl() answers the evdev queries on
// any descriptor opened on it (its key capabilities, the keys held now, its Caps Lock light),
// so the event tap takes it for a device, and the records written into it are its events.
#pragma once

#include <linux/input.h>

#include <set>
#include <string>
#include <vector>

class FakeEvdevNode {
 public:
  // The modifier keys, Fn and A.
  static const std::vector<unsigned> kKeyboardKeys;

  FakeEvdevNode(std::string path, std::vector<unsigned> keys = kKeyboardKeys);
  ~FakeEvdevNode();
  FakeEvdevNode(const FakeEvdevNode&) = delete;
  FakeEvdevNode& operator=(const FakeEvdevNode&) = delete;

  // One key event and its SYN_REPORT, in one write.
  void key(unsigned code, int value);
  // What the kernel queues when it has dropped records for a reader.
  void dropped();
  // What EVIOCGKEY reports as held.
  void setHeld(unsigned code, bool held);
  // What EVIOCGLED reports of Caps Lock's light (the node always has one).
  void setCapsLockLight(bool on) { capsLockLit_ = on; }
  // Removes the node, as unplugging does.
  void unplug();

  // Answers one evdev query on `fd` when it is open on a fake node: true, with `result` set.
  static bool answer(int fd, unsigned long request, void* argument, int& result);

 private:
  void write(const input_event* records, size_t count);

  std::string path_;
  std::vector<unsigned> keys_;
  std::set<unsigned> held_;
  bool capsLockLit_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int idleReader_ = -1;
  int writer_ = -1;
};
