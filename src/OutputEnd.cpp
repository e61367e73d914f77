#include "OutputEnd.h"

#include "FnKeyMonitor.h"

namespace {

void writerStopped(CFFileDescriptorRef, CFOptionFlags, void* info) {
  static_cast<OutputEnd*>(info)->monitor.stopMonitoring();
}

}  // namespace

bool OutputEnd::watch(int stopped) {
  CFFileDescriptorContext context{0, this, nullptr, nullptr, nullptr};
  descriptor = CFFileDescriptorCreate(kCFAllocatorDefault, stopped, false, writerStopped, &context);
  if (descriptor == nullptr) return false;
  source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, descriptor, 0);
  if (source == nullptr) {
    CFFileDescriptorInvalidate(descriptor);
    CFRelease(descriptor);
    descriptor = nullptr;
    return false;
  }
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
  return true;
}

void OutputEnd::stopWatching() {
  if (descriptor == nullptr) return;
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  CFFileDescriptorInvalidate(descriptor);
  CFRelease(source);
  CFRelease(descriptor);
  descriptor = nullptr;
  source = nullptr;
}
