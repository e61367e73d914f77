// Monitoring as it starts, reports and follows keyboards: without an input subsystem, without
// trust, and with keyboards coming and going.
#include <linux/input.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "Scenarios.h"

namespace {

// /dev/input with another mode for the length of a scope.
class InputFolderMode {
 public:
  explicit InputFolderMode(mode_t mode) {
    if (chmod("/dev/input", mode) != 0) fail("chmod /dev/input");
  }
  ~InputFolderMode() { chmod("/dev/input", 0755); }
  InputFolderMode(const InputFolderMode&) = delete;
  InputFolderMode& operator=(const InputFolderMode&) = delete;
};

}  // namespace

void runWithoutInputSubsystem() {
  scenario("no-input-subsystem", [] { expectOnlyLine({}, "ERROR_EVENT_TAP_FAILED"); });
  scenario("no-input-subsystem-with-arguments", [] {
    expectOnlyLine(withArguments({"-x", "--y", "z"}), "ERROR_EVENT_TAP_FAILED");
  });
  runClientsWithoutInputSubsystem();
}

void runNotTrusted() {
  scenario("not-trusted", [] {
    UinputKeyboard keyboard("not trusted keyboard");
    chmod(keyboard.node().c_str(), 0600);
    expectOnlyLine(asUser(kNobody), "ERROR_NO_ACCESSIBILITY_PERMISSION");
  });

  // An input folder the user may not search hides whether its nodes are keyboards: each of
  // them is as refused as a keyboard the user may not read.
  struct FolderMode {
    const char* name;
    mode_t mode;
  };
  const FolderMode folderModes[] = {
      {"input-folder-listable-but-not-searchable", 0744},
  };
  for (const FolderMode& folder : folderModes) {
    scenario(folder.name, [&] {
      UinputKeyboard keyboard("keyboard in a closed folder");
      chmod(keyboard.node().c_str(), 0600);
      InputFolderMode closed(folder.mode);
      expectOnlyLine(asUser(kNobody), "ERROR_NO_ACCESSIBILITY_PERMISSION");
    });
  }
}

void runMonitoring() {
  scenario("fn-press-and-release", [] {
    UinputKeyboard keyboard("fn keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    pressAndReleaseFn(monitor, keyboard);
    monitor.expectNothing();
  });

  scenario("other-modifiers-repeat-the-level", [] {
    UinputKeyboard keyboard("shift keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    struct Step {
      unsigned code;
      int value;
      const std::string& line;
    };
    const Step steps[] = {{KEY_LEFTSHIFT, 1, kUp},   {KEY_LEFTSHIFT, 0, kUp},   {KEY_FN, 1, kDown},
                          {KEY_LEFTSHIFT, 1, kDown}, {KEY_LEFTSHIFT, 0, kDown}, {KEY_FN, 0, kUp}};
    for (const Step& step : steps) {
      keyboard.key(step.code, step.value);
      monitor.expectLine(step.line);
    }
    monitor.expectNothing();
  });

  // Only a change that can be Fn's changes the level; every other modifier says it again.
  struct KeyStep {
    unsigned code;
    int value;
    const std::string& line;
  };
  const std::pair<const char*, std::vector<KeyStep>> levelScenarios[] = {
      {"fn-held-while-shift-and-control-come-and-go",
       {{KEY_FN, 1, kDown},
        {KEY_LEFTSHIFT, 1, kDown},
        {KEY_RIGHTCTRL, 1, kDown},
        {KEY_LEFTSHIFT, 0, kDown},
        {KEY_RIGHTCTRL, 0, kDown},
        {KEY_LEFTMETA, 1, kDown},
        {KEY_LEFTMETA, 0, kDown},
        {KEY_FN, 0, kUp}}},
      {"shift-alone-after-fn-was-released",
       {{KEY_FN, 1, kDown}, {KEY_FN, 0, kUp}, {KEY_LEFTSHIFT, 1, kUp}, {KEY_LEFTSHIFT, 0, kUp}}},
  };
  for (const auto& [name, steps] : levelScenarios) {
    scenario(name, [&steps = steps] {
      UinputKeyboard keyboard("level keyboard");
      MonitorProcess monitor;
      monitor.expectStartedAndReading(keyboard.node());
      for (const KeyStep& step : steps) {
        keyboard.key(step.code, step.value);
        monitor.expectLine(step.line);
      }
      monitor.expectNothing();
    });
  }

  scenario("letters-and-autorepeat-say-nothing", [] {
    UinputKeyboard keyboard("letter keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    keyboard.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    for (int repeat = 0; repeat < 5; ++repeat) keyboard.key(KEY_FN, 2);
    keyboard.key(KEY_A, 1);
    keyboard.key(KEY_A, 2);
    keyboard.key(KEY_A, 0);
    keyboard.key(KEY_FN, 0);
    monitor.expectLine(kUp);  // anything said for the keys above would come first
    monitor.expectNothing();
  });

  scenario("arguments-and-closed-input-change-nothing", [] {
    UinputKeyboard keyboard("argument keyboard");
    MonitorProcess monitor(withArguments({"--verbose", "extra"}));
    monitor.expectStartedAndReading(keyboard.node());
    sleepMs(200);
    pressAndReleaseFn(monitor, keyboard);
    keyboard.key(KEY_LEFTSHIFT, 1);
    monitor.expectLine(kUp);
    keyboard.key(KEY_LEFTSHIFT, 0);
    monitor.expectLine(kUp);
  });
}

void runDevices() {
  scenario("keyboard-plugged-in-later", [] {
    UinputKeyboard first("first keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(first.node());
    UinputKeyboard later("later keyboard");
    waitUntilReported(monitor, later);
    pressAndReleaseFn(monitor, later);
  });

  scenario("two-keyboards", [] {
    UinputKeyboard left("left keyboard"), right("right keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(left.node());
    monitor.waitUntilReading(right.node());
    left.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    right.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    left.key(KEY_FN, 0);
    monitor.expectLine(kDown);  // still held on the other one
    right.key(KEY_FN, 0);
    monitor.expectLine(kUp);
    monitor.expectNothing();
  });

  scenario("unplugged-while-fn-held", [] {
    UinputKeyboard stays("staying keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(stays.node());
    UinputKeyboard goes("unplugged keyboard");
    waitUntilReported(monitor, goes);
    goes.key(KEY_FN, 1);
    monitor.expectLine(kDown);
    sleepMs(50);
    goes.unplug();
    monitor.expectLine(kUp);
    monitor.expectNothing();
    pressAndReleaseFn(monitor, stays);
  });

  scenario("apple-keyboard-through-hid-apple", [] {
    UhidAppleKeyboard keyboard;
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    keyboard.fn(true);
    monitor.expectLine(kDown);
    keyboard.fn(false);
    monitor.expectLine(kUp);
    monitor.expectNothing();
  });
}
