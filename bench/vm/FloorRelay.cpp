// The least a relay can do: read one keyboard node and write the Fn line for each modifier key
// change, straight from the kernel's records to one write each. The monitor's latency is
// measured against this.
//   floor-relay /dev/input/eventN
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int device = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (device < 0) return 1;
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
