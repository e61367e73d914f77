// Which tap requests make the event tap over the input folder, and which folders give one.
#include <gtest/gtest.h>

#include <chrono>

#include "EventTap.h"
#include "TapRequest.h"
#include "TemporaryInputFolder.h"

namespace linux_platform {
namespace {

// Creation answers null at once for a path it cannot use, rather than giving a tap that waits for
// the folder to appear.
TEST_F(InputFolder, TapOverAMissingFolderOrAFileIsRefused) {
  EXPECT_EQ(EventTap::create(folder + "/missing", passOn, nullptr, std::chrono::seconds(1)),
            nullptr);
  // This second path does exist, but as a plain file, so existence alone is not enough.
  addNode("event0", 0644);
  EXPECT_EQ(EventTap::create(folder + "/event0", passOn, nullptr, std::chrono::seconds(1)),
            nullptr);
}

struct TapRequest {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  CGEventTapLocation location;
  CGEventTapPlacement placement;
  CGEventTapOptions options;
  CGEventMask mask;
  CGEventTapCallBack callback;
  bool supported;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TapRequest; without it a failure would print the row's raw bytes.
void PrintTo(const TapRequest& request, std::ostream* out) { *out << request.name; }

class TapRequests : public testing::TestWithParam<TapRequest> {};

TEST_P(TapRequests, OnlyTheMonitorsKindOfTapIsMade) {
  const TapRequest& row = GetParam();
  EXPECT_EQ(isSupportedTapRequest(row.location, row.placement, row.options, row.mask, row.callback),
            row.supported);
  // Null alone would not tell why a tap was refused, which is why the predicate is checked first.
  // The supported row stops at the predicate and creates nothing.
  if (!row.supported) {
    EXPECT_EQ(
        CGEventTapCreate(row.location, row.placement, row.options, row.mask, row.callback, nullptr),
        nullptr);
  }
}

constexpr CGEventMask kFlagsChanged = CGEventMaskBit(kCGEventFlagsChanged);

// The first row is the one supported request, and each later row changes a single argument of it,
// so a failing row points to the argument that was misjudged. Keep to that when adding rows. The
// mask has to match exactly: KeyEventsToo still includes the flags-changed bit and is refused for
// the extra one, while NoEvents is refused for having none.
INSTANTIATE_TEST_SUITE_P(
    Rows, TapRequests,
    testing::Values(TapRequest{"SessionHeadActiveFlagsChanged", kCGSessionEventTap,
                               kCGHeadInsertEventTap, kCGEventTapOptionDefault, kFlagsChanged,
                               passOn, true},
                    TapRequest{"HidLocation", kCGHIDEventTap, kCGHeadInsertEventTap,
                               kCGEventTapOptionDefault, kFlagsChanged, passOn, false},
                    TapRequest{"AnnotatedLocation", kCGAnnotatedSessionEventTap,
                               kCGHeadInsertEventTap, kCGEventTapOptionDefault, kFlagsChanged,
                               passOn, false},
                    TapRequest{"TailPlacement", kCGSessionEventTap, kCGTailAppendEventTap,
                               kCGEventTapOptionDefault, kFlagsChanged, passOn, false},
                    TapRequest{"ListenOnly", kCGSessionEventTap, kCGHeadInsertEventTap,
                               kCGEventTapOptionListenOnly, kFlagsChanged, passOn, false},
                    TapRequest{"KeyEventsToo", kCGSessionEventTap, kCGHeadInsertEventTap,
                               kCGEventTapOptionDefault,
                               kFlagsChanged | CGEventMaskBit(kCGEventKeyDown), passOn, false},
                    TapRequest{"NoEvents", kCGSessionEventTap, kCGHeadInsertEventTap,
                               kCGEventTapOptionDefault, 0, passOn, false},
                    TapRequest{"NoCallback", kCGSessionEventTap, kCGHeadInsertEventTap,
                               kCGEventTapOptionDefault, kFlagsChanged, nullptr, false}),
    [](const testing::TestParamInfo<TapRequest>& info) { return info.param.name; });

}  // namespace
}  // namespace linux_platform
