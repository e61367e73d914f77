#include "EventTap.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "EventNodeName.h"
#include "Misuse.h"

struct LinuxPlatformMachPort {
  linux_platform::CFObject object;
  linux_platform::EventTap* tap;
};

namespace linux_platform {

namespace {

// Retains a port for the length of a scope: the callback may release the tap while it runs.
class PortHold {
 public:
  explicit PortHold(CFMachPortRef port) : port_(port) { retainObject(port_); }
  ~PortHold() { releaseObject(port_); }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

 private:
  CFMachPortRef port_;
};

// Every tap alive, oldest first: the session's current flags are the newest one's.
std::vector<EventTap*>& liveTaps() {
  static std::vector<EventTap*> taps;
  return taps;
}

}  // namespace

bool isSupportedTapRequest(CGEventTapLocation location, CGEventTapPlacement placement,
                           CGEventTapOptions options, CGEventMask eventsOfInterest,
                           CGEventTapCallBack callback) {
  return location == kCGSessionEventTap && placement == kCGHeadInsertEventTap &&
         options == kCGEventTapOptionDefault &&
         eventsOfInterest == CGEventMaskBit(kCGEventFlagsChanged) && callback != nullptr;
}

CFMachPortRef EventTap::create(const std::string& inputFolder, CGEventTapCallBack callback,
                               void* userInfo, std::chrono::nanoseconds callbackTimeout) {
  int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) return nullptr;
  // IN_ATTRIB too: a new node is root-only until udev hands it to its group a moment later.
  constexpr uint32_t kFolderChanges =
      IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
  if (inotify_add_watch(inotifyFd, inputFolder.c_str(), kFolderChanges) < 0) {
    close(inotifyFd);
    return nullptr;
  }
  auto* tap = new EventTap(inputFolder, inotifyFd, callback, userInfo, callbackTimeout);
  auto* port = new LinuxPlatformMachPort{{1,
                                          [](CFObject* object) {
                                            auto* port =
                                                reinterpret_cast<LinuxPlatformMachPort*>(object);
                                            delete port->tap;
                                            delete port;
                                          }},
                                         tap};
  tap->port_ = port;
  if (!tap->scanFolder()) {
    releaseObject(port);
    return nullptr;
  }
  return port;
}

EventTap& EventTap::fromRef(CFMachPortRef port) {
  if (port == nullptr) abortOnMisuse("event tap call with a NULL tap");
  return *port->tap;
}

EventTap::EventTap(std::string inputFolder, int inotifyFd, CGEventTapCallBack callback,
                   void* userInfo, std::chrono::nanoseconds callbackTimeout)
    : inputFolder_(std::move(inputFolder)),
      inotifyFd_(inotifyFd),
      delivery_(callback, userInfo, callbackTimeout) {
  liveTaps().push_back(this);
}

EventTap::~EventTap() {
  liveTaps().erase(std::find(liveTaps().begin(), liveTaps().end(), this));
  // A scheduled tap is held by its source, so it is never destroyed while scheduled.
  keyboards_.clear();
  close(inotifyFd_);
}

void EventTap::setInvalidationCallback(CFMachPortInvalidationCallBack callback) {
  invalidationCallback_ = callback;
  if (!valid_ && callback != nullptr) {
    PortHold hold(port_);
    callback(port_, nullptr);
  }
}

void EventTap::invalidate() {
  if (!valid_) return;
  valid_ = false;
  if (invalidationCallback_ != nullptr) invalidationCallback_(port_, nullptr);
}

CGEventFlags EventTap::currentSessionFlags() {
  return liveTaps().empty() ? 0 : liveTaps().back()->modifiers_.flags();
}

void EventTap::scheduled(RunLoop& loop) {
  if (runLoop_ != nullptr) abortOnMisuse("event tap scheduled twice");
  runLoop_ = &loop;
  // Without the folder watch, keyboards plugged in later go unseen; the others still report.
  watchingFolder_ = loop.watch(inotifyFd_, folderWatch_);
  watchKeyboards();
}

void EventTap::unscheduled(RunLoop& loop) {
  for (auto& keyboard : keyboards_) {
    if (keyboard->watched) loop.unwatch(keyboard->device->fd());
    keyboard->watched = false;
  }
  if (watchingFolder_) loop.unwatch(inotifyFd_);
  watchingFolder_ = false;
  runLoop_ = nullptr;
}

void EventTap::watchKeyboards() {
  for (auto keyboard = keyboards_.begin(); keyboard != keyboards_.end();) {
    if (!(*keyboard)->watched && !runLoop_->watch((*keyboard)->device->fd(), **keyboard)) {
      modifiers_.keyboardRemoved((*keyboard)->device->modifiers());
      keyboard = keyboards_.erase(keyboard);
    } else {
      (*keyboard)->watched = true;
      ++keyboard;
    }
  }
}

bool EventTap::scanFolder() {
  DIR* folder = opendir(inputFolder_.c_str());
  if (folder == nullptr) return false;
  while (const dirent* entry = readdir(folder)) {
    if (isEventNodeName(entry->d_name)) addKeyboard(entry->d_name);
  }
  closedir(folder);
  return true;
}

EventTap::Keyboard* EventTap::findKeyboard(const std::string& name) {
  std::string path = inputFolder_ + "/" + name;
  for (auto& keyboard : keyboards_) {
    if (keyboard->device->path() == path) return keyboard.get();
  }
  return nullptr;
}

void EventTap::addKeyboard(const std::string& name) {
  if (findKeyboard(name) != nullptr) return;
  // Nodes that are no keyboard, are gone already or refuse us are passed over; a refused one
  // is tried again when its permissions change.
  auto device = InputDevice::open(inputFolder_ + "/" + name, modifiers_);
  if (!device) return;
  keyboards_.push_back(std::make_unique<Keyboard>(*this, std::move(device)));
  if (runLoop_ != nullptr) watchKeyboards();
}

void EventTap::removeKeyboard(const Keyboard& keyboard) {
  if (keyboard.watched) runLoop_->unwatch(keyboard.device->fd());
  bool flagsChanged = modifiers_.keyboardRemoved(keyboard.device->modifiers());
  keyboards_.erase(std::find_if(keyboards_.begin(), keyboards_.end(),
                                [&](const auto& held) { return held.get() == &keyboard; }));
  if (flagsChanged) delivery_.deliverFlagsChanged(modifiers_.flags());
}

void EventTap::readKeyboard(Keyboard& keyboard) {
  PortHold hold(port_);
  auto result = keyboard.device->readKeys([&](unsigned code, int value) {
    if (!modifiers_.keyChanged(keyboard.device->modifiers(), code, value)) return true;
    delivery_.deliverFlagsChanged(modifiers_.flags());
    // The callback may have taken the tap off its run loop; the rest waits until it is back.
    return runLoop_ != nullptr;
  });
  if (result == InputDevice::ReadResult::Failed) removeKeyboard(keyboard);
}

void EventTap::readFolderChanges() {
  PortHold hold(port_);
  alignas(inotify_event) char buffer[4096];
  ssize_t length = read(inotifyFd_, buffer, sizeof buffer);
  if (length <= 0) return;
  for (ssize_t offset = 0; offset < length;) {
    const auto* change = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
    if (change->mask & IN_Q_OVERFLOW) {
      scanFolder();
      continue;
    }
    if (change->len == 0 || !isEventNodeName(change->name)) continue;
    if (change->mask & (IN_DELETE | IN_MOVED_FROM)) {
      if (const Keyboard* gone = findKeyboard(change->name)) removeKeyboard(*gone);
    } else {
      addKeyboard(change->name);
    }
  }
}

}  // namespace linux_platform

using linux_platform::EventTap;

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
  if (!linux_platform::isSupportedTapRequest(tap, place, options, eventsOfInterest, callback)) {
    return nullptr;
  }
  return EventTap::create("/dev/input", callback, userInfo, std::chrono::seconds(1));
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) { EventTap::fromRef(tap).setEnabled(enable); }

bool CGEventTapIsEnabled(CFMachPortRef tap) { return EventTap::fromRef(tap).enabled(); }

void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
  EventTap::fromRef(port).setInvalidationCallback(callout);
}

Boolean CFMachPortIsValid(CFMachPortRef port) { return EventTap::fromRef(port).valid(); }

CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID) {
  return stateID == kCGEventSourceStatePrivate ? 0 : EventTap::currentSessionFlags();
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  return linux_platform::createRunLoopSource(EventTap::fromRef(port), port);
}
