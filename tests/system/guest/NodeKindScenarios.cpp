// The kinds of nodes in /dev/input: which the monitor opens, reads, and leaves alone.
#include <linux/input.h>
#include <sys/stat.h>

#include <string>

#include "Scenarios.h"

void runNodeKinds() {
  scenario("a-refusing-node-that-is-no-keyboard-leaves-trust", [] {
    UinputKeyboard keyboard("readable keyboard");
    UinputDevice mouse("refusing mouse", DeviceKind::Mouse);
    EveryNodeReadable readable;
    chmod(mouse.node().c_str(), 0600);
    MonitorProcess monitor(asUser(kNobody));
    monitor.expectStartedAndReading(keyboard.node());
    pressAndReleaseFn(monitor, keyboard);
  });

  scenario("a-mouse-plugged-in-is-never-opened", [] {
    UinputKeyboard keyboard("keyboard beside a mouse");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    OpenWatch opens;
    {
      UinputDevice mouse("plugged mouse", DeviceKind::Mouse);
      sleepMs(300);
      if (opens.sawOpenOf(mouse.node())) fail("someone opened " + mouse.node());
    }
    monitor.expectNothing();
    pressAndReleaseFn(monitor, keyboard);
  });

  scenario("letters-typed-wake-nothing", [] {
    UinputKeyboard keyboard("typing keyboard");
    MonitorProcess monitor;
    monitor.expectStartedAndReading(keyboard.node());
    sleepMs(100);
    long before = voluntarySwitches(monitor.pid());
    for (int letter = 0; letter < 100; ++letter) {
      keyboard.key(KEY_A, 1);
      keyboard.key(KEY_A, 0);
    }
    sleepMs(200);
    long woken = voluntarySwitches(monitor.pid()) - before;
    if (woken != 0) fail(std::to_string(woken) + " wakeups for 100 letters");
    monitor.expectNothing();
    pressAndReleaseFn(monitor, keyboard);
  });

  scenario("a-keyboard-readable-only-later-is-read-from-then", [] {
    UinputKeyboard first("first readable keyboard");
    EveryNodeReadable readable;
    MonitorProcess monitor(asUser(kNobody));
    monitor.expectStartedAndReading(first.node());
    // A new node belongs to root alone until its group is set a moment later, as udev does.
    UinputKeyboard later("keyboard readable later");
    sleepMs(200);
    if (hasOpen(monitor.pid(), later.node())) fail("opened a node it may not read");
    chmod(later.node().c_str(), 0644);
    waitUntilReported(monitor, later);
    pressAndReleaseFn(monitor, later);
  });

  scenario("standard-error-stays-empty-whatever-is-plugged-in", [] {
    UinputKeyboard keyboard("keyboard beside a touchscreen");
    MonitorProcess::Options options;
    options.captureErrors = true;
    MonitorProcess monitor(options);
    monitor.expectStartedAndReading(keyboard.node());
    UinputDevice touchscreen("odd touchscreen", DeviceKind::TouchscreenWithShift);
    monitor.waitUntilReading(touchscreen.node());
    MonitorProcess second(options);
    second.expectStartedAndReading(touchscreen.node());
    pressAndReleaseFn(monitor, keyboard);
    std::string errors = monitor.errors() + second.errors();
    if (!errors.empty()) fail("wrote to standard error: " + errors);
  });

  scenario("keyboards-left-out-for-want-of-descriptors-fail-the-tap", [] {
    UinputKeyboard first("first of four"), second("second of four"), third("third of four"),
        fourth("fourth of four");
    MonitorProcess::Options options;
    options.openFileLimit = 6;
    expectOnlyLine(options, "ERROR_EVENT_TAP_FAILED");
  });

  scenario("each-line-is-one-write", [] {
    UinputKeyboard keyboard("packet keyboard");
    MonitorProcess::Options options;
    options.output = MonitorProcess::Options::Output::Packets;
    MonitorProcess monitor(options);
    monitor.expectStartedAndReading(keyboard.node());
    pressAndReleaseFn(monitor, keyboard);
    keyboard.key(KEY_LEFTSHIFT, 1);
    monitor.expectLine(kUp);
    keyboard.key(KEY_LEFTSHIFT, 0);
    monitor.expectLine(kUp);
  });
}
