// Accessibility trust: whether every keyboard in the input folder may be opened.
#include <gtest/gtest.h>

#include "TemporaryInputFolder.h"
#include "Trust.h"

namespace linux_platform {
namespace {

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

}  // namespace
}  // namespace linux_platform
