// Runs inside the VM as root with evdev and uinput loaded, and prints "BENCH <name> <value>"
// lines for the host to put in its table.
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MonitorProcess.h"
#include "VirtualDevices.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUpEvents = 20;
constexpr int kMeasuredEvents = 200;
// Monitor and relay take turns, so that the machine's drift falls on both alike.
constexpr int kLatencyRounds = 6;
constexpr int kStarts = 30;

void report(const std::string& name, double value) {
  std::printf("BENCH %s %.1f\n", name.c_str(), value);
  std::fflush(stdout);
}

double microseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// A number from /proc/PID/status, such as "voluntary_ctxt_switches".
long statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  fail("no " + field + " for " + std::to_string(pid));
}

MonitorProcess::Options program(const std::string& path, std::vector<std::string> arguments) {
  MonitorProcess::Options options;
  options.program = path;
  options.arguments = std::move(arguments);
  return options;
}

// From the key record written to the kernel to its line read from the pipe, for each event.
void addLatencies(MonitorProcess& process, UinputKeyboard& keyboard,
                  std::vector<double>& measured) {
  process.expectStartedAndReading(keyboard.node());
  for (int event = 0; event < kWarmUpEvents + kMeasuredEvents; ++event) {
    bool press = event % 2 == 0;
    auto typed = Clock::now();
    keyboard.key(KEY_FN, press ? 1 : 0);
    std::string line = process.nextLine();
    auto read = Clock::now();
    if (line != (press ? "FN_KEY_DOWN" : "FN_KEY_UP")) fail("unexpected line " + line);
    if (event >= kWarmUpEvents) measured.push_back(microseconds(read - typed));
    // Let each event stand alone, as typing does.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void latency() {
  UinputKeyboard keyboard("benchmark keyboard");
  std::vector<double> monitorLatency, relayLatency;
  for (int round = 0; round < kLatencyRounds; ++round) {
    {
      MonitorProcess monitor;
      addLatencies(monitor, keyboard, monitorLatency);
    }
    MonitorProcess relay(program("/floor-relay", {keyboard.node()}));
    addLatencies(relay, keyboard, relayLatency);
  }
  report("latency_median_us", percentile(monitorLatency, 0.5));
  report("latency_p99_us", percentile(monitorLatency, 0.99));
  report("relay_latency_median_us", percentile(relayLatency, 0.5));
  report("relay_latency_p99_us", percentile(relayLatency, 0.99));
}

void idleAndMemory() {
  UinputKeyboard keyboard("benchmark keyboard");
  MonitorProcess monitor;
  monitor.expectStartedAndReading(keyboard.node());
  for (int event = 0; event < 100; ++event) {
    keyboard.key(KEY_FN, event % 2 == 0 ? 1 : 0);
    monitor.nextLine();
  }
  long before = statusField(monitor.pid(), "voluntary_ctxt_switches");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  report("idle_voluntary_switches_10s",
         static_cast<double>(statusField(monitor.pid(), "voluntary_ctxt_switches") - before));
  report("peak_rss_kib", static_cast<double>(monitor.terminateAndTakePeakResidentKib()));

  MonitorProcess minimal(program("/minimal-line", {}));
  minimal.expectLine("MONITORING_STARTED");
  report("minimal_peak_rss_kib", static_cast<double>(minimal.terminateAndTakePeakResidentKib()));
}

// From fork and exec to the first line read, median over several starts.
double startUp(const MonitorProcess::Options& options) {
  std::vector<double> measured;
  for (int start = 0; start < kStarts; ++start) {
    auto begun = Clock::now();
    MonitorProcess process(options);
    process.expectLine("MONITORING_STARTED");
    measured.push_back(microseconds(Clock::now() - begun));
  }
  return percentile(measured, 0.5);
}

void startUps() {
  UinputKeyboard keyboard("benchmark keyboard");
  report("startup_median_us", startUp({}));
  report("minimal_startup_median_us", startUp(program("/minimal-line", {})));
  // What start-up pays for each event node: the trust test and the tap each open it, and the
  // kernel waits for an RCU grace period when an evdev reader closes.
  std::vector<double> measured;
  for (int round = 0; round < kStarts; ++round) {
    auto begun = Clock::now();
    int fd = open(keyboard.node().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + keyboard.node());
    close(fd);
    measured.push_back(microseconds(Clock::now() - begun));
  }
  report("node_open_close_median_us", percentile(measured, 0.5));
  int nodes = 0;
  for (int index = 0; index < 64; ++index) {
    nodes += access(("/dev/input/event" + std::to_string(index)).c_str(), F_OK) == 0;
  }
  report("event_nodes", nodes);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  try {
    latency();
    idleAndMemory();
    startUps();
  } catch (const CheckFailed& failure) {
    std::printf("BENCH-FAILED %s\n", failure.what.c_str());
    return 1;
  }
  return 0;
}
