#include "InputDevice.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>

namespace linux_platform {

namespace {

bool hasModifierKeys(const libevdev* device) {
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    if (libevdev_has_event_code(device, EV_KEY, ModifierState::modifierKeyCode(index)) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<InputDevice> InputDevice::open(const std::string& path, ModifierState& state) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  libevdev* device = nullptr;
  // Fails with -ENOTTY for anything that is not an evdev node.
  if (libevdev_new_from_fd(fd, &device) != 0) {
    close(fd);
    return nullptr;
  }
  if (!hasModifierKeys(device)) {
    libevdev_free(device);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<InputDevice> input(new InputDevice(fd, device, path));
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    unsigned code = ModifierState::modifierKeyCode(index);
    if (libevdev_get_event_value(device, EV_KEY, code) == 1) {
      state.keyHeldOnArrival(input->modifiers_, code);
    }
  }
  return input;
}

InputDevice::InputDevice(int fd, libevdev* device, std::string path)
    : fd_(fd), device_(device), path_(std::move(path)) {}

InputDevice::~InputDevice() {
  libevdev_free(device_);
  close(fd_);
}

int InputDevice::nextKey(unsigned& code, int& value) {
  input_event event;
  int rc = libevdev_next_event(
      device_, resynchronising_ ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL, &event);
  if (rc == -EAGAIN) {
    if (!resynchronising_) return 0;
    // The differences since the drop are all delivered; go back to the queued events.
    resynchronising_ = false;
    return nextKey(code, value);
  }
  if (rc < 0) return -1;
  if (rc == LIBEVDEV_READ_STATUS_SYNC && !resynchronising_) {
    // `event` is the SYN_DROPPED itself; the events that follow tell what changed meanwhile.
    resynchronising_ = true;
    code = 0;
    return 1;
  }
  code = event.type == EV_KEY ? event.code : 0;
  value = event.value;
  return 1;
}

}  // namespace linux_platform
