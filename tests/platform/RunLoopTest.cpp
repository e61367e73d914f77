#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "Event.h"
#include "RunLoop.h"

namespace linux_platform {
namespace {

// A source over a pipe: each byte written is one delivery, which runs `onDelivery`.
class PipeSource final : public SourceClient, public FdHandler {
 public:
  PipeSource() : owner_(createEvent()) {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    ref_ = createRunLoopSource(*this, owner_);
  }
  ~PipeSource() {
    if (ref_ != nullptr) CFRelease(ref_);
    CFRelease(owner_);
    close(fds_[0]);
    close(fds_[1]);
  }

  CFRunLoopSourceRef ref() const { return ref_; }
  CGEventRef owner() const { return owner_; }
  void signal() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
  // Gives up the test's own reference, as an owner does after removing its source.
  void releaseRef() {
    CFRelease(ref_);
    ref_ = nullptr;
  }

  std::function<void()> onDelivery;
  int deliveries = 0;

  void scheduled(RunLoop& loop) override { ASSERT_TRUE(loop.watch(fds_[0], *this)); }
  void unscheduled(RunLoop& loop) override { loop.unwatch(fds_[0]); }
  void fdReady() override {
    char byte;
    ASSERT_EQ(read(fds_[0], &byte, 1), 1);
    ++deliveries;
    if (onDelivery) onDelivery();
  }

 private:
  int fds_[2];
  CGEventRef owner_;
  CFRunLoopSourceRef ref_;
};

long retainCountOf(CFTypeRef object) { return static_cast<const CFObject*>(object)->retainCount; }

TEST(RunLoop, WithNoSourceReturnsAtOnce) { CFRunLoopRun(); }

TEST(RunLoop, IsOnePerThread) {
  CFRunLoopRef here = CFRunLoopGetCurrent();
  EXPECT_EQ(CFRunLoopGetCurrent(), here);
  CFRunLoopRef there = nullptr;
  std::thread([&] { there = CFRunLoopGetCurrent(); }).join();
  EXPECT_NE(there, here);
}

class SourceInMode : public testing::TestWithParam<const CFRunLoopMode*> {};

TEST_P(SourceInMode, IsServedByRunUntilStopped) {
  PipeSource source;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, source.ref(), *GetParam());
  source.onDelivery = [&] {
    if (source.deliveries == 2) CFRunLoopStop(loop);
  };
  source.signal();
  source.signal();
  CFRunLoopRun();
  EXPECT_EQ(source.deliveries, 2);
  CFRunLoopRemoveSource(loop, source.ref(), *GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, SourceInMode,
                         testing::Values(&kCFRunLoopDefaultMode, &kCFRunLoopCommonModes),
                         [](const testing::TestParamInfo<const CFRunLoopMode*>& info) {
                           return std::string(info.param == &kCFRunLoopDefaultMode ? "Default"
                                                                                   : "Common");
                         });

TEST(RunLoop, RemovingFromCommonModesRemovesFromTheDefaultMode) {
  PipeSource source;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, source.ref(), kCFRunLoopDefaultMode);
  CFRunLoopRemoveSource(loop, source.ref(), kCFRunLoopCommonModes);
  source.signal();
  CFRunLoopRun();  // nothing left to run
  EXPECT_EQ(source.deliveries, 0);
}

TEST(RunLoop, StopFromACalloutEndsOnlyTheInnermostRun) {
  PipeSource source;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, source.ref(), kCFRunLoopCommonModes);
  std::string trace;
  source.onDelivery = [&] {
    trace += std::to_string(source.deliveries);
    if (source.deliveries == 1) {
      source.signal();
      CFRunLoopRun();  // nested; its stop must not end the outer run
      trace += "n";
      source.signal();
    } else {
      CFRunLoopStop(loop);
    }
  };
  source.signal();
  CFRunLoopRun();
  EXPECT_EQ(trace, "12n3");
  CFRunLoopRemoveSource(loop, source.ref(), kCFRunLoopCommonModes);
}

TEST(RunLoop, StopWhileNotRunningDoesNotEndALaterRun) {
  PipeSource source;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopStop(loop);
  CFRunLoopAddSource(loop, source.ref(), kCFRunLoopCommonModes);
  source.onDelivery = [&] { CFRunLoopStop(loop); };
  source.signal();
  CFRunLoopRun();
  EXPECT_EQ(source.deliveries, 1);
  CFRunLoopRemoveSource(loop, source.ref(), kCFRunLoopCommonModes);
}

TEST(RunLoop, ASourceRemovedByACalloutIsNotCalledAgain) {
  PipeSource first, second;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, first.ref(), kCFRunLoopCommonModes);
  CFRunLoopAddSource(loop, second.ref(), kCFRunLoopCommonModes);
  // Whichever is served first takes both off the loop, and gives up its own source object
  // from inside its callout; the run then ends, having no source left.
  auto removeBoth = [&] {
    CFRunLoopRemoveSource(loop, second.ref(), kCFRunLoopCommonModes);
    CFRunLoopRemoveSource(loop, first.ref(), kCFRunLoopCommonModes);
    first.releaseRef();
    second.releaseRef();
  };
  first.onDelivery = removeBoth;
  second.onDelivery = removeBoth;
  first.signal();
  second.signal();
  CFRunLoopRun();
  EXPECT_EQ(first.deliveries + second.deliveries, 1);
}

TEST(RunLoop, HoldsItsSourcesAndEachSourceItsOwner) {
  PipeSource source;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  EXPECT_EQ(retainCountOf(source.owner()), 2);
  CFRunLoopAddSource(loop, source.ref(), kCFRunLoopCommonModes);
  CFRunLoopAddSource(loop, source.ref(), kCFRunLoopCommonModes);
  EXPECT_EQ(retainCountOf(source.ref()), 2);
  CFRunLoopRemoveSource(loop, source.ref(), kCFRunLoopCommonModes);
  EXPECT_EQ(retainCountOf(source.ref()), 1);
  source.releaseRef();
  EXPECT_EQ(retainCountOf(source.owner()), 1);
}

TEST(RunLoopDeathTest, ReleasingNullAbortsWithAMessage) {
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease called with NULL");
}

}  // namespace
}  // namespace linux_platform
