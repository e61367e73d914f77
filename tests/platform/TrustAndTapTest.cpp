// Trust and tap creation against folders laid out by the test in place of /dev/input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "EventTap.h"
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

TEST_F(InputFolder, NodesThatAreNoInputDevicesArePassedOver) {
  addNode("event0", 0644);
  addNode("event1", 0600);
  CFMachPortRef tap = EventTap::create(folder, passOn, nullptr, std::chrono::seconds(1));
  ASSERT_NE(tap, nullptr);
  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  ASSERT_NE(source, nullptr);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CGEventTapEnable(tap, true);
  addNode("event2", 0644);  // appears while the tap is watching
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CFRelease(source);
  CFRelease(tap);
}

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

}  // namespace
}  // namespace linux_platform
