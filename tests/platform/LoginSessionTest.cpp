// The login session as the real sd-login (Debian's libsystemd0) tells it, over a logind of the
// test's own: the test process runs in a mount and cgroup namespace of its own, where
// /run/systemd is a tmpfs that the test lays out as logind does (a new file renamed over the
// old), and the cgroups it moves into are those logind gives a session's processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "LoginSession.h"

namespace {

// The error with which the run loop's epoll refuses a watch, or 0 when it takes them.
int watchesRefusedWith = 0;

}  // namespace

// The run loop's calls come here ahead of the C library's.
extern "C" int epoll_ctl(int epollFd, int operation, int fd, epoll_event* event) {
  static const auto real =
      reinterpret_cast<int (*)(int, int, int, epoll_event*)>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (operation == EPOLL_CTL_ADD && watchesRefusedWith != 0) {
    errno = watchesRefusedWith;
    return -1;
  }
  return real(epollFd, operation, fd, event);
}

namespace {

using linux_platform::LoginSession;
using State = LoginSession::State;

// Why the namespace could not be made, or "" when the tests run in it.
std::string unavailable = "not set up";

void save(const std::string& path, const std::string& text) {
  std::string saving = path + ".saving";
  std::ofstream(saving) << text;
  ASSERT_EQ(rename(saving.c_str(), path.c_str()), 0) << path;
}

// In a mount namespace of the caller's own, libsystemd's file as the loader finds it is an empty
// one, which no dlopen can load, as where libsystemd0 is not installed.
bool hideLibsystemd() {
  void* library = dlopen("libsystemd.so.0", RTLD_LAZY | RTLD_LOCAL);
  link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) return false;
  char file[PATH_MAX];
  if (realpath(map->l_name, file) == nullptr) return false;
  dlclose(library);
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("/dev/null", file, nullptr, MS_BIND, nullptr) == 0;
}

class LoginSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // Each test starts with a logind that knows nothing.
    ASSERT_EQ(std::system("rm -rf /run/systemd/* && mkdir /run/systemd/sessions "
                          "/run/systemd/users /run/systemd/seats"),
              0);
  }

  // Moves this process into the cgroup `group` of the namespace, making it where needed.
  static void inCgroup(const std::string& group) {
    std::string path = "/sys/fs/cgroup";
    for (size_t start = 1; start < group.size();) {
      size_t end = group.find('/', start);
      if (end == std::string::npos) end = group.size();
      path += "/" + group.substr(start, end - start);
      mkdir(path.c_str(), 0755);
      start = end + 1;
    }
    std::ofstream(path + "/cgroup.procs") << getpid() << std::endl;
  }
  static void session(const std::string& id, const std::string& text) {
    save("/run/systemd/sessions/" + id, text);
  }
  static void sessionGone(const std::string& id) {
    ASSERT_EQ(unlink(("/run/systemd/sessions/" + id).c_str()), 0);
  }
  static void user(const std::string& uid, const std::string& text) {
    save("/run/systemd/users/" + uid, text);
  }

  // The states told while reading the notice queued now (or the timer's, within `within`);
  // none when nothing comes.
  static std::vector<State> toldAfterChanges(
      LoginSession& followed, std::chrono::milliseconds within = std::chrono::milliseconds(1000)) {
    std::vector<State> told;
    pollfd ready[] = {{followed.fd(), static_cast<short>(followed.events()), 0},
                      {followed.timerFd(), POLLIN, 0}};
    if (poll(ready, 2, static_cast<int>(within.count())) < 1) return told;
    followed.readChanges([&] { told.push_back(followed.state()); });
    return told;
  }
};

const char kActiveOnSeat0[] = "UID=1000\nUSER=me\nACTIVE=1\nSTATE=active\nSEAT=seat0\n";
const char kOnlineOnSeat0[] = "UID=1000\nUSER=me\nACTIVE=0\nSTATE=online\nSEAT=seat0\n";
const char kClosingOnSeat0[] = "UID=1000\nUSER=me\nACTIVE=0\nSTATE=closing\nSEAT=seat0\n";
const char kSeatless[] = "UID=1000\nUSER=me\nACTIVE=1\nSTATE=active\nREMOTE=1\n";
// The user as logind saves it with a session in front of seat0, and with that session away
// while an ssh session is open.
const char kUserInFront[] =
    "NAME=me\nSTATE=active\nSESSIONS=2\nSEATS=seat0\nACTIVE_SESSIONS=2\nACTIVE_SEATS=seat0\n"
    "DISPLAY=2\n";
const char kUserActiveThroughSsh[] =
    "NAME=me\nSTATE=active\nSESSIONS=2 3\nSEATS=seat0\nACTIVE_SESSIONS=3\nDISPLAY=2\n";
const char kSession2[] = "/user.slice/user-1000.slice/session-2.scope";
const char kAppOfUser1000[] =
    "/user.slice/user-1000.slice/user@1000.service/app.slice/app-push-to-talk.scope";

TEST_F(LoginSessionTest, FollowsTheSessionAwayAndBack) {
  inCgroup(kSession2);
  session("2", kActiveOnSeat0);
  LoginSession followed;
  EXPECT_EQ(followed.state(), State::Active);
  session("2", kOnlineOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Away});
  session("2", kActiveOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Active});
  // Saved again with nothing changed: nothing told.
  session("2", kActiveOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
}

TEST_F(LoginSessionTest, OtherSessionsChangeNothing) {
  inCgroup(kSession2);
  session("2", "ACTIVE=1\nSTATE=active\nSEAT=seat1\n");
  session("3", kActiveOnSeat0);
  LoginSession followed;
  session("3", kOnlineOnSeat0);
  session("4", kActiveOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
  EXPECT_EQ(followed.state(), State::Active);
}

// A session that ends while in front tells first that it left its seat.
TEST_F(LoginSessionTest, EndsThroughAway) {
  struct Ending {
    const char* name;
    bool active;
    bool fileRemoved;
    std::vector<State> told;
  };
  const Ending endings[] = {
      {"closing while active", true, false, {State::Away, State::Ended}},
      {"removed while active", true, true, {State::Away, State::Ended}},
      {"closing while away", false, false, {State::Ended}},
  };
  inCgroup("/user.slice/user-1000.slice/session-5.scope");
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    session("5", ending.active ? kActiveOnSeat0 : kOnlineOnSeat0);
    LoginSession followed;
    if (ending.fileRemoved) {
      sessionGone("5");
    } else {
      session("5", kClosingOnSeat0);
    }
    EXPECT_EQ(toldAfterChanges(followed), ending.told);
    // Nothing comes back from the end.
    session("5", kActiveOnSeat0);
    EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
  }
}

// With no descriptor free when the session's file is saved, sd-login cannot read it: the
// state stays as it was, and is read again at the next notice. A logout it is not.
TEST_F(LoginSessionTest, AFailedReadKeepsTheStateUntilTheNextNotice) {
  inCgroup(kSession2);
  session("2", kActiveOnSeat0);
  LoginSession followed;
  ASSERT_EQ(followed.state(), State::Active);
  // The states told for the notice queued now, read with no descriptor free; the test's own
  // checks wait until they are back.
  const auto toldWithNoDescriptorFree = [&] {
    std::vector<int> taken;
    for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
    int error = errno;
    std::vector<State> told = toldAfterChanges(followed);
    for (int fd : taken) close(fd);
    EXPECT_EQ(error, EMFILE);
    return told;
  };
  // Saved again, still active, as logind does at any change of the session.
  session("2", kActiveOnSeat0);
  EXPECT_EQ(toldWithNoDescriptorFree(), std::vector<State>{});
  EXPECT_EQ(followed.state(), State::Active);
  // Away while nothing could be read: learned at the next notice.
  session("2", kOnlineOnSeat0);
  EXPECT_EQ(toldWithNoDescriptorFree(), std::vector<State>{});
  EXPECT_EQ(followed.state(), State::Active);
  session("2", kOnlineOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Away});
}

// A read that failed is tried again a second later, with no notice, until one succeeds: a
// logout saved while no descriptor was free still ends the session once one is.
TEST_F(LoginSessionTest, AFailedReadIsTriedAgainUntilOneSucceeds) {
  struct Change {
    const char* name;
    const char* sessionFile;  // none when null: the session is gone
    std::vector<State> told;
  };
  const Change changes[] = {
      {"logged out", kClosingOnSeat0, {State::Away, State::Ended}},
      {"gone", nullptr, {State::Away, State::Ended}},
      {"switched away", kOnlineOnSeat0, {State::Away}},
  };
  inCgroup(kSession2);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    session("2", kActiveOnSeat0);
    LoginSession followed;
    ASSERT_EQ(followed.state(), State::Active);
    if (change.sessionFile == nullptr) {
      sessionGone("2");
    } else {
      session("2", change.sessionFile);
    }
    std::vector<int> taken;
    for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
    for (int fd : taken) close(fd);
    EXPECT_EQ(toldAfterChanges(followed, std::chrono::milliseconds(1500)), change.told);
    // Once a read succeeds, nothing more wakes.
    EXPECT_EQ(toldAfterChanges(followed, std::chrono::milliseconds(1500)), std::vector<State>{});
  }
}

// sd-login is libsystemd's where it is installed, else libelogind's; where neither is, nothing
// is followed. Each row runs a probe with libsystemd's file hidden or not, and a stand-in
// libelogind on its library path or not.
TEST_F(LoginSessionTest, LoadsSdLoginFromLibsystemdElseFromLibelogind) {
  struct Library {
    const char* name;
    bool libsystemdHidden;
    bool standInElogind;
    const char* probed;
  };
  const Library libraries[] = {
      {"libsystemd", false, false, "Active watching\n"},
      {"libsystemd beside libelogind", false, true, "Active watching\n"},
      {"libelogind alone", true, true, "Away watching\n"},
      {"neither", true, false, "None idle\n"},
  };
  inCgroup(kSession2);
  session("2", kActiveOnSeat0);
  for (const Library& library : libraries) {
    SCOPED_TRACE(library.name);
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    pid_t probe = fork();
    if (probe == 0) {
      alarm(10);
      dup2(output[1], STDOUT_FILENO);
      if (library.libsystemdHidden && !hideLibsystemd()) _exit(3);
      if (library.standInElogind) setenv("LD_LIBRARY_PATH", STAND_IN_ELOGIND_DIR, 1);
      execl(LOGIN_SESSION_PROBE, LOGIN_SESSION_PROBE, nullptr);
      _exit(2);
    }
    close(output[1]);
    std::string probed;
    char buffer[64];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;)
      probed.append(buffer, got);
    close(output[0]);
    int status = -1;
    waitpid(probe, &status, 0);
    EXPECT_EQ(probed, library.probed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Outside any session, an app of the user's service manager (as desktops start theirs) hears
// while one of the user's sessions is in front: logind's state of the user follows switches
// between sessions of this user and others', whichever session a switch leaves.
TEST_F(LoginSessionTest, AnAppOutsideAnySessionFollowsTheUserAcrossASwitch) {
  inCgroup(kAppOfUser1000);
  session("2", kActiveOnSeat0);
  user("1000", kUserInFront);
  LoginSession followed;
  EXPECT_EQ(followed.state(), State::Active);
  // Switched to another user's greeter, then to a text session of this user's, then away.
  session("2", kOnlineOnSeat0);
  user("1000", "NAME=me\nSTATE=online\nSESSIONS=2\nSEATS=seat0\nDISPLAY=2\n");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Away});
  user("1000",
       "NAME=me\nSTATE=active\nSESSIONS=2 3\nSEATS=seat0\nACTIVE_SESSIONS=3\n"
       "ACTIVE_SEATS=seat0\nDISPLAY=2\n");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Active});
  user("1000", "NAME=me\nSTATE=online\nSESSIONS=2 3\nSEATS=seat0\nDISPLAY=2\n");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Away});
  // An ssh login of this user's, always active, while another user is in front of the seat:
  // logind's state of the user says "active", and the user is in front of no seat.
  user("1000", kUserActiveThroughSsh);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
  EXPECT_EQ(followed.state(), State::Away);
  // Logged out of every session: nobody of this user's is in front, and the app's end is its
  // service manager's to decide.
  unlink("/run/systemd/users/1000");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
  EXPECT_EQ(followed.state(), State::Away);
  user("1000",
       "NAME=me\nSTATE=active\nSESSIONS=4\nSEATS=seat0\nACTIVE_SESSIONS=4\n"
       "ACTIVE_SEATS=seat0\nDISPLAY=4\n");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Active});
}

TEST_F(LoginSessionTest, StartsWithWhatLogindSays) {
  struct Start {
    const char* name;
    const char* cgroup;
    const char* sessionFile;  // of session 6; none when null
    const char* userFile;     // of user 1000; none when null
    State state;
    bool watches;
    int watchRefusedWith = 0;  // by the run loop it is watched on; 0 when it is not refused
  };
  const char* const session6 = "/user.slice/user-1000.slice/session-6.scope";
  const Start starts[] = {
      {"active", session6, kActiveOnSeat0, nullptr, State::Active, true},
      {"away", session6, kOnlineOnSeat0, nullptr, State::Away, true},
      {"closing", session6, kClosingOnSeat0, nullptr, State::Ended, true},
      {"seatless, its user in front of a seat", session6, kSeatless, kUserInFront, State::Active,
       true},
      {"seatless, its user's seat session away", session6, kSeatless, kUserActiveThroughSsh,
       State::Away, true},
      {"seatless, its user logged out of every seat", session6, kSeatless, nullptr, State::Away,
       true},
      {"no session file", session6, nullptr, nullptr, State::None, false},
      {"no session", "/system.slice/cron.service", kOnlineOnSeat0, nullptr, State::None, false},
      {"user in front", kAppOfUser1000, nullptr, kUserInFront, State::Active, true},
      {"user's seat session away, an ssh session open", kAppOfUser1000, nullptr,
       kUserActiveThroughSsh, State::Away, true},
      {"user away", kAppOfUser1000, nullptr, "NAME=me\nSTATE=online\n", State::Away, true},
      {"user lingering", kAppOfUser1000, nullptr, "NAME=me\nSTATE=lingering\n", State::Away, true},
      {"user logged out", kAppOfUser1000, nullptr, nullptr, State::Away, true},
      // A watch refused is a monitor that could not be made.
      {"active, out of epoll watches", session6, kActiveOnSeat0, nullptr, State::Ended, false,
       ENOSPC},
      {"user in front, out of memory", kAppOfUser1000, nullptr, kUserInFront, State::Ended, false,
       ENOMEM},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    inCgroup(start.cgroup);
    if (start.sessionFile != nullptr) session("6", start.sessionFile);
    if (start.userFile != nullptr) user("1000", start.userFile);
    LoginSession followed;
    linux_platform::RunLoop loop;
    watchesRefusedWith = start.watchRefusedWith;
    EXPECT_EQ(followed.watchOn(loop), start.watchRefusedWith == 0);
    watchesRefusedWith = 0;
    EXPECT_EQ(followed.state(), start.state);
    EXPECT_EQ(followed.fd() >= 0, start.watches);
    EXPECT_EQ(followed.timerFd() >= 0, start.watches);
    unlink("/run/systemd/sessions/6");
    unlink("/run/systemd/users/1000");
  }
}

// Where logind does not run (no /run/systemd/seats, whatever else is there), sd-login is not
// even loaded.
TEST_F(LoginSessionTest, WithoutLogindFollowsNothing) {
  inCgroup(kSession2);
  session("2", kActiveOnSeat0);
  ASSERT_EQ(rmdir("/run/systemd/seats"), 0);
  LoginSession followed;
  EXPECT_EQ(followed.state(), State::None);
  EXPECT_LT(followed.fd(), 0);
}

// Makes the namespace: a cgroup of this process's own (`group`, below the unified hierarchy
// mounted at `hierarchy`) as the root of a cgroup namespace, a cgroup2 mount of it on
// /sys/fs/cgroup, which sd-login takes for a unified hierarchy, and a tmpfs on /run/systemd.
std::string enterNamespace(const std::string& group) {
  if (geteuid() != 0) return "only root can move into cgroups and mount";
  std::ofstream(group + "/cgroup.procs") << getpid() << std::endl;
  if (unshare(CLONE_NEWNS | CLONE_NEWCGROUP) != 0) return "unshare failed";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
    return "cannot mount cgroup2";
  }
  mkdir("/run", 0755);
  mkdir("/run/systemd", 0755);
  if (mount("none", "/run/systemd", "tmpfs", 0, nullptr) != 0) return "cannot mount a tmpfs";
  return "";
}

// Where the unified hierarchy is mounted (alone, or beside v1 ones), and this process's group.
std::string ownUnifiedGroup() {
  std::string mountPoint;
  for (const char* candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (access((std::string(candidate) + "/cgroup.procs").c_str(), F_OK) == 0 &&
        access((std::string(candidate) + "/cgroup.controllers").c_str(), F_OK) == 0) {
      mountPoint = candidate;
      break;
    }
  }
  if (mountPoint.empty()) return "";
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (line.rfind("0::", 0) == 0) return mountPoint + (line == "0::/" ? "" : line.substr(3));
  }
  return "";
}

}  // namespace

// The tests run in a child; this process waits and then removes the cgroups the child made.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string parent = ownUnifiedGroup();
  std::string group = parent + "/fn-key-monitor-login-test-" + std::to_string(getpid());
  if (parent.empty() || geteuid() != 0 || mkdir(group.c_str(), 0755) != 0) {
    unavailable = parent.empty() ? "no unified cgroup hierarchy" : "cannot make a cgroup";
    return RUN_ALL_TESTS();
  }
  pid_t child = fork();
  if (child == 0) {
    unavailable = enterNamespace(group);
    int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 1;
  waitpid(child, &status, 0);
  // Depth first: a cgroup goes only once empty of groups.
  std::system(("find " + group + " -depth -type d -exec rmdir {} + 2>/dev/null").c_str());
  rmdir(group.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
