#include "RunLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "Misuse.h"

struct LinuxPlatformString {
  const char* name;
};

struct LinuxPlatformRunLoopSource {
  linux_platform::CFObject object;
  linux_platform::SourceClient* client;
  CFTypeRef owner;
  linux_platform::RunLoop* scheduledOn;
};

namespace {

const LinuxPlatformString defaultMode{"kCFRunLoopDefaultMode"};
const LinuxPlatformString commonModes{"kCFRunLoopCommonModes"};

// The default mode is the only mode a loop runs, and the only common mode; sources added for
// other modes would never be served, so asking for one is a mistake in the caller.
void requireServedMode(CFRunLoopMode mode) {
  if (mode != &defaultMode && mode != &commonModes) {
    linux_platform::abortOnMisuse("run loop mode other than the default or common modes");
  }
}

void finalizeSource(linux_platform::CFObject* object) {
  auto* source = reinterpret_cast<LinuxPlatformRunLoopSource*>(object);
  CFTypeRef owner = source->owner;
  source->client->released();
  delete source;
  linux_platform::releaseObject(owner);
}

}  // namespace

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFRunLoopMode kCFRunLoopDefaultMode = &defaultMode;
const CFRunLoopMode kCFRunLoopCommonModes = &commonModes;

namespace linux_platform {

RunLoop::RunLoop()
    : handle_{{1, [](CFObject*) { abortOnMisuse("CFRelease of a run loop"); }}, this} {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) abortOnSystemError("epoll_create1", errno);
}

RunLoop::~RunLoop() {
  while (!sources_.empty()) removeSource(sources_.back());
  close(epollFd_);
}

RunLoop& RunLoop::current() {
  // Told once per thread, so that asking costs no system call.
  thread_local RunLoop* loop = gettid() == getpid() ? &main() : nullptr;
  thread_local std::unique_ptr<RunLoop> own;
  if (loop == nullptr) {
    own = std::make_unique<RunLoop>();
    loop = own.get();
  }
  return *loop;
}

RunLoop& RunLoop::main() {
  // Never destroyed: sources still on it at exit may outlive other statics that they use.
  static RunLoop* loop = new RunLoop;
  return *loop;
}

RunLoop& RunLoop::fromRef(CFRunLoopRef ref) {
  if (ref == nullptr) abortOnMisuse("run loop call with a NULL run loop");
  return *reinterpret_cast<Handle*>(ref)->loop;
}

CFRunLoopRef RunLoop::ref() { return reinterpret_cast<CFRunLoopRef>(&handle_); }

void RunLoop::addSource(CFRunLoopSourceRef source) {
  if (source->scheduledOn == this) return;
  if (source->scheduledOn != nullptr) abortOnMisuse("run-loop source added to a second run loop");
  retainObject(source);
  source->scheduledOn = this;
  sources_.push_back(source);
  source->client->scheduled(*this);
}

void RunLoop::removeSource(CFRunLoopSourceRef source) {
  auto found = std::find(sources_.begin(), sources_.end(), source);
  if (found == sources_.end()) return;
  sources_.erase(found);
  source->scheduledOn = nullptr;
  source->client->unscheduled(*this);
  releaseObject(source);
}

void RunLoop::run() {
  bool stopRequested = false;
  bool* enclosingStop = innermostStop_;
  innermostStop_ = &stopRequested;
  while (!stopRequested && !sources_.empty()) {
    // One event at a time: a handler may remove any source, so no other readiness report of the
    // same wait may be acted on after it returns.
    epoll_event ready;
    int count = epoll_wait(epollFd_, &ready, 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      abortOnSystemError("epoll_wait", errno);
    }
    if (count == 1) static_cast<FdHandler*>(ready.data.ptr)->fdReady();
  }
  innermostStop_ = enclosingStop;
}

void RunLoop::stop() {
  if (innermostStop_ != nullptr) *innermostStop_ = true;
}

bool RunLoop::watch(int fd, FdHandler& handler, uint32_t events) {
  epoll_event interest{};
  interest.events = events;
  interest.data.ptr = &handler;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &interest) == 0) return true;
  if (errno != ENOMEM && errno != ENOSPC && errno != EPERM) abortOnSystemError("epoll_ctl", errno);
  return false;
}

void RunLoop::unwatch(int fd) {
  if (epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr) != 0) abortOnSystemError("epoll_ctl", errno);
}

CFRunLoopSourceRef createRunLoopSource(SourceClient& client, CFTypeRef owner) {
  retainObject(owner);
  return new LinuxPlatformRunLoopSource{{1, finalizeSource}, &client, owner, nullptr};
}

void removeFromItsRunLoop(CFRunLoopSourceRef source) {
  if (source->scheduledOn != nullptr) source->scheduledOn->removeSource(source);
}

}  // namespace linux_platform

using linux_platform::RunLoop;

CFRunLoopRef CFRunLoopGetCurrent(void) { return RunLoop::current().ref(); }

CFRunLoopRef CFRunLoopGetMain(void) { return RunLoop::main().ref(); }

void CFRunLoopRun(void) { RunLoop::current().run(); }

void CFRunLoopStop(CFRunLoopRef rl) { RunLoop::fromRef(rl).stop(); }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (source == nullptr) linux_platform::abortOnMisuse("CFRunLoopAddSource with a NULL source");
  requireServedMode(mode);
  RunLoop::fromRef(rl).addSource(source);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (source == nullptr) linux_platform::abortOnMisuse("CFRunLoopRemoveSource with a NULL source");
  requireServedMode(mode);
  RunLoop::fromRef(rl).removeSource(source);
}
