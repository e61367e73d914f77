// The taps for key events: which requests are one, and that one is granted only where every
// keyboard can be read.
#include <gtest/gtest.h>

#include "KeyEventTap.h"
#include "TapRequest.h"
#include "TemporaryInputFolder.h"

namespace linux_platform {
namespace {

// The tap that asks for key events tells what trust tells: granted only where every keyboard
// can be read.
TEST_F(InputFolder, AKeyEventTapIsGrantedOnlyWhereEveryKeyboardCanBeRead) {
  addNode("event0", 0644);
  const auto granted = [&] {
    CFMachPortRef tap = createKeyEventTap(folder);
    if (tap == nullptr) return false;
    CFMachPortInvalidate(tap);
    CFRelease(tap);
    return true;
  };
  EXPECT_TRUE(asUnprivilegedUser(granted));
  addNode("event7", 0600);
  EXPECT_FALSE(asUnprivilegedUser(granted));
}

struct KeyEventTapRequest {
  CGEventTapPlacement placement;
  CGEventTapOptions options;
  CGEventMask mask;
  bool isOne;
};

TEST(KeyEventTapRequests, AreActiveSessionTapsForKeyEventsAlone) {
  constexpr CGEventMask kFlagsChanged = CGEventMaskBit(kCGEventFlagsChanged);
  constexpr CGEventMask kKeyDown = CGEventMaskBit(kCGEventKeyDown);
  constexpr CGEventMask kKeyUp = CGEventMaskBit(kCGEventKeyUp);
  const KeyEventTapRequest rows[] = {
      {kCGTailAppendEventTap, kCGEventTapOptionDefault, kKeyDown, true},
      {kCGHeadInsertEventTap, kCGEventTapOptionDefault, kKeyDown | kKeyUp, true},
      {kCGTailAppendEventTap, kCGEventTapOptionListenOnly, kKeyDown, false},
      {kCGTailAppendEventTap, kCGEventTapOptionDefault, kKeyDown | kFlagsChanged, false},
      {kCGTailAppendEventTap, kCGEventTapOptionDefault, 0, false},
  };
  for (const KeyEventTapRequest& row : rows) {
    EXPECT_EQ(
        isKeyEventTapRequest(kCGSessionEventTap, row.placement, row.options, row.mask, passOn),
        row.isOne)
        << "placement " << row.placement << ", options " << row.options << ", mask 0x" << std::hex
        << row.mask;
  }
  EXPECT_FALSE(isKeyEventTapRequest(kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                                    kKeyDown, passOn));
  EXPECT_FALSE(isKeyEventTapRequest(kCGSessionEventTap, kCGTailAppendEventTap,
                                    kCGEventTapOptionDefault, kKeyDown, nullptr));
}

}  // namespace
}  // namespace linux_platform
