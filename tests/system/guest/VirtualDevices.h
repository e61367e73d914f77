// Keyboards made in the guest's kernel: through uinput, or as an Apple keyboard at the HID level
// through uhid, so that the kernel's hid-apple driver produces KEY_FN.
#pragma once

#include <string>

// Throws this when a check fails; the message says what was seen.
struct CheckFailed {
  std::string what;
};

[[noreturn]] void fail(const std::string& what);

class UinputKeyboard {
 public:
  // How many records the kernel keeps for each reader of the keyboard's node: 32 keys'
  // worth, as for any keyboard, or thousands, as for a device that also reports a touch
  // surface of many fingers, so that a burst faster than its reader reaches the reader whole.
  enum class KernelBuffer { Usual, Deep };

  explicit UinputKeyboard(const std::string& name, KernelBuffer buffer = KernelBuffer::Usual);
  ~UinputKeyboard();
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  // The /dev/input/eventN node the kernel made for it.
  const std::string& node() const { return node_; }
  // One key event (1 press, 0 release, 2 autorepeat) in one write, framed as USB, Bluetooth and
  // built-in keyboards frame it: its scan code (MSC_SCAN) before it, SYN_REPORT after.
  void key(unsigned code, int value);
  void unplug();

 private:
  int fd_;
  std::string node_;
};

// Input devices other than keyboards, of the kinds a desktop has, and one odd keyboard.
enum class DeviceKind {
  Mouse,
  PowerButton,
  SleepButton,
  LidSwitch,
  VolumeKeys,
  // A touchscreen that also has a Shift key, and a tracking-id range that is a single value
  // (which some evdev libraries warn about on standard error).
  TouchscreenWithShift,
};

class UinputDevice {
 public:
  UinputDevice(const std::string& name, DeviceKind kind);
  ~UinputDevice();
  UinputDevice(const UinputDevice&) = delete;
  UinputDevice& operator=(const UinputDevice&) = delete;

  const std::string& node() const { return node_; }

 private:
  int fd_;
  std::string node_;
};

class UhidAppleKeyboard {
 public:
  UhidAppleKeyboard();
  ~UhidAppleKeyboard();
  UhidAppleKeyboard(const UhidAppleKeyboard&) = delete;
  UhidAppleKeyboard& operator=(const UhidAppleKeyboard&) = delete;

  const std::string& node() const { return node_; }
  // One input report with the Fn key down or up.
  void fn(bool down);

 private:
  int fd_;
  std::string node_;
};
