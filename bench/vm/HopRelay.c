/* The least a relay can do that hands its lines to a writer thread, as the monitor does: read
 * one keyboard node, with the kernel asked to queue only the modifier keys' records, and hand
 * the Fn line of each modifier key change to the writer (LineHandOver.h). The monitor's latency
 * is held against this.
 *   hop-relay /dev/input/eventN */
#include <fcntl.h>
#include <linux/input.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "LineHandOver.h"

int main(int argc, char** argv) {
  static const unsigned kModifierKeys[] = {
      KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL,  KEY_RIGHTCTRL, KEY_LEFTALT,
      KEY_RIGHTALT,  KEY_LEFTMETA,   KEY_RIGHTMETA, KEY_CAPSLOCK,  KEY_FN};
  static const unsigned kUnqueued[] = {EV_MSC, EV_LED, EV_SND, EV_REL, EV_ABS, EV_SW, EV_FF};
  if (argc != 2) return 2;
  int device = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (device < 0) return 1;
  unsigned char keys[KEY_MAX / 8 + 1] = {0};
  for (size_t index = 0; index < sizeof kModifierKeys / sizeof kModifierKeys[0]; ++index) {
    keys[kModifierKeys[index] / 8] |= (unsigned char)(1u << (kModifierKeys[index] % 8));
  }
  struct input_mask mask = {EV_KEY, sizeof keys, (uintptr_t)keys};
  if (ioctl(device, EVIOCSMASK, &mask) != 0) return 1;
  for (size_t index = 0; index < sizeof kUnqueued / sizeof kUnqueued[0]; ++index) {
    struct input_mask none = {kUnqueued[index], 0, 0};
    if (ioctl(device, EVIOCSMASK, &none) != 0) return 1;
  }
  startLineWriter();
  handOver("MONITORING_STARTED\n");
  bool fnDown = false;
  struct input_event records[64];
  for (;;) {
    ssize_t length = read(device, records, sizeof records);
    if (length <= 0) return 1;
    for (size_t index = 0; index < (size_t)length / sizeof records[0]; ++index) {
      const struct input_event* record = &records[index];
      if (record->type != EV_KEY || record->value == 2) continue;
      if (record->code == KEY_FN) fnDown = record->value == 1;
      handOver(fnDown ? "FN_KEY_DOWN\n" : "FN_KEY_UP\n");
    }
  }
}
