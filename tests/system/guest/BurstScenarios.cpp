// Bursts of Fn changes faster than the monitor gets the VM's one CPU: the kernel keeps them all
// for it, the main thread says line after line before the writer's thread runs, and the
// writer's queue must hold them all while the output has room.
#include <linux/input.h>

#include <string>
#include <vector>

#include "Scenarios.h"

void runBursts() {
  struct Burst {
    const char* name;
    Output output;
  };
  const Burst bursts[] = {
      {"burst-of-300-fn-changes-gives-300-lines-on-a-pipe", Output::Pipe},
      {"burst-of-300-fn-changes-gives-300-lines-on-a-non-blocking-pipe", Output::NonBlockingPipe},
      // A socket's writes are held one by one: it takes fewer of them before it says it is full.
      {"burst-of-300-fn-changes-gives-300-lines-on-a-socket", Output::Stream},
  };
  for (const Burst& burst : bursts) {
    scenario(burst.name, [&] {
      UinputKeyboard keyboard("bursting keyboard", UinputKeyboard::KernelBuffer::Deep);
      MonitorProcess::Options options;
      options.output = burst.output;
      MonitorProcess monitor(options);
      monitor.expectStartedAndReading(keyboard.node());
      constexpr int kChanges = 300;
      for (int change = 0; change < kChanges; ++change) keyboard.key(KEY_FN, change % 2 == 0);
      std::vector<std::string> lines;
      std::string text = monitor.readUntilQuiet(1000);
      for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
           start = end + 1) {
        lines.push_back(text.substr(start, end - start));
      }
      for (size_t index = 0; index < lines.size(); ++index) {
        if (lines[index] != (index % 2 == 0 ? kDown : kUp)) {
          fail("line " + std::to_string(index) + " of " + std::to_string(lines.size()) + " is " +
               lines[index]);
        }
      }
      if (lines.size() != kChanges) fail(std::to_string(lines.size()) + " lines");
      pressAndReleaseFn(monitor, keyboard);
    });
  }
}
