#include "InputDevice.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/ioctl.h>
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
  std::unique_ptr<InputDevice> input(new InputDevice(fd, path));
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    unsigned code = ModifierState::modifierKeyCode(index);
    if (libevdev_get_event_value(device, EV_KEY, code) == 1) {
      state.keyHeldOnArrival(input->modifiers_, code);
    }
  }
  libevdev_free(device);
  return input;
}

InputDevice::InputDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

InputDevice::~InputDevice() { close(fd_); }

bool InputDevice::fill() {
  next_ = count_ = 0;
  ssize_t length;
  do {
    length = read(fd_, records_, sizeof records_);
  } while (length < 0 && errno == EINTR);
  if (length < 0) return errno == EAGAIN;
  // evdev hands out whole records only.
  count_ = static_cast<size_t>(length) / sizeof(input_event);
  return true;
}

bool InputDevice::readHeldModifiers(uint16_t& held) {
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  // Also discards the key records still queued for us: the answer is the whole truth.
  if (ioctl(fd_, EVIOCGKEY(sizeof keys), keys) < 0) return false;
  held = 0;
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    unsigned code = ModifierState::modifierKeyCode(index);
    if (keys[code / 8] & (1u << (code % 8))) held |= static_cast<uint16_t>(1u << index);
  }
  return true;
}

}  // namespace linux_platform
