#include "RunLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "Misuse.h"

struct LinuxPlatformRunLoopSource {
  linux_platform::CFObject object;
  linux_platform::SourceClient* client;
  CFTypeRef owner;
  linux_platform::RunLoop* scheduledOn;
};

namespace {

void finalizeSource(linux_platform::CFObject* object) {
  auto* source = reinterpret_cast<LinuxPlatformRunLoopSource*>(object);
  CFTypeRef owner = source->owner;
  source->client->released();
  delete source;
  linux_platform::releaseObject(owner);
}

}  // namespace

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
