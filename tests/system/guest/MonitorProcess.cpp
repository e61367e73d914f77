/*
 * Starts the monitor as a child process with a chosen kind of standard output, and checks what it
 * writes, which files it holds open and how it ends. Output flows from the descriptor through
 * fill() into buffered_, from which nextLine() cuts whole lines; the expect methods build on these
 * two. What the monitor has open, its CPU use and its sleeping are read from /proc. Once an exit
 * status has been collected, pid_ is -1 and the process can no longer be asked about.
 */
#include "MonitorProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "VirtualDevices.h"

// Adds up all threads, since /proc/<pid>/status alone would cover just the main one.
long voluntarySwitches(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) fail("no " + tasks);
  long switches = 0;
  bool found = false;
  while (dirent* task = readdir(folder)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + task->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line; the prefix is 24
      // characters long, and stol skips the blank after it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        switches += std::stol(line.substr(24));
        found = true;
      }
    }
  }
  closedir(folder);
  if (!found) fail("no voluntary_ctxt_switches for " + std::to_string(pid));
  return switches;
}

long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  std::getline(stat, field, ')');  // its id and name
  // After the name come fields 3 (the state) to 13; user and system time are fields 14 and 15.
  // Reading up to the parenthesis first keeps a space in the name from shifting the count.
  for (int skipped = 3; skipped <= 13; ++skipped) stat >> field;
  long user, system;
  if (!(stat >> user >> system)) fail("no CPU times for " + std::to_string(pid));
  return user + system;
}

MonitorProcess::MonitorProcess(const Options& options)
    : packets_(options.output == Options::Output::Packets) {
  // Every descriptor made here is close-on-exec, so the program inherits just the copies that dup2
  // puts on 0, 1 and 2. err stays at -1 when errors are not captured.
  int out[2], in[2], err[2] = {-1, -1};
  // SOCK_SEQPACKET keeps the bounds of each write, which fill() relies on; a stream socket or a
  // pipe may join several writes.
  bool made = packets_ ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out) == 0
              : options.output == Options::Output::Stream
                  ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0
                  : pipe2(out, O_CLOEXEC) == 0;
  if (!made || pipe2(in, O_CLOEXEC) != 0) fail("pipe");
  if (options.output == Options::Output::NonBlockingPipe && fcntl(out[1], F_SETFL, O_NONBLOCK) != 0)
    fail("fcntl");
  // Every write to /dev/full fails with ENOSPC. It is opened before the fork, so the child's
  // chroot does not matter to it.
  int full = options.output == Options::Output::Full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
  if (options.output == Options::Output::Full && full < 0) fail("open /dev/full");
  // Non-blocking, so that errors() can drain the pipe while the monitor still runs.
  if (options.captureErrors && pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    if (err[1] >= 0) dup2(err[1], STDERR_FILENO);
    // As an app would start it: SIGPIPE as the parent chose, and standard input a pipe already
    // at end of file, which the monitor must not care about.
    signal(SIGPIPE, options.sigpipeIgnored ? SIG_IGN : SIG_DFL);
    dup2(in[0], STDIN_FILENO);
    if (options.output == Options::Output::Closed) {
      close(STDOUT_FILENO);
    } else {
      dup2(full >= 0 ? full : out[1], STDOUT_FILENO);
    }
    // chroot needs privileges, so it comes before the change of user; chdir moves the working
    // directory inside the new root.
    if (!options.root.empty() && (chroot(options.root.c_str()) != 0 || chdir("/") != 0)) _exit(127);
    // The group goes first: after setuid the process may no longer change it.
    if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0)) _exit(127);
    rlimit files{};
    if (options.openFileLimit != 0 && getrlimit(RLIMIT_NOFILE, &files) == 0) {
      // Lowers the soft limit alone, and it carries over execv.
      files.rlim_cur = options.openFileLimit;
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
    }
    std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
    for (const auto& argument : options.arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the parent's exit handlers and leaves its copied stdio buffers unflushed; 127
    // tells that the program never started.
    _exit(127);
  }
  // The child must hold the last writing end, or the end of its output would never be seen here.
  // Closing both ends of `in` puts its standard input at end of file.
  close(out[1]);
  if (full >= 0) close(full);
  close(in[0]);
  close(in[1]);
  if (err[1] >= 0) close(err[1]);
  output_ = out[0];
  errors_ = err[0];
}

// Returns what has been written since the last call, without waiting; empty when errors are not
// captured.
std::string MonitorProcess::errors() {
  std::string text;
  char chunk[512];
  ssize_t length;
  while (errors_ >= 0 && (length = read(errors_, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(length));
  }
  return text;
}

// Kills and reaps a child not yet collected, so no scenario leaves a monitor or a zombie behind.
MonitorProcess::~MonitorProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) close(output_);
  if (errors_ >= 0) close(errors_);
}

// Adds one read to buffered_. False means a timeout, the end of the output or an error alike.
bool MonitorProcess::fill(int timeoutMs) {
  pollfd ready{output_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return false;
  char chunk[4096];
  ssize_t length = read(output_, chunk, sizeof chunk);
  if (length <= 0) return false;
  std::string got(chunk, static_cast<size_t>(length));
  // Each read of a packet socket is one write of the monitor's.
  if (packets_ && (got.empty() || got.find('\n') != got.size() - 1)) {
    fail("a write that is not one whole line: \"" + got + "\"");
  }
  buffered_ += got;
  return true;
}

std::string MonitorProcess::nextLine(int timeoutMs) {
  // One deadline covers all reads, so a line arriving in pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      // What follows the newline stays for the next call: "A\nB" gives "A" and keeps "B".
      buffered_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) {
      fail("no line came (have \"" + buffered_ + "\")");
    }
  }
}

void MonitorProcess::expectLine(const std::string& line, int timeoutMs) {
  std::string got = nextLine(timeoutMs);
  if (got != line) fail("expected " + line + ", got \"" + got + "\"");
}

// Output that ends within the time also counts as nothing; expectEnd() is the check for an end.
void MonitorProcess::expectNothing(int ms) {
  if (!buffered_.empty() || fill(ms)) fail("unexpected output \"" + buffered_ + "\"");
}

// Reads the descriptor directly, so buffered_ has to be empty first. At the end of output poll
// reports a hang-up and read gives 0.
void MonitorProcess::expectEnd(int timeoutMs) {
  pollfd ready{output_, POLLIN, 0};
  if (!buffered_.empty()) fail("unexpected output \"" + buffered_ + "\"");
  if (poll(&ready, 1, timeoutMs) <= 0) fail("output did not end");
  char byte;
  ssize_t length = read(output_, &byte, 1);
  if (length != 0) fail("unexpected output after the last line");
}

// Compares the text of the links in /proc/<pid>/fd, so `node` must be the path as seen from this
// process's root. A process that is gone has nothing open.
bool hasOpen(pid_t pid, const std::string& node) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(folder)) {
    char target[256];
    // readlink adds no terminating zero, hence the length in the comparison.
    ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == node) found = true;
  }
  closedir(folder);
  return found;
}

pid_t waitForProgramReading(const std::string& program, const std::string& node) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (DIR* processes = opendir("/proc")) {
      while (const dirent* entry = readdir(processes)) {
        // Entries of /proc that are not processes give 0 and are passed over.
        pid_t pid = std::atoi(entry->d_name);
        char target[256];
        ssize_t length = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target,
                                  sizeof target - 1);
        if (pid > 0 && length > 0 && std::string(target, static_cast<size_t>(length)) == program &&
            hasOpen(pid, node)) {
          closedir(processes);
          return pid;
        }
      }
      closedir(processes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail(program + " never opened " + node);
}

void MonitorProcess::waitUntilReading(const std::string& node) {
  // 500 tries 10 ms apart: about 5 seconds.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (hasOpen(pid_, node)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("the monitor never opened " + node);
}

void MonitorProcess::expectStartedAndReading(const std::string& node) {
  expectLine("MONITORING_STARTED");
  waitUntilReading(node);
}

void MonitorProcess::sendSignal(int signal) { kill(pid_, signal); }

void MonitorProcess::pause() {
  kill(pid_, SIGSTOP);
  // SIGSTOP takes effect some time after kill returns, so this waits until the state, the third
  // field, reads T.
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    if (state == "T") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("the monitor did not stop");
}

// Each read starts the quiet time anew, so this returns only after quietMs without output, or at
// its end.
std::string MonitorProcess::readUntilQuiet(int quietMs) {
  while (fill(quietMs)) {
  }
  std::string all = std::move(buffered_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  buffered_.clear();
  return all;
}

// Counts without reading: 5 bytes buffered and 20 in the kernel give 25.
size_t MonitorProcess::unreadBytes() {
  int pending = 0;
  if (ioctl(output_, FIONREAD, &pending) != 0) fail("FIONREAD");
  return buffered_.size() + static_cast<size_t>(pending);
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its like.
int MonitorProcess::waitForExit(int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The kernel may reuse the id from here on, so the destructor must not signal it.
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("the monitor did not end");
}

// The monitor's next write then finds no reader; -1 keeps the destructor from closing the number
// again.
void MonitorProcess::closeOutput() {
  close(output_);
  output_ = -1;
}

long MonitorProcess::terminateAndTakePeakResidentKib() {
  kill(pid_, SIGTERM);
  rusage usage{};
  int status;
  // wait4 gives the usage of this child, where getrusage would mix all children; ru_maxrss is in
  // KiB on Linux.
  if (wait4(pid_, &status, 0, &usage) != pid_) fail("wait4");
  pid_ = -1;
  return usage.ru_maxrss;
}
