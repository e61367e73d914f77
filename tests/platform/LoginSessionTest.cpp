// The login session as logind's state files tell it: where a process's cgroup puts it, what a
// session file says, and the changes followed through inotify, over files laid out as logind
// writes them (a new file renamed over the old).
#include "LoginSession.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using linux_platform::CgroupPlace;
using linux_platform::LoginSession;
using State = LoginSession::State;

struct CgroupCase {
  const char* name;
  const char* text;
  const char* session;
  const char* managerUser;
};

class CgroupPlaceTest : public testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupPlaceTest, NamesTheSessionOrTheUserManager) {
  CgroupPlace place = linux_platform::placeFromCgroup(GetParam().text);
  EXPECT_EQ(place.session, GetParam().session);
  EXPECT_EQ(place.managerUser, GetParam().managerUser);
}

INSTANTIATE_TEST_SUITE_P(
    , CgroupPlaceTest,
    testing::Values(
        CgroupCase{"SystemdUnified", "0::/user.slice/user-1000.slice/session-3.scope\n", "3", ""},
        CgroupCase{"SystemdGreeter", "0::/user.slice/user-111.slice/session-c1.scope\n", "c1", ""},
        CgroupCase{"SystemdHybrid",
                   "12:memory:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/"
                   "session-7.scope\n0::/user.slice/user-1000.slice/session-7.scope\n",
                   "7", ""},
        CgroupCase{"UserManagerApp",
                   "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                   "app-gnome-org.gnome.Terminal.slice/vte-spawn-1.scope\n",
                   "", "1000"},
        CgroupCase{"ElogindLegacy", "2:cpu:/\n1:name=elogind:/3\n0::/\n", "3", ""},
        CgroupCase{"ElogindUnified", "0::/3\n", "3", ""},
        CgroupCase{"SystemService", "0::/system.slice/ssh.service\n", "", ""},
        CgroupCase{"Root", "0::/\n", "", ""},
        CgroupCase{"ScopeOfAnotherKind", "0::/user.slice/user-1000.slice/session-.scope\n", "",
                   ""},
        CgroupCase{"Empty", "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(SessionFileTest, TellsSeatActiveAndClosing) {
  auto record = linux_platform::parseSessionFile(
      "# This is private data. Do not parse.\nUID=1000\nUSER=me\nACTIVE=1\nIS_DISPLAY=1\n"
      "STATE=active\nREMOTE=0\nTYPE=wayland\nCLASS=user\nSEAT=seat0\nVTNR=2\n");
  EXPECT_TRUE(record.hasSeat);
  EXPECT_TRUE(record.active);
  EXPECT_FALSE(record.closing);
  record = linux_platform::parseSessionFile("ACTIVE=0\nSTATE=closing\nSEAT=seat1\n");
  EXPECT_TRUE(record.hasSeat);
  EXPECT_FALSE(record.active);
  EXPECT_TRUE(record.closing);
  // A remote login has no seat, and keys that merely begin alike are other keys.
  record = linux_platform::parseSessionFile("ACTIVE=1\nSTATE=active\nREMOTE=1\nSEATS=x\n");
  EXPECT_FALSE(record.hasSeat);
  EXPECT_EQ(linux_platform::displaySession("NAME=me\nSTATE=active\nDISPLAY=4\n"), "4");
  EXPECT_EQ(linux_platform::displaySession("NAME=me\nSTATE=lingering\n"), "");
}

// A /run/systemd of our own and the cgroup file of a process.
class LoginFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/login-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(mkdir((root_ + "/sessions").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/users").c_str(), 0755), 0);
  }
  void TearDown() override {
    ASSERT_EQ(std::system(("rm -rf " + root_).c_str()), 0);
  }

  void inCgroup(const std::string& path) { write(root_ + "/cgroup", "0::" + path + "\n"); }
  // As logind saves it: a new file renamed over the old one.
  void session(const std::string& id, const std::string& text) {
    write(root_ + "/sessions/.#" + id + "new", text);
    ASSERT_EQ(rename((root_ + "/sessions/.#" + id + "new").c_str(),
                     (root_ + "/sessions/" + id).c_str()),
              0);
  }
  void sessionGone(const std::string& id) {
    ASSERT_EQ(unlink((root_ + "/sessions/" + id).c_str()), 0);
  }
  // logind writes no files where it does not run.
  void noLogind() { ASSERT_EQ(rmdir((root_ + "/sessions").c_str()), 0); }
  void user(const std::string& uid, const std::string& text) {
    write(root_ + "/users/" + uid, text);
  }
  LoginSession follow() { return LoginSession(root_ + "/cgroup", root_); }

  // The states told while reading what is queued now.
  static std::vector<State> toldAfterChanges(LoginSession& followed) {
    std::vector<State> told;
    pollfd ready{followed.fd(), POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1) return told;
    followed.readChanges([&] { told.push_back(followed.state()); });
    return told;
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::string root_;
};

const char kActiveOnSeat0[] = "ACTIVE=1\nSTATE=active\nSEAT=seat0\n";
const char kOnlineOnSeat0[] = "ACTIVE=0\nSTATE=online\nSEAT=seat0\n";

TEST_F(LoginFilesTest, FollowsTheSessionAwayAndBack) {
  inCgroup("/user.slice/user-1000.slice/session-2.scope");
  session("2", kActiveOnSeat0);
  LoginSession followed = follow();
  EXPECT_EQ(followed.state(), State::Active);
  session("2", kOnlineOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Away});
  session("2", kActiveOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{State::Active});
  // Saved again with nothing changed: nothing told.
  session("2", kActiveOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
}

TEST_F(LoginFilesTest, OtherSessionsChangeNothing) {
  inCgroup("/user.slice/user-1000.slice/session-2.scope");
  session("2", "ACTIVE=1\nSTATE=active\nSEAT=seat1\n");
  session("3", kActiveOnSeat0);
  LoginSession followed = follow();
  session("3", kOnlineOnSeat0);
  session("4", kActiveOnSeat0);
  EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
  EXPECT_EQ(followed.state(), State::Active);
}

// A session that ends while in front tells first that it left its seat.
TEST_F(LoginFilesTest, EndsThroughAway) {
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
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    inCgroup("/user.slice/user-1000.slice/session-5.scope");
    session("5", ending.active ? kActiveOnSeat0 : kOnlineOnSeat0);
    LoginSession followed = follow();
    if (ending.fileRemoved) {
      sessionGone("5");
    } else {
      session("5", "ACTIVE=0\nSTATE=closing\nSEAT=seat0\n");
    }
    EXPECT_EQ(toldAfterChanges(followed), ending.told);
    // Nothing comes back from the end.
    session("5", kActiveOnSeat0);
    EXPECT_EQ(toldAfterChanges(followed), std::vector<State>{});
  }
}

TEST_F(LoginFilesTest, StartsWithWhatTheFilesSay) {
  struct Start {
    const char* name;
    const char* cgroup;
    const char* sessionFile;  // of session 6; none when null
    State state;
    bool watches;
  };
  const Start starts[] = {
      {"active", "/user.slice/user-1000.slice/session-6.scope", kActiveOnSeat0, State::Active,
       true},
      {"away", "/user.slice/user-1000.slice/session-6.scope", kOnlineOnSeat0, State::Away, true},
      {"closing", "/user.slice/user-1000.slice/session-6.scope",
       "ACTIVE=0\nSTATE=closing\nSEAT=seat0\n", State::Ended, true},
      {"seatless", "/user.slice/user-1000.slice/session-6.scope", "ACTIVE=1\nSTATE=active\n",
       State::None, false},
      {"no session file", "/user.slice/user-1000.slice/session-6.scope", nullptr, State::None,
       false},
      {"no session", "/system.slice/cron.service", kOnlineOnSeat0, State::None, false},
      {"user manager's graphical session",
       "/user.slice/user-1000.slice/user@1000.service/app.slice/app.scope", kOnlineOnSeat0,
       State::Away, true},
  };
  user("1000", "NAME=me\nDISPLAY=6\n");
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    inCgroup(start.cgroup);
    if (start.sessionFile != nullptr) session("6", start.sessionFile);
    LoginSession followed = follow();
    EXPECT_EQ(followed.state(), start.state);
    EXPECT_EQ(followed.fd() >= 0, start.watches);
    if (start.sessionFile != nullptr) sessionGone("6");
  }
}

TEST_F(LoginFilesTest, AUserManagerWithoutAGraphicalSessionFollowsNothing) {
  inCgroup("/user.slice/user-1000.slice/user@1000.service/app.slice/app.scope");
  user("1000", "NAME=me\nSTATE=lingering\n");
  session("6", kActiveOnSeat0);
  LoginSession followed = follow();
  EXPECT_EQ(followed.state(), State::None);
  EXPECT_LT(followed.fd(), 0);
}

TEST_F(LoginFilesTest, WithoutLogindFollowsNothing) {
  inCgroup("/user.slice/user-1000.slice/session-2.scope");
  noLogind();
  LoginSession followed = follow();
  EXPECT_EQ(followed.state(), State::None);
  EXPECT_LT(followed.fd(), 0);
}

}  // namespace
