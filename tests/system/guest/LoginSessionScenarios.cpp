// Login sessions: the monitor in a session, away from it, outside any, and at its end.
#include <dirent.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "LoginPlaces.h"
#include "Scenarios.h"

namespace {

// The shipped build (which loads sd-login) started in the cgroup `group`, as logind places a
// session's processes: the driver joins it for the start and leaves it again.
std::unique_ptr<MonitorProcess> startedInCgroup(const std::string& group,
                                                const MonitorProcess::Options& options = {}) {
  InCgroup in(group);
  return std::make_unique<MonitorProcess>(shippedBuild(options));
}

const std::string kSession2 = "/user.slice/user-0.slice/session-2.scope";
const char kSession3[] = "/user.slice/user-0.slice/session-3.scope";

size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
  }
  return count;
}

void expectLineOrNothing(MonitorProcess& monitor, const std::string& line) {
  if (line.empty()) {
    monitor.expectNothing();
  } else {
    monitor.expectLine(line);
  }
}

}  // namespace

void runLoginSessions() {
  if (access("/host/tmp/fn-key-monitor-dynamic", X_OK) != 0 || !mountCgroups()) {
    scenario("login-sessions", [] { fail("no shipped build in the host's root, or no cgroup2"); });
    return;
  }
  // Switched away and back, with Fn held or not across each switch: away, the monitor holds no
  // keyboard and releases a held Fn; back, it says the level after the gap.
  struct Switch {
    const char* name;
    bool heldBefore, heldOnReturn;
    std::string atAway, atReturn;
  };
  const Switch switches[] = {
      {"session-switched-away-and-back-while-fn-is-up", false, false, "", kUp},
      {"session-switched-away-while-fn-is-held-released-away", true, false, kUp, kUp},
      {"session-switched-away-and-back-while-fn-is-held", true, true, kUp, ""},
      {"session-switched-back-while-fn-pressed-away-is-held", false, true, "", ""},
  };
  for (const Switch& change : switches) {
    scenario(change.name, [&] {
      LoginFiles login;
      login.session("2", "seat0", "active");
      UinputKeyboard keyboard("session keyboard");
      auto monitor = startedInCgroup(kSession2);
      monitor->expectStartedAndReading(inChroot(keyboard.node()));
      if (change.heldBefore) {
        keyboard.key(KEY_FN, 1);
        monitor->expectLine(kDown);
      }
      login.session("2", "seat0", "online");
      expectLineOrNothing(*monitor, change.atAway);
      waitUntilNotReading(*monitor, inChroot(keyboard.node()));
      if (change.heldOnReturn != change.heldBefore) keyboard.key(KEY_FN, change.heldOnReturn);
      keyboard.key(KEY_LEFTSHIFT, 1);
      keyboard.key(KEY_LEFTSHIFT, 0);
      monitor->expectNothing();
      login.session("2", "seat0", "active");
      monitor->waitUntilReading(inChroot(keyboard.node()));
      expectLineOrNothing(*monitor, change.atReturn);
      if (change.heldOnReturn) {
        keyboard.key(KEY_FN, 0);
        monitor->expectLine(kUp);
      }
      pressAndReleaseFn(*monitor, keyboard);
    });
  }

  scenario("session-on-a-second-seat-follows-its-own-seat", [] {
    LoginFiles login;
    login.session("2", "seat1", "active");
    login.session("3", "seat0", "active");
    UinputKeyboard keyboard("second seat keyboard");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectStartedAndReading(inChroot(keyboard.node()));
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    login.session("3", "seat0", "online");
    login.session("4", "seat0", "active");
    monitor->expectNothing();
    keyboard.key(KEY_FN, 0);
    monitor->expectLine(kUp);
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    login.session("2", "seat1", "online");
    monitor->expectLine(kUp);
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    keyboard.key(KEY_FN, 0);
    login.session("2", "seat1", "active");
    monitor->expectLine(kUp);
    pressAndReleaseFn(*monitor, keyboard);
  });

  // Where there is no session or user to follow, nothing of logind's changes anything.
  struct Unfollowed {
    const char* name;
    const char* group;
    const char* seat;
  };
  const Unfollowed unfollowed[] = {
      {"no-login-session-hears-as-before", "/system.slice/app.service", "seat0"},
  };
  for (const Unfollowed& row : unfollowed) {
    scenario(row.name, [&] {
      LoginFiles login;
      login.session("2", row.seat, "online");
      UinputKeyboard keyboard("unfollowed keyboard");
      auto monitor = startedInCgroup(row.group);
      monitor->expectStartedAndReading(inChroot(keyboard.node()));
      keyboard.key(KEY_FN, 1);
      monitor->expectLine(kDown);
      login.session("2", row.seat, "active");
      login.session("2", row.seat, "online");
      monitor->expectNothing();
      keyboard.key(KEY_FN, 0);
      monitor->expectLine(kUp);
      if (!hasOpen(monitor->pid(), inChroot(keyboard.node()))) fail("stopped reading");
    });
  }

  // A session that ends, logged out or gone, while Fn is held: Fn is released, and the
  // monitor ends with status 0.
  struct Ending {
    const char* name;
    bool fileRemoved;
  };
  const Ending endings[] = {
      {"session-logged-out-while-fn-is-held-ends-the-monitor", false},
      {"session-gone-while-fn-is-held-ends-the-monitor", true},
  };
  for (const Ending& ending : endings) {
    scenario(ending.name, [&] {
      LoginFiles login;
      login.session("2", "seat0", "active");
      UinputKeyboard keyboard("ending session keyboard");
      auto monitor = startedInCgroup(kSession2);
      monitor->expectStartedAndReading(inChroot(keyboard.node()));
      keyboard.key(KEY_FN, 1);
      monitor->expectLine(kDown);
      if (ending.fileRemoved) {
        login.sessionGone("2");
      } else {
        login.session("2", "seat0", "closing");
      }
      monitor->expectLine(kUp);
      monitor->expectEnd();
      expectExitZero(*monitor);
    });
  }

  scenario("started-while-the-session-is-away-hears-from-its-return", [] {
    LoginFiles login;
    login.session("2", "seat0", "online");
    UinputKeyboard keyboard("keyboard of a session away");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectLine("MONITORING_STARTED");
    keyboard.key(KEY_FN, 1);
    keyboard.key(KEY_FN, 0);
    monitor->expectNothing();
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    login.session("2", "seat0", "active");
    monitor->expectLine(kUp);
    monitor->waitUntilReading(inChroot(keyboard.node()));
    pressAndReleaseFn(*monitor, keyboard);
  });

  // Followed through inotify, a session wakes nothing while nothing changes: in front, away,
  // and back in front, each notice taken (a notice left queued would keep it running, with no
  // voluntary switch but CPU time).
  scenario("a-monitor-in-a-session-sleeps-while-nothing-changes", [] {
    LoginFiles login;
    login.session("2", "seat0", "active");
    UinputKeyboard keyboard("idle session keyboard");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectStartedAndReading(inChroot(keyboard.node()));
    // Past the one reading of the session that follows a second after each of its notices.
    const auto expectAsleep = [&](const char* when) {
      sleepMs(1300);
      long before = voluntarySwitches(monitor->pid());
      long cpuBefore = cpuTicks(monitor->pid());
      sleepMs(1000);
      long woken = voluntarySwitches(monitor->pid()) - before;
      long ticks = cpuTicks(monitor->pid()) - cpuBefore;
      if (woken != 0) fail(std::to_string(woken) + " wakeups " + when);
      if (ticks > 1) fail(std::to_string(ticks) + " ticks of CPU time " + when);
    };
    expectAsleep("in front");
    login.session("2", "seat0", "online");
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    expectAsleep("away");
    login.session("2", "seat0", "active");
    monitor->expectLine(kUp);
    monitor->waitUntilReading(inChroot(keyboard.node()));
    expectAsleep("back in front");
    // The reading a second after the notice, with a new tap and the level after its gap.
    monitor->expectLine(kUp);
    pressAndReleaseFn(*monitor, keyboard);
  });

  scenario("started-in-a-logged-out-session-gets-no-tap", [] {
    LoginFiles login;
    login.session("2", "seat0", "closing");
    UinputKeyboard keyboard("keyboard of a session logged out");
    auto monitor = startedInCgroup(kSession2);
    monitor->expectLine("ERROR_EVENT_TAP_FAILED");
    monitor->expectEnd();
    expectExitZero(*monitor);
  });

  // Desktops start apps under the user's service manager, outside any session: the monitor
  // follows the user, hearing while one of the user's sessions is in front, as logind tells.
  scenario("app-of-the-user-manager-follows-the-user-across-a-switch", [] {
    LoginFiles login;
    login.session("5", "seat0", "active");
    login.user(kNobody, "active", "seat0");
    UinputKeyboard keyboard("desktop keyboard");
    EveryNodeReadable readable;
    auto monitor = startedInCgroup(
        "/user.slice/user-65534.slice/user@65534.service/app.slice/"
        "app-push-to-talk.scope",
        asUser(kNobody));
    monitor->expectStartedAndReading(inChroot(keyboard.node()));
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    // Switched to another user's session: none of this user's is in front.
    login.session("5", "seat0", "online");
    login.session("6", "seat0", "active");
    login.user(kNobody, "online", "");
    monitor->expectLine(kUp);
    waitUntilNotReading(*monitor, inChroot(keyboard.node()));
    login.session("6", "seat0", "online");
    login.session("5", "seat0", "active");
    login.user(kNobody, "active", "seat0");
    monitor->waitUntilReading(inChroot(keyboard.node()));
    monitor->expectNothing();
    keyboard.key(KEY_FN, 0);
    monitor->expectLine(kUp);
  });

  // With no descriptor free when logind saves the session's file (a low limit on open files,
  // the last taken by a keyboard plugged in), sd-login cannot read it: the monitor goes on as it
  // was, since only logind's word that the session closed or went ends it.
  scenario("session-saved-with-no-descriptor-free-is-no-logout", [] {
    LoginFiles login;
    login.session("2", "seat0", "active");
    size_t inUse;
    {
      auto probe = startedInCgroup(kSession2);
      probe->expectLine("MONITORING_STARTED");
      sleepMs(300);
      inUse = openDescriptors(probe->pid());
    }
    MonitorProcess::Options options;
    options.openFileLimit = static_cast<unsigned>(inUse + 1);
    auto monitor = startedInCgroup(kSession2, options);
    monitor->expectLine("MONITORING_STARTED");
    UinputKeyboard keyboard("keyboard that takes the last descriptor");
    waitUntilReported(*monitor, keyboard, inChroot(keyboard.node()));
    if (openDescriptors(monitor->pid()) != inUse + 1) fail("a descriptor is still free");
    keyboard.key(KEY_FN, 1);
    monitor->expectLine(kDown);
    login.session("2", "seat0", "active");
    // Past the reading a second after a notice.
    monitor->expectNothing(1500);
    keyboard.key(KEY_FN, 0);
    monitor->expectLine(kUp);
  });

  // A process outside any session (an app of the user's service manager) or in one without a
  // seat (ssh) hears while its user is in front of a seat, and not while the user's only
  // active session is one without a seat, which logind's state of the user counts as active.
  struct FollowingTheUser {
    const char* name;
    const char* group;
    const char* activeSeats;
    bool hears;
  };
  const FollowingTheUser followingTheUser[] = {
      {"app-of-the-user-manager-is-away-while-only-an-ssh-session-is-active",
       "/user.slice/user-0.slice/user@0.service/app.slice/app-push-to-talk.scope", "", false},
      {"ssh-session-is-away-while-the-users-seat-session-is", kSession3, "", false},
      {"ssh-session-hears-while-the-users-seat-session-is-in-front", kSession3, "seat0", true},
  };
  for (const FollowingTheUser& row : followingTheUser) {
    scenario(row.name, [&] {
      LoginFiles login;
      login.session("2", "seat0", *row.activeSeats != '\0' ? "active" : "online");
      login.session("3", "", "active");
      login.user(0, "active", row.activeSeats);
      UinputKeyboard keyboard("keyboard of a user followed");
      auto monitor = startedInCgroup(row.group);
      if (row.hears) {
        monitor->expectStartedAndReading(inChroot(keyboard.node()));
        pressAndReleaseFn(*monitor, keyboard);
        return;
      }
      monitor->expectLine("MONITORING_STARTED");
      keyboard.key(KEY_FN, 1);
      keyboard.key(KEY_FN, 0);
      monitor->expectNothing();
      if (hasOpen(monitor->pid(), inChroot(keyboard.node()))) fail("reads the keyboard");
      // Back in front of the seat.
      login.session("2", "seat0", "active");
      login.user(0, "active", "seat0");
      monitor->expectLine(kUp);
      monitor->waitUntilReading(inChroot(keyboard.node()));
      pressAndReleaseFn(*monitor, keyboard);
    });
  }

  // With more than one seat, a session hears its own seat's keyboards alone, as udev places
  // them (ID_SEAT; none is seat0); with seat0 alone, every keyboard, whatever udev says.
  struct Seats {
    const char* name;
    bool secondSeatListed;
    bool hearsSecondSeat;
  };
  const Seats seats[] = {
      {"second-seats-keyboard-unheard-while-logind-lists-two-seats", true, false},
      {"second-seats-keyboard-heard-while-logind-lists-seat0-alone", false, true},
  };
  for (const Seats& row : seats) {
    scenario(row.name, [&] {
      LoginFiles login;
      login.seat("seat0");
      if (row.secondSeatListed) login.seat("seat1");
      login.session("2", "seat0", "active");
      UinputKeyboard own("keyboard of seat0");
      UinputKeyboard other("keyboard of seat1");
      login.nodeSeat(other.node(), "seat1");
      auto monitor = startedInCgroup(kSession2);
      monitor->expectStartedAndReading(inChroot(own.node()));
      if (row.hearsSecondSeat) {
        monitor->waitUntilReading(inChroot(other.node()));
        pressAndReleaseFn(*monitor, other);
      } else {
        other.key(KEY_FN, 1);
        other.key(KEY_FN, 0);
        monitor->expectNothing();
        if (hasOpen(monitor->pid(), inChroot(other.node()))) fail("reads seat1's keyboard");
      }
      pressAndReleaseFn(*monitor, own);
    });
  }
}
