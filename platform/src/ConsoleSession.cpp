// The console session and the notices of its changes, from logind. Where the process runs in a
// login session on a seat, the session is on the console while it is the active one of its
// seat; for an app of the user's service manager, outside any session, and in a session without
// a seat, while one of the user's sessions is the active one of a seat. The notice is posted on
// the main run loop when that changes (or which seats it is in front of does), and when the
// session ends. Where there is nothing to follow (no logind, a system service) there is no
// session dictionary, and nothing is ever posted: access to the event nodes alone then decides
// what it hears.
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

// The observer of the console notice, told of the session's changes while there is one; its
// source on the main run loop stands for the notices' port there, as on macOS.
class ConsoleObserver final : public linux_platform::SourceClient, LoginSession::Listener {
 public:
  void add(const void* observer, CFNotificationCallback callback) {
    if (observer_ != nullptr) linux_platform::abortOnMisuse("a second console session observer");
    observer_ = observer;
    callback_ = callback;
    LoginSession::ofThisProcess().setListener(this);
    source_ = linux_platform::createRunLoopSource(*this, &owner_);
    linux_platform::RunLoop::main().addSource(source_);
  }

  void remove(const void* observer) {
    if (observer != observer_ || observer_ == nullptr) return;
    observer_ = nullptr;
    LoginSession::ofThisProcess().setListener(nullptr);
    linux_platform::removeFromItsRunLoop(source_);
    linux_platform::releaseObject(source_);
    source_ = nullptr;
  }

  // The session's descriptors are watched from its first use, before any tap is made, so that
  // a watch refused is a tap refused.
  void scheduled(linux_platform::RunLoop&) override {}
  void unscheduled(linux_platform::RunLoop&) override {}

  void sessionChanged() override {
    callback_(&darwinNotifyCenter, const_cast<void*>(observer_),
              CFSTR(kCGNotifyGUIConsoleSessionChanged), nullptr, nullptr);
  }

 private:
  // What the source holds on to; it lives as long as the process.
  linux_platform::CFObject owner_{1, [](linux_platform::CFObject*) {}};
  const void* observer_ = nullptr;
  CFNotificationCallback callback_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
};

ConsoleObserver consoleObserver;

}  // namespace

namespace linux_platform {

bool isConsoleNotice(CFStringRef name) {
  return name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(name), kCGNotifyGUIConsoleSessionChanged) == 0;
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
