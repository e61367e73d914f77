// The login session of logind (or elogind) that this process belongs to, read from the state
// files that logind keeps under /run/systemd for sd-login, and followed as sd-login's monitor
// does: through inotify on the folder of session files, so that nothing wakes while nothing
// changes.
#pragma once

#include <string>

namespace linux_platform {

// Where a /proc/PID/cgroup text puts the process: the session it is in (systemd's
// session-ID.scope, or elogind's flat /ID), or else the user whose service manager
// (user@UID.service) runs it. Both empty when neither.
struct CgroupPlace {
  std::string session;
  std::string managerUser;
};
CgroupPlace placeFromCgroup(const std::string& text);

// What a session file says of its session.
struct SessionRecord {
  bool hasSeat = false;
  bool active = false;
  // Logged out (STATE=closing): it never comes back.
  bool closing = false;
};
SessionRecord parseSessionFile(const std::string& text);

// A user file's graphical session (DISPLAY=), or "".
std::string displaySession(const std::string& userFileText);

class LoginSession {
 public:
  enum class State {
    // No session to follow: none, one without a seat (remote, container, service), or none
    // whose state can be read.
    None,
    // The active session of its seat.
    Active,
    // Another session is in front of its seat.
    Away,
    // Logged out or gone, or it cannot be followed (no inotify to be had).
    Ended,
  };

  // The session found in the cgroup file `cgroupFile`, its state read from `runFolder`
  // (logind's /run/systemd). A process of a user's service manager, which desktops start
  // apps under, follows that user's graphical session.
  LoginSession(const std::string& cgroupFile, std::string runFolder);
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // This process's, found at first use.
  static LoginSession& ofThisProcess();

  State state() const { return state_; }
  // Readable when the session's file may have changed; -1 while nothing is followed.
  int fd() const { return inotifyFd_; }
  // Reads what is queued on fd() and the session's file again when it is among it; calls
  // `told()` after each change of state(). A session that ends while active goes through Away
  // first, so that whoever follows it is told that it left its seat before that it is gone.
  template <class Told>
  void readChanges(Told&& told);

 private:
  // The session's state from its file; None when there is nothing to follow.
  State readFile() const;
  // Drains fd(); true when the session's file was among the changes, or some may be lost.
  bool fileMayHaveChanged();

  std::string sessionId_;
  std::string sessionFile_;
  int inotifyFd_ = -1;
  State state_ = State::None;
};

template <class Told>
void LoginSession::readChanges(Told&& told) {
  if (!fileMayHaveChanged() || state_ == State::Ended) return;
  State now = readFile();
  if (now == State::None) now = State::Ended;  // its file is gone
  if (now == state_) return;
  if (now == State::Ended && state_ == State::Active) {
    state_ = State::Away;
    told();
  }
  state_ = now;
  told();
}

}  // namespace linux_platform
