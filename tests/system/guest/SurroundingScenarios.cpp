// Surroundings that change while the monitor runs: permissions, the folder, the inotify queue.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Scenarios.h"

namespace {

// A POSIX access list on `node`: its owner may read and write, `user` may read, nobody else
// anything. As the kernel takes it, in the form of the system.posix_acl_access attribute.
void grantReadThroughAcl(const std::string& node, uid_t user) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[5];
  } acl;
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  acl.entries[0] = {0x01, 6, kNoId};  // owner
  acl.entries[1] = {0x02, 4, user};   // the one user
  acl.entries[2] = {0x04, 0, kNoId};  // owning group
  acl.entries[3] = {0x10, 4, kNoId};  // mask
  acl.entries[4] = {0x20, 0, kNoId};  // others
  chmod(node.c_str(), 0600);
  if (setxattr(node.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0) {
    fail("setxattr: " + std::string(std::strerror(errno)));
  }
}

void setMaxQueuedInotifyEvents(const std::string& count) {
  std::ofstream("/proc/sys/fs/inotify/max_queued_events") << count;
}

std::string maxQueuedInotifyEvents() {
  std::string count;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> count;
  return count;
}

// A monitor reading `keyboard` whose folder watch queues no more than 16 changes (later
// monitors get the usual), stopped, and then given far more changes in /dev/input than that,
// none of them of an event node.
std::unique_ptr<MonitorProcess> stoppedMonitorWithItsWatchOverflowed(
    const UinputKeyboard& keyboard) {
  std::string saved = maxQueuedInotifyEvents();
  setMaxQueuedInotifyEvents("16");
  auto monitor = std::make_unique<MonitorProcess>();
  try {
    monitor->expectStartedAndReading(keyboard.node());
  } catch (...) {
    setMaxQueuedInotifyEvents(saved);
    throw;
  }
  setMaxQueuedInotifyEvents(saved);
  monitor->pause();
  for (int file = 0; file < 64; ++file) {
    std::string path = "/dev/input/flood-" + std::to_string(file);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + path);
    close(fd);
    unlink(path.c_str());
  }
  return monitor;
}

// Moves a node to another name for as long as it lives: the kernel removes each node by the
// name it gave it, and later scenarios need the names it keeps.
class NodeMoved {
 public:
  NodeMoved(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {
    if (rename(from_.c_str(), to_.c_str()) != 0) fail("rename " + from_);
  }
  ~NodeMoved() { rename(to_.c_str(), from_.c_str()); }
  NodeMoved(const NodeMoved&) = delete;
  NodeMoved& operator=(const NodeMoved&) = delete;

 private:
  std::string from_, to_;
};

}  // namespace

void runChangingSurroundings() {
  // The seat goes to another user, who takes read access to the keyboards: the monitor must
  // hear no more of them, releasing what was held, and hear them again once access is back.
  struct AccessChange {
    const char* name;
    bool fnHeld;
    std::function<void(const std::string&)> grant, takeAway;
  };
  const auto everyone = [](const std::string& node) { chmod(node.c_str(), 0644); };
  const auto ownerOnly = [](const std::string& node) { chmod(node.c_str(), 0600); };
  const auto aclEntry = [](const std::string& node) { grantReadThroughAcl(node, kNobody); };
  const auto aclRemoved = [](const std::string& node) {
    if (removexattr(node.c_str(), "system.posix_acl_access") != 0) fail("removexattr");
  };
  const AccessChange changes[] = {
      {"read-access-taken-away-while-fn-is-up", false, everyone, ownerOnly},
      {"read-access-taken-away-while-fn-is-held", true, everyone, ownerOnly},
      {"acl-entry-removed-while-fn-is-held", true, aclEntry, aclRemoved},
  };
  for (const AccessChange& change : changes) {
    scenario(change.name, [&] {
      UinputKeyboard keyboard("seat keyboard");
      EveryNodeReadable readable;
      change.grant(keyboard.node());
      MonitorProcess monitor(asUser(kNobody));
      monitor.expectStartedAndReading(keyboard.node());
      if (change.fnHeld) {
        keyboard.key(KEY_FN, 1);
        monitor.expectLine(kDown);
      }
      change.takeAway(keyboard.node());
      if (change.fnHeld) monitor.expectLine(kUp);
      waitUntilNotReading(monitor, keyboard.node());
      keyboard.key(KEY_LEFTSHIFT, 1);
      keyboard.key(KEY_LEFTSHIFT, 0);
      if (change.fnHeld) keyboard.key(KEY_FN, 0);
      monitor.expectNothing();
      change.grant(keyboard.node());
      waitUntilReported(monitor, keyboard);
      pressAndReleaseFn(monitor, keyboard);
    });
  }

  // While the monitor cannot run, more changes in /dev/input than its watch can queue; among
  // those lost, a keyboard's node taken over by another keyboard's.
  scenario("inotify-overflow-hides-a-node-reused", [] {
    UinputKeyboard first("keyboard whose node is reused");
    auto monitor = stoppedMonitorWithItsWatchOverflowed(first);
    UinputKeyboard second("keyboard on a reused node");
    NodeMoved reused(second.node(), first.node());
    monitor->sendSignal(SIGCONT);
    waitUntilReported(*monitor, second, first.node());
    pressAndReleaseFn(*monitor, second);
  });

  // Among the changes lost, /dev/input itself made anew, and the old folder gone.
  scenario("inotify-overflow-hides-the-folder-made-anew", [] {
    UinputKeyboard first("keyboard before the new folder");
    auto monitor = stoppedMonitorWithItsWatchOverflowed(first);
    if (rename("/dev/input", "/dev/input-old") != 0 || mkdir("/dev/input", 0755) != 0) {
      fail("could not make /dev/input anew");
    }
    if (DIR* old = opendir("/dev/input-old")) {
      while (const dirent* entry = readdir(old)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
          rename(("/dev/input-old/" + name).c_str(), ("/dev/input/" + name).c_str());
        }
      }
      closedir(old);
    }
    if (rmdir("/dev/input-old") != 0) fail("rmdir /dev/input-old");
    monitor->sendSignal(SIGCONT);
    waitUntilReported(*monitor, first);  // it has read what was queued
    UinputKeyboard later("keyboard in the new folder");
    waitUntilReported(*monitor, later);
    pressAndReleaseFn(*monitor, later);
  });

  // Nobody can hear the monitor: it must end, with status 0, rather than watch every keyboard
  // for nobody; with no standard output at all, before it opens any.
  struct Unheard {
    const char* name;
    Output output;
    bool mayOpenKeyboards;
  };
  const Unheard unheard[] = {
      {"no-standard-output-ends-before-opening-a-keyboard", Output::Closed, false},
      {"standard-output-on-dev-full-ends-the-monitor", Output::Full, true},
  };
  for (const Unheard& row : unheard) {
    scenario(row.name, [&] {
      UinputKeyboard keyboard("unheard keyboard");
      OpenWatch opens;
      MonitorProcess::Options options;
      options.output = row.output;
      MonitorProcess monitor(options);
      expectExitZero(monitor, 3000);
      if (!row.mayOpenKeyboards && opens.sawOpenOf(keyboard.node())) {
        fail("opened a keyboard with nobody to tell");
      }
    });
  }
}
