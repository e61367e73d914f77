// The login session of logind (or elogind) that this process belongs to, through sd-login:
// followed on its seat while the process is in one, else, for an app that the user's service
// manager started (as desktops start theirs), whether any of the user's sessions is in front.
// Changes are followed through sd-login's monitor, so that nothing wakes while nothing changes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "SdLogin.h"

namespace linux_platform {

class LoginSession {
 public:
  enum class State {
    // Nothing to follow: no logind, no session or user of logind's, a session without a seat
    // (remote, container, service), or one whose state cannot be read at the start.
    None,
    // In front: the active session of its seat, or a session of the user's is.
    Active,
    // Another session is in front of its seat, or none of the user's is.
    Away,
    // Logged out or gone, or it cannot be followed (no monitor to be had).
    Ended,
  };

  // This process's session or user, as logind places it.
  LoginSession();
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // This process's, found at first use.
  static LoginSession& ofThisProcess();

  State state() const { return state_; }
  // Readable when logind's sessions or users may have changed; -1 while nothing is followed.
  int fd() const { return fd_; }
  // Takes the notice queued on fd() and reads the state again; calls `told()` after each change
  // of state(). A read that fails keeps the state until the next notice: only logind's word
  // ends a session. One that ends while active goes through Away first, so that whoever
  // follows it is told that it left its seat before that it is gone.
  template <class Told>
  void readChanges(Told&& told);

 private:
  // Finds what to follow and makes the monitor; none where there is nothing to follow.
  void follow();
  // The state logind gives now, or nothing when it cannot be read.
  std::optional<State> read() const;

  const SdLogin* login_ = nullptr;
  // The session followed, or "" when it is the user's state.
  std::string session_;
  uid_t user_ = 0;
  void* monitor_ = nullptr;
  int fd_ = -1;
  State state_ = State::None;
};

template <class Told>
void LoginSession::readChanges(Told&& told) {
  login_->monitorFlush(monitor_);
  if (state_ == State::Ended) return;
  std::optional<State> now = read();
  if (!now || *now == state_) return;
  if (*now == State::Ended && state_ == State::Active) {
    state_ = State::Away;
    told();
  }
  state_ = *now;
  told();
}

}  // namespace linux_platform
