// The clients in the VM: each as its app runs it, on the host's interpreters.
#include <linux/input.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Scenarios.h"

namespace {

// The clients, run on the host's interpreters in a chroot of the host's root, with
// their helper and their own copies in its /tmp. Each prints what its app would be told.
struct Client {
  const char* name;
  // The program and its arguments, before the helper's path.
  std::vector<std::string> command;
};

const Client kClients[] = {
    {"python-client",
     {"/usr/bin/env", "PYTHONPATH=/tmp/clients/python", "/usr/bin/python3", "-m",
      "fn_key_monitor"}},
    {"node-client", {"/usr/bin/node", "/tmp/clients/node/fn-key-monitor.js"}},
};
// Seen from outside the chroot, its files are under /host.
const std::string kClientsHelper = "/host/tmp/fn-key-monitor";
// Interpreters start slowly under emulation.
constexpr int kClientStartMs = 60000;

MonitorProcess::Options clientOptions(const Client& client, uid_t user = 0,
                                      const std::string& helper = "/tmp/fn-key-monitor") {
  MonitorProcess::Options options;
  options.root = "/host";
  options.program = client.command.front();
  options.arguments.assign(client.command.begin() + 1, client.command.end());
  options.arguments.push_back(helper);
  options.user = user;
  return options;
}

void expectClientEnds(MonitorProcess& client) {
  client.expectEnd(10000);
  int status = client.waitForExit(10000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("client wait status " + std::to_string(status));
}

void expectGone(pid_t pid) {
  for (int attempt = 0; attempt < 200 && kill(pid, 0) == 0; ++attempt) sleepMs(10);
  if (kill(pid, 0) == 0) fail("the helper outlived its client");
}

}  // namespace

void runClientsWithoutInputSubsystem() {
  for (const Client& client : kClients) {
    scenario((std::string(client.name) + "-tap-failed").c_str(), [&] {
      MonitorProcess process(clientOptions(client));
      process.expectLine("tap-failed", kClientStartMs);
      expectClientEnds(process);
    });
  }
}

void runClients() {
  // Helpers that cannot be started, as the clients see them from inside the chroot.
  const std::string notExecutable = "/tmp/fn-key-monitor-not-executable";
  if (std::system(("cp /host/tmp/fn-key-monitor /host" + notExecutable + " && chmod 0644 /host" +
                   notExecutable)
                      .c_str()) != 0) {
    fail("could not copy the helper");
  }
  for (const Client& client : kClients) {
    std::string name = client.name;
    for (const auto& [what, helper] : {std::pair<std::string, std::string>{"missing", "/tmp/none"},
                                       {"not-executable", notExecutable}}) {
      scenario((name + "-helper-" + what).c_str(), [&] {
        MonitorProcess process(clientOptions(client, 0, helper));
        std::string line = process.nextLine(kClientStartMs);
        if (line.rfind("not-started ", 0) != 0) fail("said \"" + line + "\"");
        process.expectEnd(10000);
        int status = process.waitForExit(10000);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
          fail("client wait status " + std::to_string(status));
        }
      });
    }
    scenario((name + "-edges-and-stop").c_str(), [&] {
      UinputKeyboard keyboard("client keyboard");
      MonitorProcess process(clientOptions(client));
      process.expectLine("started", kClientStartMs);
      pid_t helper = waitForProgramReading(kClientsHelper, "/host" + keyboard.node());
      keyboard.key(KEY_FN, 1);
      process.expectLine("pressed");
      keyboard.key(KEY_LEFTSHIFT, 1);  // the level repeats: no edge
      keyboard.key(KEY_LEFTSHIFT, 0);
      keyboard.key(KEY_FN, 0);
      process.expectLine("released");
      keyboard.key(KEY_FN, 1);
      process.expectLine("pressed");
      process.sendSignal(SIGTERM);  // the app quits while Fn is held
      process.expectLine("released");
      process.expectLine("ended signal 15");
      expectClientEnds(process);
      expectGone(helper);
    });
    scenario((name + "-helper-ends").c_str(), [&] {
      UinputKeyboard keyboard("client keyboard");
      MonitorProcess process(clientOptions(client));
      process.expectLine("started", kClientStartMs);
      kill(waitForProgramReading(kClientsHelper, "/host" + keyboard.node()), SIGKILL);
      process.expectLine("ended signal 9");
      expectClientEnds(process);
    });
    scenario((name + "-no-permission").c_str(), [&] {
      UinputKeyboard keyboard("client keyboard");
      chmod(keyboard.node().c_str(), 0600);
      MonitorProcess process(clientOptions(client, kNobody));
      process.expectLine("no-permission", kClientStartMs);
      expectClientEnds(process);
    });
  }
}
