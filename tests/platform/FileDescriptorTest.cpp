#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "FillPipe.h"
#include "linux_platform/CoreFoundation.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Calls {
  int count = 0;
  CFOptionFlags types = 0;
  bool stopLoop = true;
};

void noteWritable(CFFileDescriptorRef, CFOptionFlags types, void* info) {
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

class FullPipe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    fillPipe(ends[1]);
    context.info = &calls;
    descriptor =
        CFFileDescriptorCreate(kCFAllocatorDefault, ends[1], false, noteWritable, &context);
    source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, descriptor, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  }
  void TearDown() override {
    CFFileDescriptorInvalidate(descriptor);
    CFRelease(source);
    CFRelease(descriptor);
    close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
  }

  void drain() {
    char chunk[4096];
    while (read(ends[0], chunk, sizeof chunk) > 0) {
    }
  }

  int ends[2];
  Calls calls;
  CFFileDescriptorContext context{};
  CFFileDescriptorRef descriptor = nullptr;
  CFRunLoopSourceRef source = nullptr;
};

// The loop sleeps while the pipe is full, and calls back once a reader has made room.
TEST_F(FullPipe, TheWriteCallbackComesOnceThereIsRoom) {
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorWriteCallBack);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drain();
  });
  auto start = Clock::now();
  CFRunLoopRun();
  auto waited = Clock::now() - start;
  reader.join();
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.types, kCFFileDescriptorWriteCallBack);
  EXPECT_GE(waited, std::chrono::milliseconds(150)) << "called back while the pipe was full";
}

// Callbacks are one-shot, and none comes unless enabled: a writable descriptor is not waited on.
TEST_F(FullPipe, ACallbackComesOnlyOncePerEnabling) {
  drain();
  calls.stopLoop = false;
  stopIn(0.1);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 0) << "called back without being enabled";
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorWriteCallBack);
  stopIn(0.1);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 1);
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorWriteCallBack);
  stopIn(0.1);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 2);
}

TEST_F(FullPipe, InvalidatingTakesItsSourceOffTheLoopAndClosesOnlyWhenAsked) {
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorWriteCallBack);
  CFFileDescriptorInvalidate(descriptor);
  drain();
  CFRunLoopRun();  // nothing left on the loop
  EXPECT_EQ(calls.count, 0);
  EXPECT_NE(fcntl(ends[1], F_GETFD), -1);

  CFFileDescriptorRef closing =
      CFFileDescriptorCreate(kCFAllocatorDefault, ends[1], true, noteWritable, &context);
  CFFileDescriptorInvalidate(closing);
  EXPECT_EQ(fcntl(ends[1], F_GETFD), -1) << "still open after an invalidation that closes";
  ends[1] = -1;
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
      CFFileDescriptorCreate(kCFAllocatorDefault, fileno(file), false, noteWritable, &context);
  CFRunLoopSourceRef source =
      CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, descriptor, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorWriteCallBack);
  stopIn(0.05);
  CFRunLoopRun();
  EXPECT_EQ(calls.count, 0);
  CFFileDescriptorInvalidate(descriptor);
  CFRelease(source);
  CFRelease(descriptor);
  std::fclose(file);
}

TEST(FileDescriptorDeathTest, ReadCallbacksAreMisuse) {
  CFFileDescriptorRef descriptor =
      CFFileDescriptorCreate(kCFAllocatorDefault, 0, false, noteWritable, nullptr);
  EXPECT_DEATH(CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack),
               "read callbacks");
  CFRelease(descriptor);
}

}  // namespace
