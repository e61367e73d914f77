// One evdev node, opened read-only and never grabbed. libevdev tells at open whether it is a
// keyboard with modifier keys and which are already held; after that its records are read
// straight into a buffer, one read per wakeup. When the kernel has dropped records for us
// (SYN_DROPPED), the keys are read back from the kernel and the changes passed on.
#pragma once

#include <linux/input.h>

#include <memory>
#include <string>

#include "ModifierState.h"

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

  // Passes each key event the kernel has queued, as (code, value), to `onKey` until none is
  // left (Drained), `onKey` returns false (Stopped: the rest waits for the next call), or the
  // device fails or is gone (Failed).
  template <class OnKey>
  ReadResult readKeys(OnKey&& onKey);

 private:
  InputDevice(int fd, std::string path);

  // Reads what is queued into the buffer. False when the device failed.
  bool fill();
  // The modifier keys that are down now, one bit per key as in KeyboardModifiers. False when
  // the device failed.
  bool readHeldModifiers(uint16_t& held);

  static constexpr size_t kBufferedRecords = 64;

  int fd_;
  std::string path_;
  KeyboardModifiers modifiers_;
  input_event records_[kBufferedRecords];
  size_t next_ = 0;
  size_t count_ = 0;
  // The last read filled the buffer, so more may be queued.
  bool mayHaveMore_ = false;
};

template <class OnKey>
InputDevice::ReadResult InputDevice::readKeys(OnKey&& onKey) {
  for (;;) {
    if (next_ == count_) {
      if (!mayHaveMore_ && count_ != 0) {
        count_ = next_ = 0;
        return ReadResult::Drained;
      }
      if (!fill()) return ReadResult::Failed;
      if (count_ == 0) return ReadResult::Drained;
    }
    const input_event& record = records_[next_++];
    if (record.type == EV_KEY) {
      if (!onKey(record.code, record.value)) return ReadResult::Stopped;
    } else if (record.type == EV_SYN && record.code == SYN_DROPPED) {
      // Whatever is buffered is already in the state the kernel reports now.
      next_ = count_;
      mayHaveMore_ = true;
      uint16_t held;
      if (!readHeldModifiers(held)) return ReadResult::Failed;
      for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
        uint16_t bit = static_cast<uint16_t>(1u << index);
        if ((held & bit) == (modifiers_.held & bit)) continue;
        if (!onKey(ModifierState::modifierKeyCode(index), (held & bit) ? 1 : 0)) {
          return ReadResult::Stopped;
        }
      }
    }
  }
}

}  // namespace linux_platform
