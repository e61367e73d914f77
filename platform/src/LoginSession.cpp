#include "LoginSession.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace linux_platform {

namespace {

// How long after a failed read it is tried again.
constexpr time_t kRetrySeconds = 1;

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

// A list of strings that sd-login returns, taken over as strings and freed as the library
// allocates it.
std::vector<std::string> takeList(char** list) {
  std::vector<std::string> taken;
  if (list == nullptr) return taken;
  for (char** item = list; *item != nullptr; ++item) {
    taken.emplace_back(*item);
    std::free(*item);
  }
  std::free(list);
  return taken;
}

}  // namespace

LoginSession::LoginSession() : login_(SdLogin::load()) {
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
    Returned seat;
    int result = login_->sessionGetSeat(session.text(), seat.out());
    if (result >= 0) {
      session_ = session.text();
      seat_ = seat.text();
    } else if (result != -ENODATA) {
      // A session whose seat cannot be read now: nothing to follow.
      return;
    }
  }
  // Outside any session (a system service, or an app of the user's service manager), or in one
  // without a seat, whose keys are those of the seats where its user is in front.
  if (session_.empty() && login_->pidGetOwnerUid(0, &user_) < 0) return;
  // Read once before any monitor, so that a process with nothing to follow makes none.
  std::optional<Reading> first = read();
  if (!first) return;
  // Only the kind of file that tells the state is watched: sessions', or users'.
  void* monitor = nullptr;
  if (login_->monitorNew(session_.empty() ? "uid" : "session", &monitor) < 0) {
    state_ = State::Ended;
    return;
  }
  int events = login_->monitorGetEvents(monitor);
  int fd = login_->monitorGetFd(monitor);
  int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (events < 0 || fd < 0 || timerFd < 0) {
    // As if the monitor could not be made: without them nothing would be followed.
    if (timerFd >= 0) close(timerFd);
    login_->monitorUnref(monitor);
    state_ = State::Ended;
    return;
  }
  monitor_ = monitor;
  fd_ = fd;
  // poll()'s bits, which are epoll's.
  events_ = static_cast<uint32_t>(events);
  timerFd_ = timerFd;
  // Read again now that changes are watched, so that none falls between.
  std::optional<Reading> now = read();
  armTimer(!now);
  Reading& reading = now ? *now : *first;
  state_ = reading.state;
  seats_ = std::move(reading.seats);
}

LoginSession::~LoginSession() { stopFollowing(); }

void LoginSession::stopFollowing() {
  if (monitor_ != nullptr) login_->monitorUnref(monitor_);
  if (timerFd_ >= 0) close(timerFd_);
  monitor_ = nullptr;
  fd_ = -1;
  timerFd_ = -1;
}

LoginSession& LoginSession::ofThisProcess() {
  // Never destroyed: its descriptors are on the main run loop until exit.
  static LoginSession* session = [] {
    auto* followed = new LoginSession;
    followed->watchOn(RunLoop::main());
    return followed;
  }();
  return *session;
}

bool LoginSession::watchOn(RunLoop& loop) {
  if (fd_ < 0) return true;
  if (loop.watch(fd_, reader_, events_)) {
    if (loop.watch(timerFd_, reader_)) return true;
    loop.unwatch(fd_);
  }
  // Handled as a monitor that could not be made: no change would ever be learned.
  stopFollowing();
  state_ = State::Ended;
  seats_.clear();
  return false;
}

void LoginSession::NoticeReader::fdReady() {
  session_.readChanges([this] {
    // The first of two changes told may have removed the listener.
    if (session_.listener_ != nullptr) session_.listener_->sessionChanged();
  });
}

std::optional<LoginSession::Reading> LoginSession::takeNoticesAndRead() {
  if (monitor_ == nullptr) return std::nullopt;
  login_->monitorFlush(monitor_);
  if (timerArmed_) {
    uint64_t expirations;
    if (::read(timerFd_, &expirations, sizeof expirations) == sizeof expirations) {
      timerArmed_ = false;
    }
  }
  if (state_ == State::Ended) return std::nullopt;
  std::optional<Reading> now = read();
  armTimer(!now);
  return now;
}

void LoginSession::armTimer(bool readFailed) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  itimerspec due{};
  if (readFailed) due.it_value = {now.tv_sec + kRetrySeconds, now.tv_nsec};
  // sd-login's deadline, in µs of the monotonic clock, where it has one.
  uint64_t deadline = UINT64_MAX;
  if (login_->monitorGetTimeout(monitor_, &deadline) >= 0 && deadline != UINT64_MAX) {
    timespec asked{static_cast<time_t>(deadline / 1000000),
                   static_cast<long>(deadline % 1000000) * 1000};
    // A deadline of 0 would disarm the timer; any past one fires it at once.
    if (asked.tv_sec == 0 && asked.tv_nsec == 0) asked.tv_nsec = 1;
    bool sooner = asked.tv_sec < due.it_value.tv_sec ||
                  (asked.tv_sec == due.it_value.tv_sec && asked.tv_nsec < due.it_value.tv_nsec);
    if (!readFailed || sooner) due.it_value = asked;
  }
  bool arming = due.it_value.tv_sec != 0 || due.it_value.tv_nsec != 0;
  if (!arming && !timerArmed_) return;
  timerArmed_ = timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &due, nullptr) == 0 && arming;
}

std::optional<LoginSession::Reading> LoginSession::read() const {
  std::optional<Reading> now = session_.empty() ? readUser() : readSession();
  if (!now || now->state != State::Active) return now;
  // The seat's keyboards matter only where logind lists more than one; a failure to list them
  // (no descriptor free, say) is a failed read, not one seat.
  int seats = login_->getSeats(nullptr);
  if (seats < 0) return std::nullopt;
  if (seats <= 1) now->seats.clear();
  return now;
}

std::optional<LoginSession::Reading> LoginSession::readUser() const {
  // The seats where one of the user's sessions is in front: logind's state of the user would
  // say "active" for a session without a seat (ssh) as well, which is always active.
  char** seats = nullptr;
  int count = login_->uidGetSeats(user_, 1, &seats);
  if (count < 0) return std::nullopt;
  return Reading{count > 0 ? State::Active : State::Away, takeList(seats)};
}

std::optional<LoginSession::Reading> LoginSession::readSession() const {
  // -ENXIO is logind's word that the session is gone; any other failure tells nothing.
  Returned state;
  int result = login_->sessionGetState(session_.c_str(), state.out());
  if (result == -ENXIO) return Reading{State::Ended, {}};
  if (result < 0) return std::nullopt;
  if (std::strcmp(state.text(), "closing") == 0) return Reading{State::Ended, {}};
  result = login_->sessionIsActive(session_.c_str());
  if (result == -ENXIO) return Reading{State::Ended, {}};
  if (result < 0) return std::nullopt;
  if (result == 0) return Reading{State::Away, {}};
  return Reading{State::Active, {seat_}};
}

}  // namespace linux_platform
