// The console session and the notices of its changes, from logind. Where the process runs in a
// login session on a seat, the session is on the console while it is the active one of its
// seat; for an app of the user's service manager, outside any session, while one of the user's
// sessions is. The notice is posted on the main run loop when that changes, and when the
// session ends. Where there is nothing to follow (no logind, a system service, a session without
// a seat) there is no session dictionary, and nothing is ever posted: access to the event nodes
// alone then decides what it hears.
#include "ConsoleSession.h"

#include <cstring>

#include "CFObject.h"
#include "LoginSession.h"
#include "Misuse.h"
#include "RunLoop.h"
#include "linux_platform/CoreFoundation.h"
#include "linux_platform/CoreGraphics.h"

struct LinuxPlatformNotificationCenter {};

struct LinuxPlatformDictionary {
  linux_platform::CFObject object;
  bool onConsole;
};

namespace {

using linux_platform::LoginSession;

LinuxPlatformNotificationCenter darwinNotifyCenter;

// The observer of the console notice, and the source on the main run loop that reads the
// session's changes for it while there is one.
class ConsoleObserver final : public linux_platform::SourceClient, linux_platform::FdHandler {
 public:
  void add(const void* observer, CFNotificationCallback callback) {
    if (observer_ != nullptr) linux_platform::abortOnMisuse("a second console session observer");
    observer_ = observer;
    callback_ = callback;
    source_ = linux_platform::createRunLoopSource(*this, &owner_);
    linux_platform::RunLoop::main().addSource(source_);
  }

  void remove(const void* observer) {
    if (observer != observer_ || observer_ == nullptr) return;
    observer_ = nullptr;
    linux_platform::removeFromItsRunLoop(source_);
    linux_platform::releaseObject(source_);
    source_ = nullptr;
  }

  void scheduled(linux_platform::RunLoop& loop) override {
    watching_ = loop.watch(LoginSession::ofThisProcess().fd(), *this);
  }

  void unscheduled(linux_platform::RunLoop& loop) override {
    if (watching_) loop.unwatch(LoginSession::ofThisProcess().fd());
    watching_ = false;
  }

  void fdReady() override {
    LoginSession::ofThisProcess().readChanges([this] {
      // The first of two notices may have removed the observer.
      if (observer_ != nullptr) {
        callback_(&darwinNotifyCenter, const_cast<void*>(observer_),
                  CFSTR(kCGNotifyGUIConsoleSessionChanged), nullptr, nullptr);
      }
    });
  }

 private:
  // What the source holds on to; it lives as long as the process.
  linux_platform::CFObject owner_{1, [](linux_platform::CFObject*) {}};
  const void* observer_ = nullptr;
  CFNotificationCallback callback_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
  bool watching_ = false;
};

ConsoleObserver consoleObserver;

}  // namespace

namespace linux_platform {

bool isConsoleNotice(CFStringRef name) {
  return name != nullptr && std::strcmp(reinterpret_cast<const char*>(name),
                                        kCGNotifyGUIConsoleSessionChanged) == 0;
}

CFNotificationCenterRef notifyCenter() { return &darwinNotifyCenter; }

void observeConsole(const void* observer, CFNotificationCallback callback) {
  if (LoginSession::ofThisProcess().fd() < 0) return;
  consoleObserver.add(observer, callback);
}

void stopObservingConsole(const void* observer) { consoleObserver.remove(observer); }

CFDictionaryRef copyConsoleSession() {
  LoginSession::State state = LoginSession::ofThisProcess().state();
  // A session that has ended is no session, as on macOS for a process outside any.
  if (state == LoginSession::State::None || state == LoginSession::State::Ended) return nullptr;
  return new LinuxPlatformDictionary{{1,
                                      [](linux_platform::CFObject* object) {
                                        delete reinterpret_cast<LinuxPlatformDictionary*>(object);
                                      }},
                                     state == LoginSession::State::Active};
}

const void* consoleSessionValue(CFDictionaryRef session, const void* key) {
  if (std::strcmp(static_cast<const char*>(key),
                  reinterpret_cast<const char*>(kCGSessionOnConsoleKey)) != 0) {
    return nullptr;
  }
  return session->onConsole ? kCFBooleanTrue : kCFBooleanFalse;
}

}  // namespace linux_platform
