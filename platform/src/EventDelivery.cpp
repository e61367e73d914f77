#include "EventDelivery.h"

#include "Event.h"

namespace linux_platform {

EventDelivery::EventDelivery(CGEventTapCallBack callback, void* userInfo,
                             std::chrono::nanoseconds timeout)
    : callback_(callback), userInfo_(userInfo), timeout_(timeout), event_(createEvent()) {}

EventDelivery::~EventDelivery() { releaseObject(event_); }

void EventDelivery::deliverFlagsChanged(CGEventFlags flags) {
  if (!enabled_) return;
  event_->type = kCGEventFlagsChanged;
  event_->flags = flags;
  auto start = std::chrono::steady_clock::now();
  // The callback's result would replace the event for later taps; nothing on this system
  // consumes it, so the event always passes on as it was.
  callback_(nullptr, kCGEventFlagsChanged, event_, userInfo_);
  if (std::chrono::steady_clock::now() - start <= timeout_) return;
  enabled_ = false;
  event_->type = kCGEventTapDisabledByTimeout;
  event_->flags = 0;
  callback_(nullptr, kCGEventTapDisabledByTimeout, event_, userInfo_);
}

}  // namespace linux_platform
