#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "linux_platform/CoreFoundation.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Calls {
  int count = 0;
  CFOptionFlags types = 0;
  bool stopLoop = true;
};

void noteReadable(CFFileDescriptorRef, CFOptionFlags types, void* info) {
  auto& calls = *static_cast<Calls*>(info);
  ++calls.count;
  calls.types = types;
  if (calls.stopLoop) CFRunLoopStop(CFRunLoopGetCurrent());
}

// Stops the current loop after `seconds`, so that a test can tell that nothing came.
void stopIn(double seconds) {
  CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
      kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + seconds, 0, 0, 0,
      [](CFRunLoopTimerRef, void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }, nullptr);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  CFRelease(timer);
}

class EmptyPipe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    context.info = &calls;
    descriptor =
        CFFileDescriptorCreate(kCFAllocatorDefault, ends[0], false, noteReadable, &context);
    source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, descriptor, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  }
  void TearDown() override {
    CFFileDescriptorInvalidate(descriptor);
    CFRelease(source);
    CFRelease(descriptor);
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
  }

  void writeByte() { ASSERT_EQ(write(ends[1], "x", 1), 1); }
  void drain() {
    char chunk[64];
    while (read(ends[0], chunk, sizeof chunk) > 0) {
    }
  }

  int ends[2];
  Calls calls;
  CFFileDescriptorContext context{};
  CFFileDescriptorRef descriptor = nullptr;
  CFRunLoopSourceRef source = nullptr;
};

// The loop sleeps while there is nothing to read, and calls back once there is: a byte written,
// or the write end closed, from another thread.
TEST_F(EmptyPipe, TheReadCallbackComesOnceThereIsSomethingToReadOrTheEnd) {
  for (bool closeWriteEnd : {false, true}) {
    calls = Calls{};
    CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (closeWriteEnd) {
        close(ends[1]);
        ends[1] = -1;
      } else {
        writeByte();
      }
    });
    auto start = Clock::now();
    CFRunLoopRun();
    auto waited = Clock::now() - start;
    writer.join();
    drain();
    EXPECT_EQ(calls.count, 1) << closeWriteEnd;
    EXPECT_EQ(calls.types, kCFFileDescriptorReadCallBack);
    EXPECT_GE(waited, std::chrono::milliseconds(150)) << "called back before anything came";
  }
}

// Callbacks are one-shot, and none comes unless enabled: a readable descriptor is not waited on.
TEST_F(EmptyPipe, ACallbackComesOnlyOncePerEnabling) {
  writeByte();
  calls.stopLoop = false;
  stopIn(0.1);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 0) << "called back without being enabled";
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
  stopIn(0.1);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 1);
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
  stopIn(0.1);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 2);
}

TEST_F(EmptyPipe, InvalidatingTakesItsSourceOffTheLoopAndClosesOnlyWhenAsked) {
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
  CFFileDescriptorInvalidate(descriptor);
  writeByte();
  CFRunLoopRun();  // nothing left on the loop
  EXPECT_EQ(calls.count, 0);
  EXPECT_NE(fcntl(ends[0], F_GETFD), -1);

  CFFileDescriptorRef closing =
      CFFileDescriptorCreate(kCFAllocatorDefault, ends[0], true, noteReadable, &context);
  CFFileDescriptorInvalidate(closing);
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1) << "still open after an invalidation that closes";
  ends[0] = -1;
  CFRelease(closing);
}

// A regular file is always ready and epoll cannot wait on it: it is never called back, and the
// process goes on.
TEST(FileDescriptor, ARegularFileIsNeverCalledBack) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Calls calls;
  calls.stopLoop = false;
  CFFileDescriptorContext context{0, &calls, nullptr, nullptr, nullptr};
  CFFileDescriptorRef descriptor =
      CFFileDescriptorCreate(kCFAllocatorDefault, fileno(file), false, noteReadable, &context);
  CFRunLoopSourceRef source =
      CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, descriptor, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
  stopIn(0.05);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 0);
  CFFileDescriptorInvalidate(descriptor);
  CFRelease(source);
  CFRelease(descriptor);
  std::fclose(file);
}

TEST(FileDescriptorDeathTest, WriteCallbacksAreMisuse) {
  CFFileDescriptorRef descriptor =
      CFFileDescriptorCreate(kCFAllocatorDefault, 1, false, noteReadable, nullptr);
  EXPECT_DEATH(CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorWriteCallBack),
               "write callbacks");
  CFRelease(descriptor);
}

}  // namespace
