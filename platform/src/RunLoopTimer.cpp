#include "RunLoopTimer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "CFObject.h"
#include "Misuse.h"

namespace linux_platform {
namespace {

// Seconds from the Unix epoch to the first instant of 2001.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

class RunLoopTimer;

}  // namespace
}  // namespace linux_platform

struct LinuxPlatformRunLoopTimer {
  linux_platform::CFObject object;
  linux_platform::RunLoopTimer* timer;
};

namespace linux_platform {
namespace {

class RunLoopTimer final : public SourceClient, public FdHandler {
 public:
  RunLoopTimer(int fd, CFAbsoluteTime fireDate, CFRunLoopTimerCallBack callout,
               const CFRunLoopTimerContext& context)
      : fd_(fd), deadline_(deadlineOf(fireDate)), callout_(callout), context_(context) {
    if (context_.retain != nullptr) {
      context_.info = const_cast<void*>(context_.retain(context_.info));
    }
  }
  ~RunLoopTimer() {
    close(fd_);
    if (context_.release != nullptr) context_.release(context_.info);
  }

  void setRef(CFRunLoopTimerRef ref) { ref_ = ref; }

  void addTo(RunLoop& loop) {
    if (!valid_) return;
    if (source_ != nullptr) {
      if (loop_ != &loop) abortOnMisuse("run-loop timer added to a second run loop");
      return;
    }
    // The source holds the timer while the loop carries it; the loop holds the source.
    CFRunLoopSourceRef source = createRunLoopSource(*this, ref_);
    source_ = source;
    loop.addSource(source);
    releaseObject(source);
  }

  void setFireDate(CFAbsoluteTime fireDate) {
    deadline_ = deadlineOf(fireDate);
    ++fireDatesSet_;
    if (loop_ != nullptr) arm();
  }

  void invalidate() {
    if (!valid_) return;
    valid_ = false;
    if (source_ != nullptr) removeFromItsRunLoop(source_);
  }

  void scheduled(RunLoop& loop) override {
    loop_ = &loop;
    arm();
    if (!loop.watch(fd_, *this)) abortOnSystemError("epoll_ctl", errno);
  }
  void unscheduled(RunLoop& loop) override {
    loop.unwatch(fd_);
    loop_ = nullptr;
  }
  void released() override { source_ = nullptr; }

  void fdReady() override {
    uint64_t expirations;
    // Nothing to read when a new fire date was set after it expired.
    if (read(fd_, &expirations, sizeof expirations) != sizeof expirations) return;
    // The callout may give up every other reference.
    retainObject(ref_);
    unsigned long before = fireDatesSet_;
    callout_(ref_, context_.info);
    if (fireDatesSet_ == before) invalidate();
    releaseObject(ref_);
  }

 private:
  // The monotonic time at which `fireDate` falls, as the wall clock reads now.
  static timespec deadlineOf(CFAbsoluteTime fireDate) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 +
                     (fireDate - wallClockNow());
    // A date long past fires at once, as any past one does; 0 itself would disarm the timer.
    if (seconds < 1) seconds = 1;
    timespec deadline;
    deadline.tv_sec = static_cast<time_t>(seconds);
    deadline.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    return deadline;
  }

  void arm() {
    itimerspec due{};
    due.it_value = deadline_;
    if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &due, nullptr) != 0) {
      abortOnSystemError("timerfd_settime", errno);
    }
  }

  const int fd_;
  timespec deadline_;
  CFRunLoopTimerCallBack callout_;
  CFRunLoopTimerContext context_;
  CFRunLoopTimerRef ref_ = nullptr;
  bool valid_ = true;
  CFRunLoopSourceRef source_ = nullptr;
  RunLoop* loop_ = nullptr;
  unsigned long fireDatesSet_ = 0;
};

RunLoopTimer& timerOf(CFRunLoopTimerRef timer) {
  if (timer == nullptr) abortOnMisuse("run-loop timer call with a NULL timer");
  return *timer->timer;
}

}  // namespace
}  // namespace linux_platform

namespace linux_platform {

CFAbsoluteTime wallClockNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) - kSecondsFrom1970To2001 +
         static_cast<double>(now.tv_nsec) / 1e9;
}

CFRunLoopTimerRef createRunLoopTimer(CFAbsoluteTime fireDate, CFRunLoopTimerCallBack callout,
                                     const CFRunLoopTimerContext* context) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return nullptr;
    abortOnSystemError("timerfd_create", errno);
  }
  CFRunLoopTimerContext noContext{};
  auto* timer = new LinuxPlatformRunLoopTimer{
      {1,
       [](CFObject* object) {
         auto* timer = reinterpret_cast<LinuxPlatformRunLoopTimer*>(object);
         delete timer->timer;
         delete timer;
       }},
      new RunLoopTimer(fd, fireDate, callout, context != nullptr ? *context : noContext)};
  timer->timer->setRef(timer);
  return timer;
}

void addTimer(CFRunLoopTimerRef timer, CFRunLoopRef loop) {
  timerOf(timer).addTo(RunLoop::fromRef(loop));
}

void setNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  timerOf(timer).setFireDate(fireDate);
}

void invalidateTimer(CFRunLoopTimerRef timer) { timerOf(timer).invalidate(); }

}  // namespace linux_platform
