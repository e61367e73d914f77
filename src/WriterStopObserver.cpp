#include "WriterStopObserver.h"

void WriterStopObserver::writerStopped(CFFileDescriptorRef, CFOptionFlags, void* info) {
  auto& observer = *static_cast<WriterStopObserver*>(info);
  observer.stopMonitoring_(observer.monitor_);
}

bool WriterStopObserver::observe(int stopped) {
  CFFileDescriptorContext context{0, this, nullptr, nullptr, nullptr};
  descriptor_ =
      CFFileDescriptorCreate(kCFAllocatorDefault, stopped, false, writerStopped, &context);
  if (descriptor_ == nullptr) return false;
  source_ = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, descriptor_, 0);
  if (source_ == nullptr) {
    CFFileDescriptorInvalidate(descriptor_);
    CFRelease(descriptor_);
    descriptor_ = nullptr;
    return false;
  }
  CFRunLoopAddSource(CFRunLoopGetMain(), source_, kCFRunLoopCommonModes);
  CFFileDescriptorEnableCallBacks(descriptor_, kCFFileDescriptorReadCallBack);
  return true;
}

void WriterStopObserver::stopObserving() {
  if (descriptor_ == nullptr) return;
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source_, kCFRunLoopCommonModes);
  CFFileDescriptorInvalidate(descriptor_);
  CFRelease(source_);
  CFRelease(descriptor_);
  descriptor_ = nullptr;
  source_ = nullptr;
}
