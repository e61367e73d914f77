#include "InputDevice.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KeyboardProbe.h"

namespace linux_platform {

namespace {

bool hasBit(const unsigned char* bits, unsigned bit) { return (bits[bit / 8] >> (bit % 8)) & 1; }

// Where the kernel supports it (Linux 4.4 and later), only the modifier keys' records are
// queued for this reader: ordinary typing then never wakes the process, nor fills its queue.
// SYN_DROPPED and the frames of the keys kept still come; a refusal leaves everything queued.
void queueOnlyModifierKeys(int fd) {
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    unsigned code = ModifierState::modifierKeyCode(index);
    keys[code / 8] |= static_cast<unsigned char>(1u << (code % 8));
  }
  input_mask mask{EV_KEY, sizeof keys, reinterpret_cast<uintptr_t>(keys)};
  if (ioctl(fd, EVIOCSMASK, &mask) != 0) return;
  for (unsigned type : {EV_MSC, EV_LED, EV_SND, EV_REL, EV_ABS, EV_SW, EV_FF}) {
    input_mask none{type, 0, 0};
    ioctl(fd, EVIOCSMASK, &none);
  }
}

enum class Light { None, Off, On };

Light capsLockLight(int fd) {
  unsigned char leds[LED_MAX / 8 + 1] = {};
  if (ioctl(fd, EVIOCGBIT(EV_LED, sizeof leds), leds) < 0 || !hasBit(leds, LED_CAPSL)) {
    return Light::None;
  }
  unsigned char lit[LED_MAX / 8 + 1] = {};
  if (ioctl(fd, EVIOCGLED(sizeof lit), lit) < 0) return Light::None;
  return hasBit(lit, LED_CAPSL) ? Light::On : Light::Off;
}

}  // namespace

std::unique_ptr<InputDevice> InputDevice::adopt(int fd, std::string path, ModifierState& state) {
  if (!isKeyboard(fd)) {
    close(fd);
    return nullptr;
  }
  queueOnlyModifierKeys(fd);
  std::unique_ptr<InputDevice> input(new InputDevice(fd, std::move(path)));
  uint16_t held;
  if (!input->readHeldModifiers(held)) return nullptr;
  for (int index = 0; index < ModifierState::kModifierKeyCount; ++index) {
    if (held & (1u << index)) {
      state.keyHeldOnArrival(input->modifiers_, ModifierState::modifierKeyCode(index));
    }
  }
  Light light = capsLockLight(fd);
  if (light != Light::None) state.setCapsLock(light == Light::On);
  return input;
}

InputDevice::InputDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

InputDevice::~InputDevice() { close(fd_); }

bool InputDevice::isStillAtItsPath() const {
  struct stat held, present;
  return fstat(fd_, &held) == 0 && stat(path_.c_str(), &present) == 0 &&
         held.st_dev == present.st_dev && held.st_ino == present.st_ino;
}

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
    if (hasBit(keys, ModifierState::modifierKeyCode(index))) {
      held |= static_cast<uint16_t>(1u << index);
    }
  }
  return true;
}

}  // namespace linux_platform
