// One evdev node, opened read-only and never grabbed, read through libevdev so that a dropped
// buffer (SYN_DROPPED) is followed by the keys that changed meanwhile.
#pragma once

#include <memory>
#include <string>

#include "ModifierState.h"

struct libevdev;

namespace linux_platform {

class InputDevice {
 public:
  // The keyboard at `path`, or null when the node does not open or has no modifier keys.
  // Modifier keys already held are recorded in `modifiers` against `state`, with no event.
  static std::unique_ptr<InputDevice> open(const std::string& path, ModifierState& state);
  ~InputDevice();
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  KeyboardModifiers& modifiers() { return modifiers_; }

  enum class ReadResult { Drained, Stopped, Failed };

  // Passes each key event that is queued (code, value) to `onKey` until none is left, `onKey`
  // returns false (Stopped), or the device fails or has gone (Failed).
  template <class OnKey>
  ReadResult readKeys(OnKey&& onKey);

 private:
  InputDevice(int fd, libevdev* device, std::string path);

  // One event: 1 delivered in `code`/`value` (0 for a non-key event), 0 none left, -1 failed.
  int nextKey(unsigned& code, int& value);

  int fd_;
  libevdev* device_;
  std::string path_;
  KeyboardModifiers modifiers_;
  bool resynchronising_ = false;
};

template <class OnKey>
InputDevice::ReadResult InputDevice::readKeys(OnKey&& onKey) {
  for (;;) {
    unsigned code;
    int value;
    int got = nextKey(code, value);
    if (got == 0) return ReadResult::Drained;
    if (got < 0) return ReadResult::Failed;
    if (code != 0 && !onKey(code, value)) return ReadResult::Stopped;
  }
}

}  // namespace linux_platform
