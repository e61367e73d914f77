// The keyboards the trust test opened, handed over to the tap that follows, and the nodes that
// are no keyboards, which neither keeps open.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "EventTap.h"
#include "FakeEvdevNode.h"
#include "TemporaryInputFolder.h"
#include "Trust.h"

namespace linux_platform {
namespace {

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

}  // namespace
}  // namespace linux_platform
