#include "VirtualDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

void fail(const std::string& what) { throw CheckFailed{what}; }

namespace {

void mustSucceed(bool ok, const char* what) {
  if (!ok) fail(std::string(what) + ": " + std::strerror(errno));
}

std::string firstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The event node of the input device called `name`, once the kernel has made it.
std::string eventNodeNamed(const std::string& name) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (DIR* folder = opendir("/sys/class/input")) {
      while (const dirent* entry = readdir(folder)) {
        std::string event = entry->d_name;
        if (event.rfind("event", 0) != 0) continue;
        if (firstLine("/sys/class/input/" + event + "/device/name") == name &&
            access(("/dev/input/" + event).c_str(), F_OK) == 0) {
          closedir(folder);
          return "/dev/input/" + event;
        }
      }
      closedir(folder);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("no event node for " + name);
}

// Makes the device set up on the uinput descriptor `fd` and gives its event node.
std::string createDevice(int fd, const std::string& name, unsigned product) {
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1;
  setup.id.product = static_cast<__u16>(product);
  std::strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
  mustSucceed(ioctl(fd, UI_DEV_SETUP, &setup) == 0, "UI_DEV_SETUP");
  mustSucceed(ioctl(fd, UI_DEV_CREATE) == 0, "UI_DEV_CREATE");
  return eventNodeNamed(name);
}

constexpr unsigned kKeys[] = {KEY_FN,        KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL,
                              KEY_RIGHTCTRL, KEY_LEFTALT,   KEY_RIGHTALT,   KEY_LEFTMETA,
                              KEY_RIGHTMETA, KEY_CAPSLOCK,  KEY_A};

}  // namespace

UinputKeyboard::UinputKeyboard(const std::string& name, KernelBuffer buffer) {
  fd_ = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  mustSucceed(fd_ >= 0, "open /dev/uinput");
  mustSucceed(ioctl(fd_, UI_SET_EVBIT, EV_KEY) == 0, "UI_SET_EVBIT");
  for (unsigned code : kKeys) mustSucceed(ioctl(fd_, UI_SET_KEYBIT, code) == 0, "UI_SET_KEYBIT");
  mustSucceed(ioctl(fd_, UI_SET_EVBIT, EV_MSC) == 0, "UI_SET_EVBIT");
  mustSucceed(ioctl(fd_, UI_SET_MSCBIT, MSC_SCAN) == 0, "UI_SET_MSCBIT");
  if (buffer == KernelBuffer::Deep) {
    // evdev sizes each reader's buffer from the records a device may send at once: a record for
    // each axis of each of 64 fingers.
    mustSucceed(ioctl(fd_, UI_SET_EVBIT, EV_ABS) == 0, "UI_SET_EVBIT");
    for (unsigned code : {ABS_MT_SLOT, ABS_MT_TRACKING_ID, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) {
      uinput_abs_setup axis{};
      axis.code = static_cast<__u16>(code);
      axis.absinfo.maximum = code == ABS_MT_SLOT ? 63 : 4095;
      mustSucceed(ioctl(fd_, UI_ABS_SETUP, &axis) == 0, "UI_ABS_SETUP");
    }
  }
  node_ = createDevice(fd_, name, 0x1);
}

UinputKeyboard::~UinputKeyboard() { unplug(); }

void UinputKeyboard::key(unsigned code, int value) {
  input_event events[3]{};
  // Nothing reads the scan code's value: the key code stands in for it.
  events[0].type = EV_MSC;
  events[0].code = MSC_SCAN;
  events[0].value = static_cast<__s32>(code);
  events[1].type = EV_KEY;
  events[1].code = static_cast<__u16>(code);
  events[1].value = value;
  events[2].type = EV_SYN;
  events[2].code = SYN_REPORT;
  mustSucceed(write(fd_, events, sizeof events) == sizeof events, "write uinput");
}

void UinputKeyboard::unplug() {
  if (fd_ < 0) return;
  ioctl(fd_, UI_DEV_DESTROY);
  close(fd_);
  fd_ = -1;
}

UinputDevice::UinputDevice(const std::string& name, DeviceKind kind) {
  fd_ = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  mustSucceed(fd_ >= 0, "open /dev/uinput");
  auto set = [&](unsigned long request, unsigned code, const char* what) {
    mustSucceed(ioctl(fd_, request, code) == 0, what);
  };
  switch (kind) {
    case DeviceKind::Mouse:
      set(UI_SET_EVBIT, EV_KEY, "UI_SET_EVBIT");
      set(UI_SET_KEYBIT, BTN_LEFT, "UI_SET_KEYBIT");
      set(UI_SET_KEYBIT, BTN_RIGHT, "UI_SET_KEYBIT");
      set(UI_SET_EVBIT, EV_REL, "UI_SET_EVBIT");
      set(UI_SET_RELBIT, REL_X, "UI_SET_RELBIT");
      set(UI_SET_RELBIT, REL_Y, "UI_SET_RELBIT");
      break;
    case DeviceKind::PowerButton:
    case DeviceKind::SleepButton:
      set(UI_SET_EVBIT, EV_KEY, "UI_SET_EVBIT");
      set(UI_SET_KEYBIT, kind == DeviceKind::PowerButton ? KEY_POWER : KEY_SLEEP, "UI_SET_KEYBIT");
      break;
    case DeviceKind::LidSwitch:
      set(UI_SET_EVBIT, EV_SW, "UI_SET_EVBIT");
      set(UI_SET_SWBIT, SW_LID, "UI_SET_SWBIT");
      break;
    case DeviceKind::VolumeKeys:
      set(UI_SET_EVBIT, EV_KEY, "UI_SET_EVBIT");
      for (unsigned code : {KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE}) {
        set(UI_SET_KEYBIT, code, "UI_SET_KEYBIT");
      }
      break;
    case DeviceKind::TouchscreenWithShift:
      set(UI_SET_EVBIT, EV_KEY, "UI_SET_EVBIT");
      set(UI_SET_KEYBIT, BTN_TOUCH, "UI_SET_KEYBIT");
      set(UI_SET_KEYBIT, KEY_LEFTSHIFT, "UI_SET_KEYBIT");
      set(UI_SET_EVBIT, EV_ABS, "UI_SET_EVBIT");
      for (unsigned code :
           {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_TRACKING_ID, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) {
        uinput_abs_setup axis{};
        axis.code = static_cast<__u16>(code);
        axis.absinfo.maximum = code == ABS_MT_TRACKING_ID ? 0 : (code == ABS_MT_SLOT ? 9 : 4095);
        mustSucceed(ioctl(fd_, UI_ABS_SETUP, &axis) == 0, "UI_ABS_SETUP");
      }
      set(UI_SET_PROPBIT, INPUT_PROP_DIRECT, "UI_SET_PROPBIT");
      break;
  }
  node_ = createDevice(fd_, name, 0x2);
}

UinputDevice::~UinputDevice() {
  ioctl(fd_, UI_DEV_DESTROY);
  close(fd_);
}

namespace {

// A boot-protocol keyboard with Apple's vendor-defined Fn bit (usage page 0xFF, usage 3),
// which hid-apple maps to KEY_FN.
constexpr unsigned char kAppleKeyboardDescriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,  // keyboard application
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08,
    0x81, 0x02,                          // eight modifier bits
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,  // reserved byte
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
    0x81, 0x00,  // six key slots
    0x05, 0xFF, 0x09, 0x03, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02,  // Fn
    0x75, 0x07, 0x95, 0x01, 0x81, 0x01,                                                  // padding
    0xC0,
};
constexpr char kAppleKeyboardName[] = "Apple Inc. Aluminium Keyboard (test)";

void writeUhid(int fd, const uhid_event& event) {
  mustSucceed(write(fd, &event, sizeof event) == sizeof event, "write uhid");
}

}  // namespace

UhidAppleKeyboard::UhidAppleKeyboard() {
  fd_ = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  mustSucceed(fd_ >= 0, "open /dev/uhid");
  uhid_event create{};
  create.type = UHID_CREATE2;
  std::strncpy(reinterpret_cast<char*>(create.u.create2.name), kAppleKeyboardName,
               sizeof create.u.create2.name - 1);
  std::memcpy(create.u.create2.rd_data, kAppleKeyboardDescriptor, sizeof kAppleKeyboardDescriptor);
  create.u.create2.rd_size = sizeof kAppleKeyboardDescriptor;
  create.u.create2.bus = BUS_USB;
  create.u.create2.vendor = 0x05AC;   // Apple
  create.u.create2.product = 0x0220;  // Aluminium keyboard (ANSI), which has Fn
  writeUhid(fd_, create);
  node_ = eventNodeNamed(kAppleKeyboardName);
}

UhidAppleKeyboard::~UhidAppleKeyboard() {
  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  write(fd_, &destroy, sizeof destroy);
  close(fd_);
}

void UhidAppleKeyboard::fn(bool down) {
  uhid_event input{};
  input.type = UHID_INPUT2;
  input.u.input2.size = 9;
  input.u.input2.data[8] = down ? 1 : 0;
  writeUhid(fd_, input);
}
