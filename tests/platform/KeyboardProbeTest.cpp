// Keyboards told from the other event nodes by the key capabilities sysfs shows.
#include <gtest/gtest.h>

#include "KeyboardProbe.h"

namespace linux_platform {
namespace {

struct Bitmap {
  const char* name;
  const char* text;
  bool hasModifierKey;
};

void PrintTo(const Bitmap& row, std::ostream* out) { *out << row.name; }

class CapabilityBitmaps : public testing::TestWithParam<Bitmap> {};

TEST_P(CapabilityBitmaps, TellKeyboardsFromOtherNodes) {
  EXPECT_EQ(bitmapHasModifierKey(GetParam().text), GetParam().hasModifierKey);
}

// As sysfs shows them on a 64-bit kernel: the last word holds keys 0 to 63.
INSTANTIATE_TEST_SUITE_P(
    Rows, CapabilityBitmaps,
    testing::Values(
        Bitmap{"NoKeys", "0", false},
        Bitmap{"PcKeyboard", "402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe", true},
        Bitmap{"FnAloneInTheEighthWord", "10000 0 0 0 0 0 0 0", true},
        Bitmap{"LeftShiftAlone", "40000000000", true}, Bitmap{"LettersOnly", "40000000", false},
        Bitmap{"MouseButtons", "1f0000 0 0 0 0", false},
        Bitmap{"PowerButton", "10000000000000 0", false}, Bitmap{"LidSwitchHasNoKeys", "", false}),
    [](const testing::TestParamInfo<Bitmap>& info) { return info.param.name; });

}  // namespace
}  // namespace linux_platform
