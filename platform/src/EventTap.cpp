#include "EventTap.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "EventNodeName.h"
#include "KeyboardProbe.h"
#include "Misuse.h"
#include "NodeHandover.h"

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

void forgetLiveTap(EventTap* tap) {
  auto& taps = liveTaps();
  taps.erase(std::remove(taps.begin(), taps.end(), tap), taps.end());
}

}  // namespace

CFMachPortRef EventTap::create(const std::string& inputFolder, CGEventTapCallBack callback,
                               void* userInfo, std::chrono::nanoseconds callbackTimeout,
                               std::vector<std::string> seats) {
  auto* tap = new EventTap(inputFolder, callback, userInfo, callbackTimeout, std::move(seats));
  CFMachPortRef port = makePort(tap);
  // A keyboard left out for want of descriptors would be a tap deaf to it from the start.
  bool complete =
      tap->folderWatch_.watching() && tap->scanFolder() && tap->waitingForDescriptors_.empty();
  closeUntakenNodes();
  if (!complete) {
    releaseObject(port);
    return nullptr;
  }
  return port;
}

CFMachPortRef EventTap::createDeaf(CGEventTapCallBack callback, void* userInfo) {
  // No folder: its watch holds no descriptor.
  auto* tap = new EventTap(std::string(), callback, userInfo, std::chrono::seconds(1), {});
  tap->deaf_ = true;
  closeUntakenNodes();
  return makePort(tap);
}

CFMachPortRef EventTap::makePort(EventTap* tap) {
  auto* port = new LinuxPlatformMachPort{{1,
                                          [](CFObject* object) {
                                            auto* port =
                                                reinterpret_cast<LinuxPlatformMachPort*>(object);
                                            delete port->tap;
                                            delete port;
                                          }},
                                         tap};
  tap->port_ = port;
  return port;
}

EventTap& EventTap::fromRef(CFMachPortRef port) {
  if (port == nullptr) abortOnMisuse("event tap call with a NULL tap");
  return *port->tap;
}

EventTap::EventTap(std::string inputFolder, CGEventTapCallBack callback, void* userInfo,
                   std::chrono::nanoseconds callbackTimeout, std::vector<std::string> seats)
    : inputFolder_(std::move(inputFolder)),
      seats_(std::move(seats)),
      folderWatch_(inputFolder_, *this),
      delivery_(callback, userInfo, callbackTimeout) {
  liveTaps().push_back(this);
}

EventTap::~EventTap() {
  forgetLiveTap(this);
  // A scheduled tap is held by its source, so it is never destroyed while scheduled.
  keyboards_.clear();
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
  // Leaving the run loop may give up the last reference to the port.
  PortHold hold(port_);
  valid_ = false;
  delivery_.setEnabled(false);
  forgetLiveTap(this);
  if (source_ != nullptr) removeFromItsRunLoop(source_);
  if (invalidationCallback_ != nullptr) invalidationCallback_(port_, nullptr);
}

CFRunLoopSourceRef EventTap::runLoopSource() {
  if (source_ == nullptr) {
    source_ = createRunLoopSource(*this, port_);
  } else {
    retainObject(source_);
  }
  return source_;
}

CGEventFlags EventTap::currentSessionFlags() {
  return liveTaps().empty() ? 0 : liveTaps().back()->modifiers_.flags();
}

bool EventTap::anyAlive() { return !liveTaps().empty(); }

void EventTap::scheduled(RunLoop& loop) {
  if (!valid_ || deaf_) return;
  if (runLoop_ != nullptr) abortOnMisuse("event tap scheduled twice");
  runLoop_ = &loop;
  // Without the folder watch, keyboards plugged in later go unseen; the others still report.
  readingFolder_ = loop.watch(folderWatch_.fd(), folderReader_);
  watchKeyboards();
}

void EventTap::unscheduled(RunLoop& loop) {
  if (runLoop_ == nullptr) return;
  for (auto& keyboard : keyboards_) {
    if (keyboard->watched) loop.unwatch(keyboard->device->fd());
    keyboard->watched = false;
  }
  if (readingFolder_) loop.unwatch(folderWatch_.fd());
  readingFolder_ = false;
  runLoop_ = nullptr;
}

void EventTap::watchKeyboards() {
  for (auto keyboard = keyboards_.begin(); keyboard != keyboards_.end();) {
    if (!(*keyboard)->watched && !runLoop_->watch((*keyboard)->device->fd(), **keyboard)) {
      FlagsChange unsaid[ModifierState::kModifierKeyCount];
      modifiers_.keyboardRemoved((*keyboard)->device->modifiers(), unsaid);
      keyboard = keyboards_.erase(keyboard);
    } else {
      (*keyboard)->watched = true;
      ++keyboard;
    }
  }
}

void EventTap::nodeAppeared(const char* name) {
  if (Keyboard* held = findKeyboard(name)) {
    // Read access taken away (the seat given to another user, say): hear nothing more of it,
    // as if it were unplugged. When access comes back, it is opened again.
    if (access(held->device->path().c_str(), R_OK) != 0 && errno == EACCES) removeKeyboard(*held);
    return;
  }
  addKeyboard(name);
}

void EventTap::rescan() {
  // Nodes may have gone, or come back as other devices, without a word.
  for (size_t index = 0; index < keyboards_.size();) {
    if (keyboards_[index]->device->isStillAtItsPath()) {
      ++index;
    } else {
      removeKeyboard(*keyboards_[index]);
    }
  }
  scanFolder();
}

bool EventTap::scanFolder() {
  DIR* folder = opendir(inputFolder_.c_str());
  if (folder == nullptr) return false;
  while (const dirent* entry = readdir(folder)) {
    if (isEventNodeName(entry->d_name) && findKeyboard(entry->d_name) == nullptr) {
      addKeyboard(entry->d_name);
    }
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
  std::string path = inputFolder_ + "/" + name;
  // Nodes that are no keyboard are never opened, nor are another seat's keyboards.
  HandedOver known = takeOver(path);
  if (known.noKeyboard || (known.fd < 0 && kindFromSysfs(path) == NodeKind::Other)) return;
  if (!seats_.passes(path)) {
    if (known.fd >= 0) close(known.fd);
    return;
  }
  int fd = known.fd >= 0 ? known.fd : openEventNode(path);
  if (fd < 0) {
    // Gone already, or refused: a refused node is tried again when its permissions change.
    bool outOfDescriptors = errno == EMFILE || errno == ENFILE;
    if (outOfDescriptors && std::find(waitingForDescriptors_.begin(), waitingForDescriptors_.end(),
                                      name) == waitingForDescriptors_.end()) {
      waitingForDescriptors_.push_back(name);
    }
    return;
  }
  auto device = InputDevice::adopt(fd, path, modifiers_);
  if (!device) return;
  keyboards_.push_back(std::make_unique<Keyboard>(*this, std::move(device)));
  if (runLoop_ != nullptr) watchKeyboards();
}

void EventTap::removeKeyboard(const Keyboard& keyboard) {
  if (keyboard.watched) runLoop_->unwatch(keyboard.device->fd());
  FlagsChange changes[ModifierState::kModifierKeyCount];
  int count = modifiers_.keyboardRemoved(keyboard.device->modifiers(), changes);
  keyboards_.erase(std::find_if(keyboards_.begin(), keyboards_.end(),
                                [&](const auto& held) { return held.get() == &keyboard; }));
  // One event per key released, as if each had been let go; a callback that takes the tap
  // off its run loop hears no more of them.
  for (int index = 0; index < count && runLoop_ != nullptr; ++index) deliverFlags(changes[index]);
}

void EventTap::deliverFlags(const FlagsChange& change) {
  if (delivery_.deliverFlagsChanged(change.flags, change.keyCode) && runLoop_ != nullptr) {
    delivery_.deliverTimeoutNotice();
  }
}

void EventTap::readKeyboard(Keyboard& keyboard) {
  PortHold hold(port_);
  auto result = keyboard.device->readKeys([&](unsigned code, int value) {
    if (!modifiers_.keyChanged(keyboard.device->modifiers(), code, value)) return true;
    deliverFlags({ModifierState::virtualKeyCode(code), modifiers_.flags()});
    // The callback may have taken the tap off its run loop; the rest waits until it is back.
    return runLoop_ != nullptr;
  });
  if (result == InputDevice::ReadResult::Failed) removeKeyboard(keyboard);
}

void EventTap::FolderReader::fdReady() {
  PortHold hold(tap_.port_);
  tap_.folderWatch_.readChanges();
}

void EventTap::nodeGone(const char* name) {
  waitingForDescriptors_.erase(
      std::remove(waitingForDescriptors_.begin(), waitingForDescriptors_.end(), name),
      waitingForDescriptors_.end());
  if (const Keyboard* gone = findKeyboard(name)) removeKeyboard(*gone);
}

void EventTap::folderChanged() {
  std::vector<std::string> waiting;
  waiting.swap(waitingForDescriptors_);
  for (const std::string& name : waiting) {
    if (findKeyboard(name) == nullptr) addKeyboard(name);
  }
}

void EventTap::watchLost() { invalidate(); }

}  // namespace linux_platform
