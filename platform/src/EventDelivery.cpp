#include "EventDelivery.h"

#include <time.h>

#include "Event.h"

namespace linux_platform {

namespace {

// The coarse clock is read from memory the kernel shares with every process (a few ns, never
// a system call, whatever the machine's clock hardware); its tick is far finer than the timeout.
std::chrono::nanoseconds coarseNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

EventDelivery::EventDelivery(CGEventTapCallBack callback, void* userInfo,
                             std::chrono::nanoseconds timeout)
    : callback_(callback), userInfo_(userInfo), timeout_(timeout), event_(createEvent()) {}

EventDelivery::~EventDelivery() { releaseObject(event_); }

bool EventDelivery::deliverFlagsChanged(CGEventFlags flags, int64_t keyCode) {
  if (!enabled_) return false;
  event_->type = kCGEventFlagsChanged;
  event_->flags = flags;
  event_->keyCode = keyCode;
  auto start = coarseNow();
  // The callback's result would replace the event for later taps; nothing on this system
  // consumes it, so the event always passes on as it was.
  callback_(nullptr, kCGEventFlagsChanged, event_, userInfo_);
  if (coarseNow() - start <= timeout_) return false;
  enabled_ = false;
  return true;
}

void EventDelivery::deliverTimeoutNotice() {
  event_->type = kCGEventTapDisabledByTimeout;
  event_->flags = 0;
  event_->keyCode = 0;
  callback_(nullptr, kCGEventTapDisabledByTimeout, event_, userInfo_);
}

}  // namespace linux_platform
