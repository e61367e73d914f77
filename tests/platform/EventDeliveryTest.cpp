/*
 * Drives an EventDelivery by direct calls and checks when its callback runs and what it is given.
 * Each case passes a Recorder as the callback's user info; record() logs every call there and then
 * acts as the Recorder says, sleeping or enabling the tap again. The test plays the caller's part:
 * when deliverFlagsChanged returns true, the callback overran its time, and the caller follows
 * with deliverTimeoutNotice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "EventDelivery.h"

namespace linux_platform {
namespace {

using std::chrono::milliseconds;

struct Delivered {
  CGEventType type;
  CGEventFlags flags;
  int64_t keyCode;
  // Kept only to compare addresses between calls, never read through later.
  CGEventRef event;
};

// What the callback saw; and how it behaves, like a monitor that falls behind.
struct Recorder {
  std::vector<Delivered> calls;
  milliseconds delay{0};
  // Set after the delivery is built, because the delivery's constructor needs this Recorder's
  // address first. Null leaves the tap disabled after a notice.
  EventDelivery* reEnableOnNotice = nullptr;
};

CGEventRef record(CGEventTapProxy, CGEventType type, CGEventRef event, void* userInfo) {
  auto& recorder = *static_cast<Recorder*>(userInfo);
  // Flags are read only from a flags change; for a notice the logged 0 is a filler.
  recorder.calls.push_back({type, type == kCGEventFlagsChanged ? CGEventGetFlags(event) : 0,
                            CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode), event});
  if (type == kCGEventFlagsChanged) std::this_thread::sleep_for(recorder.delay);
  if (type == kCGEventTapDisabledByTimeout && recorder.reEnableOnNotice != nullptr) {
    recorder.reEnableOnNotice->setEnabled(true);
  }
  return event;
}

// Wide enough that a fast callback never exceeds it on a loaded machine.
constexpr milliseconds kTimeout{100};

TEST(EventDelivery, DeliversOnlyWhileEnabledReusingOneEvent) {
  Recorder recorder;
  EventDelivery delivery(record, &recorder, kTimeout);
  delivery.deliverFlagsChanged(0x800000, 63);
  EXPECT_TRUE(recorder.calls.empty()) << "a new tap is disabled";
  delivery.setEnabled(true);
  delivery.deliverFlagsChanged(0x800000, 63);
  delivery.deliverFlagsChanged(0x20000, 56);
  delivery.setEnabled(false);
  delivery.deliverFlagsChanged(0, 56);
  // Four changes were offered; the first and last met a disabled tap and were dropped, not queued.
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0].flags, 0x800000u);
  EXPECT_EQ(recorder.calls[0].keyCode, 63);
  EXPECT_EQ(recorder.calls[1].flags, 0x20000u);
  EXPECT_EQ(recorder.calls[1].keyCode, 56);
  EXPECT_EQ(recorder.calls[0].event, recorder.calls[1].event);
}

TEST(EventDelivery, ASlowCallbackDisablesTheTapAndIsToldOnce) {
  Recorder recorder;
  // 300 ms against a limit of 100 ms.
  recorder.delay = kTimeout * 3;
  EventDelivery delivery(record, &recorder, kTimeout);
  delivery.setEnabled(true);
  EXPECT_TRUE(delivery.deliverFlagsChanged(0x800000, 63)) << "the callback ran too long";
  delivery.deliverTimeoutNotice();
  recorder.delay = milliseconds(0);
  // The callback is fast again, but the tap stays disabled: no call is made, so the count below
  // remains 2.
  EXPECT_FALSE(delivery.deliverFlagsChanged(0, 63));
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0].type, kCGEventFlagsChanged);
  EXPECT_EQ(recorder.calls[1].type, kCGEventTapDisabledByTimeout);
  EXPECT_EQ(recorder.calls[1].keyCode, 0) << "a notice is no key's event";
  EXPECT_FALSE(delivery.enabled());
}

TEST(EventDelivery, ReEnabledFromTheNoticeDeliversAgain) {
  Recorder recorder;
  recorder.delay = kTimeout * 3;
  EventDelivery delivery(record, &recorder, kTimeout);
  recorder.reEnableOnNotice = &delivery;
  delivery.setEnabled(true);
  // The callback enables the tap from inside the notice, so the next change becomes the third
  // call.
  if (delivery.deliverFlagsChanged(0x800000, 63)) delivery.deliverTimeoutNotice();
  recorder.delay = milliseconds(0);
  delivery.deliverFlagsChanged(0, 63);
  ASSERT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls[1].type, kCGEventTapDisabledByTimeout);
  EXPECT_EQ(recorder.calls[2].type, kCGEventFlagsChanged);
  EXPECT_EQ(recorder.calls[2].flags, 0u);
}

}  // namespace
}  // namespace linux_platform
