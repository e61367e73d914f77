// One-shot run-loop timers, each on a timerfd of its own that the run loop waits on with the
// rest: no polling, and no wakeup but the timer's own. As on macOS, a fire date becomes a
// deadline on the monotonic clock when it is set, so that setting the wall clock neither
// delays a timer nor fires it early.
#pragma once

#include "RunLoop.h"

namespace linux_platform {

// Seconds since the first instant of 2001 (UTC), by the wall clock: the timers' dates.
CFAbsoluteTime wallClockNow();

// A timer with one reference that calls `callout` at `fireDate` with the info of `context`
// (none when null), retained through the context's own function while the timer lives; null
// when the system gives no timerfd (out of descriptors).
CFRunLoopTimerRef createRunLoopTimer(CFAbsoluteTime fireDate, CFRunLoopTimerCallBack callout,
                                     const CFRunLoopTimerContext* context);
// `loop` carries the timer until it is invalidated; nothing for an invalidated one.
void addTimer(CFRunLoopTimerRef timer, CFRunLoopRef loop);
// Also what keeps a one-shot timer alive when its callout calls it.
void setNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
void invalidateTimer(CFRunLoopTimerRef timer);

}  // namespace linux_platform
