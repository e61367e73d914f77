// The login session as the real sd-login (Debian's libsystemd0) tells it, over a logind of the
// test's own: the test process runs in a mount and cgroup namespace of its own, where
// /run/systemd is a tmpfs that the test lays out as logind does (a new file renamed over the
// old), and the cgroups it moves into are those logind gives a session's processes.
#include "LoginSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

  // The states told while reading the notice queued now; none when no notice comes.
  static std::vector<State> toldAfterChanges(LoginSession& followed) {
    std::vector<State> told;
    pollfd ready{followed.fd(), POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1) return told;
    followed.readChanges([&] { told.push_back(followed.state()); });
    return told;
  }
};

const char kActiveOnSeat0[] = "UID=1000\nUSER=me\nACTIVE=1\nSTATE=active\nSEAT=seat0\n";
const char kOnlineOnSeat0[] = "UID=1000\nUSER=me\nACTIVE=0\nSTATE=online\nSEAT=seat0\n";
const char kClosingOnSeat0[] = "UID=1000\nUSER=me\nACTIVE=0\nSTATE=closing\nSEAT=seat0\n";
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

// Outside any session, an app of the user's service manager (as desktops start theirs) hears
// while one of the user's sessions is in front: logind's state of the user follows switches
// between sessions of this user and others', whichever session a switch leaves.
TEST_F(LoginSessionTest, AnAppOutsideAnySessionFollowsTheUserAcrossASwitch) {
  inCgroup(kAppOfUser1000);
  session("2", kActiveOnSeat0);
  user("1000", "NAME=me\nSTATE=active\nSESSIONS=2\nDISPLAY=2\n");
  LoginSession followed;
  EXPECT_EQ(followed.state(), State::Active);
  // Switched to another user's greeter, then to a text session of this user's, then away.
  session("2", kOnlineOnSeat0);
  user("1000", "NAME=me\nSTATE=online\nSESSIONS=2\nDISPLAY=2\n");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Away});
  user("1000", "NAME=me\nSTATE=active\nSESSIONS=2 3\nDISPLAY=2\n");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Active});
  user("1000", "NAME=me\nSTATE=online\nSESSIONS=2 3\nDISPLAY=2\n");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Away});
  // Logged out of every session: nobody of this user's is in front, and the app's end is its
  // service manager's to decide.
  unlink("/run/systemd/users/1000");
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
  EXPECT_EQ(followed.state(), State::Away);
  user("1000", "NAME=me\nSTATE=active\nSESSIONS=4\nDISPLAY=4\n");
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
  };
  const char* const session6 = "/user.slice/user-1000.slice/session-6.scope";
  const Start starts[] = {
      {"active", session6, kActiveOnSeat0, nullptr, State::Active, true},
      {"away", session6, kOnlineOnSeat0, nullptr, State::Away, true},
      {"closing", session6, kClosingOnSeat0, nullptr, State::Ended, true},
      {"seatless", session6, "ACTIVE=1\nSTATE=active\nREMOTE=1\n", nullptr, State::None, false},
      {"no session file", session6, nullptr, nullptr, State::None, false},
      {"no session", "/system.slice/cron.service", kOnlineOnSeat0, nullptr, State::None, false},
      {"user in front", kAppOfUser1000, nullptr, "NAME=me\nSTATE=active\n", State::Active, true},
      {"user away", kAppOfUser1000, nullptr, "NAME=me\nSTATE=online\n", State::Away, true},
      {"user lingering", kAppOfUser1000, nullptr, "NAME=me\nSTATE=lingering\n", State::Away,
       true},
      {"user logged out", kAppOfUser1000, nullptr, nullptr, State::Away, true},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    inCgroup(start.cgroup);
    if (start.sessionFile != nullptr) session("6", start.sessionFile);
    if (start.userFile != nullptr) user("1000", start.userFile);
    LoginSession followed;
    EXPECT_EQ(followed.state(), start.state);
    EXPECT_EQ(followed.fd() >= 0, start.watches);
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
