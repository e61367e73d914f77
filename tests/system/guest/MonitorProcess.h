// The monitor as its parent app runs it: a child process whose standard output is a pipe that
// is read line by line. Also runs the benchmarks' floor programs the same way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The voluntary context switches of all of process `pid`'s threads so far: its wakeups.
long voluntarySwitches(pid_t pid);
// The CPU time process `pid` has used so far, in clock ticks: what a process that never sleeps
// (its descriptor always ready) uses without a voluntary switch.
long cpuTicks(pid_t pid);
// Whether process `pid` has `node` open.
bool hasOpen(pid_t pid, const std::string& node);
// The process whose program is `program`, once it has `node` open.
pid_t waitForProgramReading(const std::string& program, const std::string& node);

class MonitorProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;
    // Run as this user instead of root.
    uid_t user = 0;
    std::string program = "/fn-key-monitor";
    // Run with this folder as its root.
    std::string root;
    // Start it with SIGPIPE ignored, as some parents do (systemd services, for one), instead of
    // with the default action.
    bool sigpipeIgnored = false;
    // Standard error on a pipe of its own, for errors(), instead of the console.
    bool captureErrors = false;
    enum class Output {
      Pipe,
      // A pipe whose write end is non-blocking, as some parents hand over.
      NonBlockingPipe,
      // A socket that keeps each write apart, so that every line can be checked to come in
      // one write.
      Packets,
      // A stream socket, as Node gives its child processes.
      Stream,
      // Descriptor 1 closed.
      Closed,
      // /dev/full, where every write fails for want of room.
      Full,
    };
    Output output = Output::Pipe;
    // A soft limit on open files lower than the system's, when not 0.
    unsigned openFileLimit = 0;
  };

  explicit MonitorProcess(const Options& options);
  MonitorProcess() : MonitorProcess(Options{}) {}
  ~MonitorProcess();
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;

  // The next line without its line feed; fails when none comes within the time.
  std::string nextLine(int timeoutMs = 5000);
  void expectLine(const std::string& line, int timeoutMs = 5000);
  // Fails when anything at all arrives within the time.
  void expectNothing(int ms = 300);
  // Fails unless the output ends (end of file) within the time.
  void expectEnd(int timeoutMs = 5000);
  // Waits until the monitor has `node` open for reading.
  void waitUntilReading(const std::string& node);
  // Expects MONITORING_STARTED, then waits until the monitor reads `node`.
  void expectStartedAndReading(const std::string& node);
  // Everything that arrives until the output is quiet for `quietMs`.
  std::string readUntilQuiet(int quietMs);
  // The bytes written to the output that have not been read from it yet.
  size_t unreadBytes();
  // Waits for the process to end and gives its wait status.
  int waitForExit(int timeoutMs = 5000);
  // Ends the process and gives its peak resident set in KiB, as the kernel counted it.
  long terminateAndTakePeakResidentKib();
  void closeOutput();
  // What the process has written to standard error so far (captureErrors).
  std::string errors();
  pid_t pid() const { return pid_; }
  void sendSignal(int signal);
  // Stops the process (SIGSTOP) and waits until it is stopped.
  void pause();

 private:
  bool fill(int timeoutMs);

  pid_t pid_;
  int output_;
  int errors_ = -1;
  bool packets_;
  std::string buffered_;
};
