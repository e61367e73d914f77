// One evdev keyboard, open read-only and never grabbed. At open it is asked which modifier keys
// are already held and whether Caps Lock's light is on, and the kernel is asked to queue for us
// only the modifier keys' records. After that its records are read straight into a buffer, one
// read per wakeup. When the kernel has dropped records for us (SYN_DROPPED), the keys are read
// back from the kernel and the changes passed on.
#pragma once

#include <linux/input.h>

#include <memory>
#include <string>

#include "ModifierState.h"

namespace linux_platform {

class InputDevice {
 public:
  // The keyboard open on `fd` (the node at `path`), which it takes over; null, with `fd`
  // closed, when the node is no evdev node with modifier keys or fails. Modifier keys already
  // held are recorded against `state`, with no event, and so is Caps Lock's light.
  static std::unique_ptr<InputDevice> adopt(int fd, std::string path, ModifierState& state);
  ~InputDevice();
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // False when the node at its path is gone or is another node now.
  bool isStillAtItsPath() const;
  KeyboardModifiers& modifiers() { return modifiers_; }

  enum class ReadResult { Read, Stopped, Failed };

  // Passes the key events of one read from the kernel, as (code, value), to `onKey`: Read when
  // all are passed, Stopped when `onKey` returned false (the rest waits for the next call),
  // Failed when the device failed or is gone. One read per call, so that a keyboard that floods
  // records cannot keep the run loop from the others: what is left wakes the loop again.
  template <class OnKey>
  ReadResult readKeys(OnKey&& onKey);

 private:
  InputDevice(int fd, std::string path);

  // Reads what is queued into the buffer. False when the device failed.
  bool fill();
  // The modifier keys that are down now, one bit per key as in KeyboardModifiers. False when
  // the device failed.
  bool readHeldModifiers(uint16_t& held);
  // Passes the changes found by resynchronising: every release before any press, so that a
  // release and a press the kernel folded together never look like both keys held at once.
  template <class OnKey>
  bool passResyncChanges(OnKey& onKey);

  static constexpr size_t kBufferedRecords = 64;

  int fd_;
  std::string path_;
  KeyboardModifiers modifiers_;
  input_event records_[kBufferedRecords];
  size_t next_ = 0;
  size_t count_ = 0;
  // Modifier keys found released and pressed by a resynchronisation, not yet passed on.
  uint16_t resyncReleases_ = 0;
  uint16_t resyncPresses_ = 0;
};

template <class OnKey>
InputDevice::ReadResult InputDevice::readKeys(OnKey&& onKey) {
  if ((resyncReleases_ | resyncPresses_) != 0 && !passResyncChanges(onKey)) {
    return ReadResult::Stopped;
  }
  if (next_ == count_ && !fill()) return ReadResult::Failed;
  while (next_ < count_) {
    const input_event& record = records_[next_++];
    if (record.type == EV_KEY) {
      if (!onKey(record.code, record.value)) return ReadResult::Stopped;
    } else if (record.type == EV_SYN && record.code == SYN_DROPPED) {
      // Whatever is buffered is already in the state the kernel reports now.
      next_ = count_;
      uint16_t held;
      if (!readHeldModifiers(held)) return ReadResult::Failed;
      resyncReleases_ = modifiers_.held & static_cast<uint16_t>(~held);
      resyncPresses_ = held & static_cast<uint16_t>(~modifiers_.held);
      if (!passResyncChanges(onKey)) return ReadResult::Stopped;
    }
  }
  return ReadResult::Read;
}

template <class OnKey>
bool InputDevice::passResyncChanges(OnKey& onKey) {
  for (uint16_t* pending : {&resyncReleases_, &resyncPresses_}) {
    int value = pending == &resyncPresses_ ? 1 : 0;
    while (*pending != 0) {
      int index = __builtin_ctz(*pending);
      *pending &= static_cast<uint16_t>(~(1u << index));
      if (!onKey(ModifierState::modifierKeyCode(index), value)) return false;
    }
  }
  return true;
}

}  // namespace linux_platform
