// Runs inside the test VM as root. Each scenario prints one line on the console,
// "VM-RESULT <name> PASS" or "VM-RESULT <name> FAIL: <what was seen>", which the host reads.
//
//   vm-driver no-input   before the evdev module is loaded, with /dev/input removed
//   vm-driver            with evdev, uinput, uhid and hid-apple loaded
#include <signal.h>

#include <cstring>

#include "Scenarios.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "no-input") == 0) {
    runWithoutInputSubsystem();
  } else {
    runNotTrusted();
    runMonitoring();
    runDevices();
    runNodeKinds();
    runFaults();
    runBursts();
    runChangingSurroundings();
    runLoginSessions();
    runClients();
  }
  return failedScenarios() == 0 ? 0 : 1;
}
