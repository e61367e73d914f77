#include "LoginSession.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace linux_platform {

namespace {

// A string that sd-login returns, freed with the library's allocator, which is the C one.
class Returned {
 public:
  Returned() = default;
  ~Returned() { std::free(text_); }
  Returned(const Returned&) = delete;
  Returned& operator=(const Returned&) = delete;
  char** out() { return &text_; }
  const char* text() const { return text_; }

 private:
  char* text_ = nullptr;
};

}  // namespace

LoginSession::LoginSession() : login_(SdLogin::whereLogindRuns()) {
  if (login_ == nullptr) return;
  follow();
  if (monitor_ == nullptr) {
    login_ = nullptr;
    SdLogin::unload();
  }
}

void LoginSession::follow() {
  Returned session;
  if (login_->pidGetSession(0, session.out()) >= 0) {
    // A session without a seat, or one whose seat cannot be read now: nothing to follow.
    Returned seat;
    if (login_->sessionGetSeat(session.text(), seat.out()) < 0) return;
    session_ = session.text();
  } else if (login_->pidGetOwnerUid(0, &user_) < 0) {
    // Neither in a session nor a user's: a system service.
    return;
  }
  // Read once before any monitor, so that a process with nothing to follow makes none.
  std::optional<State> first = read();
  if (!first) return;
  // Only the kind of file that tells the state is watched: sessions', or users'.
  void* monitor = nullptr;
  if (login_->monitorNew(session_.empty() ? "uid" : "session", &monitor) < 0) {
    state_ = State::Ended;
    return;
  }
  monitor_ = monitor;
  fd_ = login_->monitorGetFd(monitor_);
  // Read again now that changes are watched, so that none falls between.
  state_ = read().value_or(*first);
}

LoginSession::~LoginSession() {
  if (monitor_ != nullptr) login_->monitorUnref(monitor_);
}

LoginSession& LoginSession::ofThisProcess() {
  // Never destroyed: its descriptor may be on the main run loop at exit.
  static LoginSession* session = new LoginSession;
  return *session;
}

std::optional<LoginSession::State> LoginSession::read() const {
  if (session_.empty()) {
    Returned state;
    if (login_->uidGetState(user_, state.out()) < 0) return std::nullopt;
    return std::strcmp(state.text(), "active") == 0 ? State::Active : State::Away;
  }
  // -ENXIO is logind's word that the session is gone; any other failure tells nothing.
  Returned state;
  int result = login_->sessionGetState(session_.c_str(), state.out());
  if (result == -ENXIO) return State::Ended;
  if (result < 0) return std::nullopt;
  if (std::strcmp(state.text(), "closing") == 0) return State::Ended;
  result = login_->sessionIsActive(session_.c_str());
  if (result == -ENXIO) return State::Ended;
  if (result < 0) return std::nullopt;
  return result > 0 ? State::Active : State::Away;
}

}  // namespace linux_platform
