#include "FileDescriptor.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "CFObject.h"
#include "Misuse.h"

namespace linux_platform {
namespace {
class WatchedDescriptor;
}  // namespace
}  // namespace linux_platform

struct LinuxPlatformFileDescriptor {
  linux_platform::CFObject object;
  linux_platform::WatchedDescriptor* descriptor;
};

namespace linux_platform {
namespace {

class WatchedDescriptor final : public SourceClient, public FdHandler {
 public:
  WatchedDescriptor(CFFileDescriptorRef ref, int fd, bool closeOnInvalidate,
                    CFFileDescriptorCallBack callout, const CFFileDescriptorContext& context)
      : ref_(ref),
        fd_(fd),
        closeOnInvalidate_(closeOnInvalidate),
        callout_(callout),
        context_(context) {
    if (context_.retain != nullptr) context_.info = context_.retain(context_.info);
  }
  // The source holds the object while it lives, so nothing is scheduled by now.
  ~WatchedDescriptor() {
    if (valid_ && closeOnInvalidate_) close(fd_);
    if (context_.release != nullptr) context_.release(context_.info);
  }

  void enableRead() {
    readEnabled_ = valid_;
    watchIfDue();
  }

  void invalidate() {
    if (!valid_) return;
    // Leaving the run loop may give up the last reference to the descriptor object.
    retainObject(ref_);
    valid_ = false;
    readEnabled_ = false;
    if (source_ != nullptr) removeFromItsRunLoop(source_);
    if (closeOnInvalidate_) close(fd_);
    releaseObject(ref_);
  }

  CFRunLoopSourceRef runLoopSource() {
    if (source_ == nullptr) {
      source_ = createRunLoopSource(*this, ref_);
    } else {
      retainObject(source_);
    }
    return source_;
  }

  void scheduled(RunLoop& loop) override {
    loop_ = &loop;
    watchIfDue();
  }
  void unscheduled(RunLoop& loop) override {
    if (watched_) loop.unwatch(fd_);
    watched_ = false;
    loop_ = nullptr;
  }
  void released() override { source_ = nullptr; }

  // One-shot: the callback is disabled before its callout, which may enable it again.
  void fdReady() override {
    retainObject(ref_);
    loop_->unwatch(fd_);
    watched_ = false;
    readEnabled_ = false;
    callout_(ref_, kCFFileDescriptorReadCallBack, context_.info);
    releaseObject(ref_);
  }

 private:
  // A descriptor the loop cannot wait on (out of watches, or a regular file) stays unwatched.
  void watchIfDue() {
    if (readEnabled_ && loop_ != nullptr && !watched_) {
      watched_ = loop_->watch(fd_, *this, EPOLLIN);
    }
  }

  CFFileDescriptorRef ref_;
  const int fd_;
  const bool closeOnInvalidate_;
  CFFileDescriptorCallBack callout_;
  CFFileDescriptorContext context_;
  bool valid_ = true;
  bool readEnabled_ = false;
  bool watched_ = false;
  CFRunLoopSourceRef source_ = nullptr;
  RunLoop* loop_ = nullptr;
};

WatchedDescriptor& descriptorOf(CFFileDescriptorRef f) {
  if (f == nullptr) abortOnMisuse("file descriptor call with a NULL descriptor object");
  return *f->descriptor;
}

}  // namespace
}  // namespace linux_platform

namespace linux_platform {

CFFileDescriptorRef createWatchedDescriptor(int fd, bool closeOnInvalidate,
                                            CFFileDescriptorCallBack callout,
                                            const CFFileDescriptorContext* context) {
  CFFileDescriptorContext noContext{};
  auto* object = new LinuxPlatformFileDescriptor{
      {1,
       [](CFObject* header) {
         auto* object = reinterpret_cast<LinuxPlatformFileDescriptor*>(header);
         delete object->descriptor;
         delete object;
       }},
      nullptr};
  object->descriptor = new WatchedDescriptor(object, fd, closeOnInvalidate, callout,
                                             context != nullptr ? *context : noContext);
  return object;
}

void enableReadCallBack(CFFileDescriptorRef f) { descriptorOf(f).enableRead(); }

void invalidateDescriptor(CFFileDescriptorRef f) { descriptorOf(f).invalidate(); }

CFRunLoopSourceRef descriptorSource(CFFileDescriptorRef f) {
  return descriptorOf(f).runLoopSource();
}

}  // namespace linux_platform
