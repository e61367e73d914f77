// The login session of logind (or elogind) that this process belongs to, through sd-login:
// followed on its seat while the process is in one; else, for an app that the user's service
// manager started (as desktops start theirs) and for a session without a seat (ssh, a remote
// desktop), whether the user is in front on a seat. Changes are followed through sd-login's
// monitor, so that nothing wakes while nothing changes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "RunLoop.h"
#include "SdLogin.h"

namespace linux_platform {

class LoginSession {
 public:
  enum class State {
    // Nothing to follow: no logind, no session or user of logind's, or one whose state cannot
    // be read at the start.
    None,
    // In front: the active session of its seat, or, following the user, a session of the
    // user's is the active one of a seat.
    Active,
    // Another session is in front of its seat, or none of the user's is of any seat.
    Away,
    // Logged out or gone, or it cannot be followed (no monitor or watch to be had).
    Ended,
  };

  // Told after each change of state() or seats().
  class Listener {
   public:
    virtual void sessionChanged() = 0;

   protected:
    ~Listener() = default;
  };

  // This process's session or user, as logind places it.
  LoginSession();
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // This process's, found at first use and watched on the main run loop from then on.
  static LoginSession& ofThisProcess();

  State state() const { return state_; }
  // The seats whose keyboards are this session's while it is in front: empty when every
  // keyboard is (logind lists one seat, or nothing is followed).
  const std::vector<std::string>& seats() const { return seats_; }
  // Has one of events() (epoll's bits) when logind's sessions or users may have changed; -1
  // while nothing is followed.
  int fd() const { return fd_; }
  uint32_t events() const { return events_; }
  // Readable when a read that failed is due again, or at sd-login's own deadline; -1 while
  // nothing is followed.
  int timerFd() const { return timerFd_; }
  // Watches fd() and timerFd() on `loop`, reading the changes and telling `listener()` of
  // them. A watch that the loop refuses leaves nothing to follow: false, and Ended.
  bool watchOn(RunLoop& loop);
  void setListener(Listener* listener) { listener_ = listener; }
  // Takes the notice queued on fd() (or the timer's) and reads the state again; calls `told()`
  // after each change of state() or seats(). A read that fails keeps the state, and is tried
  // again a second later until one succeeds: only logind's word ends a session. One that ends
  // while active goes through Away first, so that whoever follows it is told that it left its
  // seat before that it is gone.
  template <class Told>
  void readChanges(Told&& told);

 private:
  struct Reading {
    State state;
    std::vector<std::string> seats;
  };
  class NoticeReader final : public FdHandler {
   public:
    explicit NoticeReader(LoginSession& session) : session_(session) {}
    void fdReady() override;

   private:
    LoginSession& session_;
  };

  // Finds what to follow and makes the monitor; none where there is nothing to follow.
  void follow();
  // What logind gives now, or nothing when it cannot be read.
  std::optional<Reading> read() const;
  std::optional<Reading> readUser() const;
  std::optional<Reading> readSession() const;
  // Takes the notices and reads: nothing when the read failed or the session has ended.
  std::optional<Reading> takeNoticesAndRead();
  // The timer set for a retry after a failed read, else for sd-login's deadline, if any.
  void armTimer(bool readFailed);
  void stopFollowing();

  const SdLogin* login_ = nullptr;
  // The session followed, or "" when it is the user's state.
  std::string session_;
  std::string seat_;
  uid_t user_ = 0;
  void* monitor_ = nullptr;
  int fd_ = -1;
  uint32_t events_ = 0;
  int timerFd_ = -1;
  bool timerArmed_ = false;
  State state_ = State::None;
  std::vector<std::string> seats_;
  NoticeReader reader_{*this};
  Listener* listener_ = nullptr;
};

template <class Told>
void LoginSession::readChanges(Told&& told) {
  std::optional<Reading> now = takeNoticesAndRead();
  if (!now || (now->state == state_ && now->seats == seats_)) return;
  if (now->state == State::Ended && state_ == State::Active) {
    state_ = State::Away;
    seats_.clear();
    told();
  }
  state_ = now->state;
  seats_ = std::move(now->seats);
  told();
}

}  // namespace linux_platform
