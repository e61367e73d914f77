// Runs inside the VM as root with evdev and uinput loaded, and prints "BENCH <name> <value>"
// lines for the host to put in its table.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoginPlaces.h"
#include "MonitorProcess.h"
#include "VirtualDevices.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUpEvents = 20;
constexpr int kMeasuredEvents = 200;
// Monitor and relay take turns, so that the machine's drift falls on both alike; enough rounds
// that the p99, which the writer thread's hop weighs on, is judged on 2400 events of each.
constexpr int kLatencyRounds = 12;
constexpr int kStarts = 20;
// The shipped build's start-up is judged against its floor at 1.2, which the swings of 20
// starts under emulation (about 10 %) could cross alone.
constexpr int kShippedStarts = 80;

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

// The monitor against the relay that hands each line to a writer thread as it does, and against
// the one that writes from its reading thread.
void latency() {
  UinputKeyboard keyboard("benchmark keyboard");
  std::vector<double> monitorLatency, hopLatency, relayLatency;
  for (int round = 0; round < kLatencyRounds; ++round) {
    {
      MonitorProcess monitor;
      addLatencies(monitor, keyboard, monitorLatency);
    }
    {
      MonitorProcess hop(program("/hop-relay", {keyboard.node()}));
      addLatencies(hop, keyboard, hopLatency);
    }
    MonitorProcess relay(program("/floor-relay", {keyboard.node()}));
    addLatencies(relay, keyboard, relayLatency);
  }
  report("latency_median_us", percentile(monitorLatency, 0.5));
  report("latency_p99_us", percentile(monitorLatency, 0.99));
  report("hop_latency_median_us", percentile(hopLatency, 0.5));
  report("hop_latency_p99_us", percentile(hopLatency, 0.99));
  report("relay_latency_median_us", percentile(relayLatency, 0.5));
  report("relay_latency_p99_us", percentile(relayLatency, 0.99));
}

// Where init put a program built on the host: it runs in the host's root, on the host's
// libraries.
MonitorProcess::Options onHost(const std::string& program) {
  MonitorProcess::Options options;
  options.root = "/host";
  options.program = program;
  return options;
}

// The floors for the shipped build's start-up: the same job, and a line alone.
MonitorProcess::Options dynamicSameJobFloor() { return onHost("/tmp/same-job-floor-dynamic"); }
MonitorProcess::Options dynamicLineWriter() { return onHost("/tmp/minimal-line-dynamic"); }

bool haveShippedBuild() {
  return access("/host/tmp/fn-key-monitor-dynamic", X_OK) == 0 &&
         access("/host/tmp/same-job-floor-dynamic", X_OK) == 0 &&
         access("/host/tmp/minimal-line-dynamic", X_OK) == 0;
}

long peakResidentKib(const MonitorProcess::Options& options) {
  MonitorProcess process(options);
  process.expectLine("MONITORING_STARTED");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return process.terminateAndTakePeakResidentKib();
}

// The monitor and the floor relay read the same keyboard side by side, so that both are idle,
// and both see the same letters typed, in the same seconds.
void idleAndMemory() {
  UinputKeyboard keyboard("benchmark keyboard");
  MonitorProcess monitor;
  monitor.expectStartedAndReading(keyboard.node());
  MonitorProcess relay(program("/floor-relay", {keyboard.node()}));
  relay.expectLine("MONITORING_STARTED");
  for (int event = 0; event < 100; ++event) {
    keyboard.key(KEY_FN, event % 2 == 0 ? 1 : 0);
    monitor.nextLine();
    relay.nextLine();
  }
  auto switches = [&] {
    return std::pair{voluntarySwitches(monitor.pid()), voluntarySwitches(relay.pid())};
  };
  auto [monitorBefore, relayBefore] = switches();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  auto [monitorIdle, relayIdle] = switches();
  report("idle_voluntary_switches_10s", static_cast<double>(monitorIdle - monitorBefore));
  report("relay_idle_voluntary_switches_10s", static_cast<double>(relayIdle - relayBefore));
  // Ordinary typing: 50 letters pressed and released.
  for (int event = 0; event < 100; ++event) keyboard.key(KEY_A, event % 2 == 0 ? 1 : 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [monitorTyped, relayTyped] = switches();
  report("wakeups_per_100_key_events", static_cast<double>(monitorTyped - monitorIdle));
  report("relay_wakeups_per_100_key_events", static_cast<double>(relayTyped - relayIdle));
  report("peak_rss_kib", static_cast<double>(monitor.terminateAndTakePeakResidentKib()));
  report("minimal_peak_rss_kib",
         static_cast<double>(peakResidentKib(program("/minimal-line", {}))));
  if (haveShippedBuild()) {
    report("dynamic_line_peak_rss_kib", static_cast<double>(peakResidentKib(dynamicLineWriter())));
  }
}

// From fork and exec to the first line read (MONITORING_STARTED, unless `firstLine` says
// otherwise for a program): the median of each program's, over `starts` starts that take turns
// with the others', each program first in as many rounds as the others, so that drift, and
// whatever the one before leaves behind, fall on all alike.
std::vector<double> startUps(const std::vector<MonitorProcess::Options>& programs,
                             int starts = kStarts, const std::vector<std::string>& firstLine = {}) {
  std::vector<std::vector<double>> times(programs.size());
  for (int start = 0; start < starts; ++start) {
    for (size_t turn = 0; turn < programs.size(); ++turn) {
      size_t which = (turn + static_cast<size_t>(start)) % programs.size();
      auto begun = Clock::now();
      MonitorProcess process(programs[which]);
      process.expectLine(which < firstLine.size() ? firstLine[which] : "MONITORING_STARTED");
      times[which].push_back(microseconds(Clock::now() - begun));
    }
  }
  std::vector<double> medians;
  for (const auto& each : times) medians.push_back(percentile(each, 0.5));
  return medians;
}

// Every event node open in this process, as another reader (a desktop's compositor) has them.
std::vector<int> holdEveryNode() {
  std::vector<int> held;
  if (DIR* folder = opendir("/dev/input")) {
    while (const dirent* entry = readdir(folder)) {
      if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
      int fd = open(("/dev/input/" + std::string(entry->d_name)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) held.push_back(fd);
    }
    closedir(folder);
  }
  return held;
}

int eventNodes() {
  int nodes = 0;
  if (DIR* folder = opendir("/dev/input")) {
    while (const dirent* entry = readdir(folder))
      nodes += std::strncmp(entry->d_name, "event", 5) == 0;
    closedir(folder);
  }
  return nodes;
}

// The median time of an open and a close of `path`.
double openCloseMedianUs(const std::string& path) {
  std::vector<double> measured;
  for (int round = 0; round < kStarts; ++round) {
    auto begun = Clock::now();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    close(fd);
    measured.push_back(microseconds(Clock::now() - begun));
  }
  return percentile(measured, 0.5);
}

// What the kernel charges for an evdev reader that leaves (an RCU grace period or two), against
// the open and close of a device that costs nothing to leave.
void openAndClose() {
  UinputKeyboard keyboard("benchmark keyboard");
  report("node_open_close_median_us", openCloseMedianUs(keyboard.node()));
  report("null_open_close_median_us", openCloseMedianUs("/dev/null"));
  report("event_nodes", eventNodes());
}

// The shipped build and its floor started in an active login session on a seat, so that both
// load sd-login and follow the session.
void sessionStartUps() {
  if (!mountCgroups()) fail("cannot mount cgroup2");
  LoginFiles login;
  login.session("2", "seat0", "active");
  InCgroup in("/user.slice/user-0.slice/session-2.scope");
  auto medians = startUps({shippedBuild(), dynamicSameJobFloor()}, kShippedStarts);
  report("session_startup_median_us", medians[0]);
  report("session_floor_startup_median_us", medians[1]);
}

// The shipped build where no input subsystem is (no /dev/input): its error line, as soon as a
// line writer's.
void errorLineStartUps() {
  if (rename("/dev/input", "/dev/input-away") != 0) fail("cannot move /dev/input away");
  auto medians = [] {
    WithoutLogind noLogind;
    return startUps({shippedBuild(), dynamicLineWriter()}, kShippedStarts,
                    {"ERROR_EVENT_TAP_FAILED", "MONITORING_STARTED"});
  }();
  if (rename("/dev/input-away", "/dev/input") != 0) fail("cannot move /dev/input back");
  report("shipped_error_line_startup_median_us", medians[0]);
  report("error_line_floor_startup_median_us", medians[1]);
}

void startUpRows() {
  openAndClose();
  {
    auto medians = startUps({{}, program("/minimal-line", {})});
    report("startup_median_us", medians[0]);
    report("minimal_startup_median_us", medians[1]);
  }
  // Nodes of the kinds a desktop has: up to 5 keyboards, then the others in turn.
  constexpr DeviceKind kOthers[] = {DeviceKind::Mouse, DeviceKind::PowerButton,
                                    DeviceKind::SleepButton, DeviceKind::LidSwitch,
                                    DeviceKind::VolumeKeys};
  std::vector<std::unique_ptr<UinputKeyboard>> keyboards;
  std::vector<std::unique_ptr<UinputDevice>> others;
  for (int total : {2, 10, 30}) {
    while (eventNodes() < total) {
      std::string name = "node " + std::to_string(keyboards.size() + others.size());
      if (keyboards.size() < 5) {
        keyboards.push_back(std::make_unique<UinputKeyboard>(name));
      } else {
        others.push_back(std::make_unique<UinputDevice>(name, kOthers[others.size() % 5]));
      }
    }
    std::string nodes = std::to_string(eventNodes());
    // The shipped build where a desktop's number of nodes is.
    if (total == 10 && haveShippedBuild()) {
      // Where no logind runs, whatever the host's /run holds.
      auto medians = [] {
        WithoutLogind noLogind;
        return startUps({shippedBuild(), dynamicSameJobFloor(), dynamicLineWriter()},
                        kShippedStarts);
      }();
      report("shipped_startup_median_us", medians[0]);
      report("dynamic_floor_startup_median_us", medians[1]);
      report("dynamic_line_startup_median_us", medians[2]);
      report("shipped_startup_nodes", eventNodes());
      errorLineStartUps();
      sessionStartUps();
    }
    for (bool held : {false, true}) {
      std::vector<int> holding = held ? holdEveryNode() : std::vector<int>{};
      std::string row = "startup_" + nodes + (held ? "_held" : "_alone");
      auto medians =
          startUps({{}, program("/same-job-floor", {}), program("/same-job-thread-floor", {})});
      report(row + "_us", medians[0]);
      report(row + "_floor_us", medians[1]);
      report(row + "_thread_floor_us", medians[2]);
      for (int fd : holding) close(fd);
    }
  }
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  try {
    latency();
    idleAndMemory();
    startUpRows();
  } catch (const CheckFailed& failure) {
    std::printf("BENCH-FAILED %s\n", failure.what.c_str());
    return 1;
  }
  return 0;
}
