// A thread's run loop: one epoll set that waits for the file descriptors of the sources it
// carries, and calls their handlers on that thread. It sleeps in epoll_wait while nothing
// happens: no timeouts of its own, no polling.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "CFObject.h"

namespace linux_platform {

class RunLoop;

// Called by the run loop when its descriptor is ready (or has failed).
class FdHandler {
 public:
  virtual void fdReady() = 0;

 protected:
  ~FdHandler() = default;
};

// What a run-loop source delivers. While scheduled it watches its descriptors on the loop.
class SourceClient {
 public:
  virtual void scheduled(RunLoop& loop) = 0;
  virtual void unscheduled(RunLoop& loop) = 0;
  // The source's last reference is gone.
  virtual void released() {}

 protected:
  ~SourceClient() = default;
};

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  static RunLoop& current();
  // The main thread's loop, from any thread.
  static RunLoop& main();
  static RunLoop& fromRef(CFRunLoopRef ref);
  CFRunLoopRef ref();

  void addSource(CFRunLoopSourceRef source);
  void removeSource(CFRunLoopSourceRef source);
  void run();
  void stop();

  // For sources: `handler` is called whenever `fd` has one of the epoll `events` (EPOLLIN:
  // readable, EPOLLOUT: writable), until unwatched. False when the kernel refuses to watch it
  // (out of memory or of the user's epoll watches, or a descriptor that epoll cannot wait on,
  // such as a regular file).
  bool watch(int fd, FdHandler& handler, uint32_t events = EPOLLIN);
  void unwatch(int fd);

 private:
  struct Handle {
    CFObject object;
    RunLoop* loop;
  };

  Handle handle_;
  int epollFd_;
  std::vector<CFRunLoopSourceRef> sources_;
  // The stop flag of the innermost running run(), or null when it is not running.
  bool* innermostStop_ = nullptr;
};

// A source that delivers through `client`, holding a reference to `owner` (the port it was made
// from) for as long as it lives.
CFRunLoopSourceRef createRunLoopSource(SourceClient& client, CFTypeRef owner);
// Takes `source` off the run loop that carries it, if any.
void removeFromItsRunLoop(CFRunLoopSourceRef source);

}  // namespace linux_platform
