// Trust and tap creation against folders laid out by the test in place of /dev/input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "EventTap.h"
#include "FakeEvdevNode.h"
#include "KeyEventTap.h"
#include "KeyboardProbe.h"
#include "TapRequest.h"
#include "Trust.h"

namespace linux_platform {
namespace {

class InputFolder : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/input-folder-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
    chmod(folder.c_str(), 0755);  // also listable by the unprivileged user below
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + folder).c_str()), 0); }

  void addNode(const std::string& name, mode_t mode) {
    std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(path.c_str(), mode);
  }

  std::string folder;
};

// Root opens anything, so refusals are tested as an unprivileged user: in a child process when
// the tests run as root.
bool asUnprivilegedUser(const std::function<bool()>& check) {
  if (geteuid() != 0) return check();
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(check() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(InputFolder, WithoutTheFolderTheProcessIsTrusted) {
  EXPECT_TRUE(canOpenEveryKeyboard(folder + "/missing"));
}

TEST_F(InputFolder, ReadableNodesAreTrusted) {
  addNode("event0", 0644);
  addNode("event1", 0644);
  EXPECT_TRUE(asUnprivilegedUser([&] { return canOpenEveryKeyboard(folder); }));
}

TEST_F(InputFolder, OneRefusedEventNodeWithdrawsTrust) {
  addNode("event0", 0644);
  addNode("event7", 0600);
  EXPECT_FALSE(asUnprivilegedUser([&] { return canOpenEveryKeyboard(folder); }));
}

TEST_F(InputFolder, NodesOtherThanEventNodesDoNotCount) {
  addNode("mouse0", 0600);
  addNode("mice", 0600);
  addNode("eventlog", 0600);
  EXPECT_TRUE(asUnprivilegedUser([&] { return canOpenEveryKeyboard(folder); }));
}

CGEventRef passOn(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }

TEST_F(InputFolder, TapOverAMissingFolderOrAFileIsRefused) {
  EXPECT_EQ(EventTap::create(folder + "/missing", passOn, nullptr, std::chrono::seconds(1)),
            nullptr);
  addNode("event0", 0644);
  EXPECT_EQ(EventTap::create(folder + "/event0", passOn, nullptr, std::chrono::seconds(1)),
            nullptr);
}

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

// How many of this process's descriptors are open on `path` (or on what was there).
int descriptorsOn(const std::string& path) {
  int count = 0;
  DIR* open = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(open)) {
    char target[512];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)).rfind(path, 0) == 0) ++count;
  }
  closedir(open);
  return count;
}

TEST_F(InputFolder, NodesThatAreNoInputDevicesAreNotKeptOpen) {
  addNode("event0", 0644);
  CFMachPortRef tap = EventTap::create(folder, passOn, nullptr, std::chrono::seconds(1));
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(descriptorsOn(folder + "/event0"), 0);
  CFRelease(tap);
}

// Closing an evdev node costs the kernel a grace period: the keyboards that the trust test
// opens are the ones the tap reads.
TEST_F(InputFolder, TheTapTakesOverTheKeyboardsTheTrustTestOpened) {
  std::string path = folder + "/event0";
  FakeEvdevNode keyboard(path);
  int own = descriptorsOn(path);  // the stand-in's own ends
  ASSERT_TRUE(canOpenEveryKeyboard(folder));
  EXPECT_EQ(descriptorsOn(path), own + 1);
  CFMachPortRef tap = EventTap::create(folder, passOn, nullptr, std::chrono::seconds(1));
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(descriptorsOn(path), own + 1) << "opened a second time";
  CFRelease(tap);
  EXPECT_EQ(descriptorsOn(path), own);
}

// A tap disabled for a slow callback asks for trust again while it runs: it has its keyboards,
// so nothing is kept open for a tap that may never come.
TEST_F(InputFolder, ATrustTestWhileATapRunsKeepsNoKeyboardOpen) {
  std::string path = folder + "/event0";
  FakeEvdevNode keyboard(path);
  CFMachPortRef tap = EventTap::create(folder, passOn, nullptr, std::chrono::seconds(1));
  ASSERT_NE(tap, nullptr);
  int held = descriptorsOn(path);
  EXPECT_TRUE(canOpenEveryKeyboard(folder));
  EXPECT_EQ(descriptorsOn(path), held);
  CFRelease(tap);
}

TEST_F(InputFolder, AKeptDescriptorOfANodeReplacedMeanwhileIsClosed) {
  std::string path = folder + "/event0";
  auto first = std::make_unique<FakeEvdevNode>(path);
  ASSERT_TRUE(canOpenEveryKeyboard(folder));
  first.reset();
  EXPECT_EQ(descriptorsOn(path), 1) << "the kept one, on the node that went";
  FakeEvdevNode second(path);
  int own = descriptorsOn(path) - 1;
  CFMachPortRef tap = EventTap::create(folder, passOn, nullptr, std::chrono::seconds(1));
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(descriptorsOn(path), own + 1) << "only the new node, once";
  CFRelease(tap);
}

// Unplugged between the trust test and the tap: the descriptor kept for it is closed, instead
// of holding a dead evdev client for the life of the process.
TEST_F(InputFolder, AKeyboardUnpluggedBeforeTheTapLeavesNoDescriptorOpen) {
  std::string path = folder + "/event0";
  auto unplugged = std::make_unique<FakeEvdevNode>(path);
  ASSERT_TRUE(canOpenEveryKeyboard(folder));
  unplugged.reset();
  ASSERT_EQ(descriptorsOn(path), 1) << "the kept one, on the node that went";
  CFMachPortRef tap = EventTap::create(folder, passOn, nullptr, std::chrono::seconds(1));
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(descriptorsOn(path), 0);
  CFRelease(tap);
}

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

struct TapRequest {
  const char* name;
  CGEventTapLocation location;
  CGEventTapPlacement placement;
  CGEventTapOptions options;
  CGEventMask mask;
  CGEventTapCallBack callback;
  bool supported;
};

void PrintTo(const TapRequest& request, std::ostream* out) { *out << request.name; }

class TapRequests : public testing::TestWithParam<TapRequest> {};

TEST_P(TapRequests, OnlyTheMonitorsKindOfTapIsMade) {
  const TapRequest& row = GetParam();
  EXPECT_EQ(isSupportedTapRequest(row.location, row.placement, row.options, row.mask, row.callback),
            row.supported);
  if (!row.supported) {
    EXPECT_EQ(
        CGEventTapCreate(row.location, row.placement, row.options, row.mask, row.callback, nullptr),
        nullptr);
  }
}

constexpr CGEventMask kFlagsChanged = CGEventMaskBit(kCGEventFlagsChanged);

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

struct KeyEventTapRequest {
  CGEventTapPlacement placement;
  CGEventTapOptions options;
  CGEventMask mask;
  bool isOne;
};

TEST(KeyEventTapRequests, AreActiveSessionTapsForKeyEventsAlone) {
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
    EXPECT_EQ(isKeyEventTapRequest(kCGSessionEventTap, row.placement, row.options, row.mask,
                                   passOn),
              row.isOne)
        << "placement " << row.placement << ", options " << row.options << ", mask 0x"
        << std::hex << row.mask;
  }
  EXPECT_FALSE(isKeyEventTapRequest(kCGHIDEventTap, kCGTailAppendEventTap,
                                    kCGEventTapOptionDefault, kKeyDown, passOn));
  EXPECT_FALSE(isKeyEventTapRequest(kCGSessionEventTap, kCGTailAppendEventTap,
                                    kCGEventTapOptionDefault, kKeyDown, nullptr));
}

}  // namespace
}  // namespace linux_platform
