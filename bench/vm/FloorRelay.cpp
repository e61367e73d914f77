// The least a relay can do: read one keyboard node, with the kernel asked to queue only the
// modifier keys' records (as the monitor asks), and write the Fn line for each modifier key
// change, straight from the kernel's records to one write each. The monitor's latency, and its
// wakeups while idle and while letters are typed, are measured against this.
//   floor-relay /dev/input/eventN
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int device = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (device < 0) return 1;
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  for (unsigned code : {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT,
                        KEY_RIGHTALT, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_CAPSLOCK, KEY_FN}) {
    keys[code / 8] |= static_cast<unsigned char>(1u << (code % 8));
  }
  input_mask mask{EV_KEY, sizeof keys, reinterpret_cast<uintptr_t>(keys)};
  if (ioctl(device, EVIOCSMASK, &mask) != 0) return 1;
  // The keyboards send a scan code before each key: those, like the rest, are not queued.
  for (unsigned type : {EV_MSC, EV_LED, EV_SND, EV_REL, EV_ABS, EV_SW, EV_FF}) {
    input_mask none{type, 0, 0};
    if (ioctl(device, EVIOCSMASK, &none) != 0) return 1;
  }
  static const char kDown[] = "FN_KEY_DOWN\n";
  static const char kUp[] = "FN_KEY_UP\n";
  write(STDOUT_FILENO, "MONITORING_STARTED\n", 19);
  bool fnDown = false;
  input_event records[64];
  for (;;) {
    ssize_t length = read(device, records, sizeof records);
    if (length <= 0) return 1;
    for (size_t index = 0; index < static_cast<size_t>(length) / sizeof records[0]; ++index) {
      const input_event& record = records[index];
      if (record.type != EV_KEY || record.value == 2) continue;
      if (record.code == KEY_FN) fnDown = record.value == 1;
      if (fnDown) {
        write(STDOUT_FILENO, kDown, sizeof kDown - 1);
      } else {
        write(STDOUT_FILENO, kUp, sizeof kUp - 1);
      }
    }
  }
}
