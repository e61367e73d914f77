// Hands flags-changed events to a tap's callback, the way an active tap does: the caller waits
// for the callback, and a callback that takes longer than the timeout disables delivery and is
// then told so once. Allocates nothing per event: one event object is filled and reused.
#pragma once

#include <chrono>

#include "linux_platform/CoreGraphics.h"

namespace linux_platform {

class EventDelivery {
 public:
  EventDelivery(CGEventTapCallBack callback, void* userInfo, std::chrono::nanoseconds timeout);
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }

  // Calls the callback with one flags-changed event carrying `flags` and the virtual key code
  // of the key that changed, when enabled. True when
  // the callback ran longer than the timeout: delivery is then disabled, and the caller tells
  // the callback with deliverTimeoutNotice if it is still there to be told.
  bool deliverFlagsChanged(CGEventFlags flags, int64_t keyCode);
  // Calls the callback once with kCGEventTapDisabledByTimeout.
  void deliverTimeoutNotice();

 private:
  CGEventTapCallBack callback_;
  void* userInfo_;
  std::chrono::nanoseconds timeout_;
  CGEventRef event_;
  bool enabled_ = false;
};

}  // namespace linux_platform
