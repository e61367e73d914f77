#include "FakePlatform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sstream>

#include "FnKeyMonitor.h"

namespace fake {

namespace {

struct FakeEvent {
  CGEventFlags flags;
};

char tapObjects[2], sourceObjects[2], runLoopObject, proxyObject, allocatorObject,
    commonModesObject, powerPortObject, powerSourceObject;

Script current;
const void* currentMonitor = nullptr;
int tapsCreated = 0;
CFMachPortInvalidationCallBack invalidationCallback = nullptr;
IOServiceInterestCallback powerCallback = nullptr;
void* powerRefcon = nullptr;
std::vector<std::string> log;
std::deque<FakeEvent> events;
int capturePipe[2] = {-1, -1};
int savedStdout = -1;

// Moves what the monitor wrote since the last call into the log, so that the log shows when
// each line became readable.
void collectOutput() {
  if (capturePipe[0] < 0) return;
  char buffer[4096];
  ssize_t length;
  while ((length = read(capturePipe[0], buffer, sizeof buffer)) > 0) {
    log.push_back("wrote " + std::string(buffer, static_cast<size_t>(length)));
  }
}

std::string nameOf(const void* pointer) {
  if (pointer == nullptr) return "null";
  if (pointer == &tapObjects[0]) return "tap";
  if (pointer == &tapObjects[1]) return "tap2";
  if (pointer == &sourceObjects[0]) return "source";
  if (pointer == &sourceObjects[1]) return "source2";
  if (pointer == &runLoopObject) return "runLoop";
  if (pointer == &allocatorObject) return "defaultAllocator";
  if (pointer == &commonModesObject) return "commonModes";
  if (pointer == &powerPortObject) return "powerPort";
  if (pointer == &powerSourceObject) return "powerSource";
  if (pointer == currentMonitor) return "monitor";
  if (pointer == reinterpret_cast<const void*>(&eventCallback)) return "eventCallback";
  for (const FakeEvent& event : events) {
    if (pointer == &event) return "event";
  }
  return "unknown";
}

void record(const std::string& call) {
  collectOutput();
  log.push_back(call);
}

}  // namespace

CFMachPortRef tap() { return reinterpret_cast<CFMachPortRef>(&tapObjects[0]); }
CFMachPortRef secondTap() { return reinterpret_cast<CFMachPortRef>(&tapObjects[1]); }
CFRunLoopSourceRef source() { return reinterpret_cast<CFRunLoopSourceRef>(&sourceObjects[0]); }
CFRunLoopRef runLoop() { return reinterpret_cast<CFRunLoopRef>(&runLoopObject); }
CGEventTapProxy proxy() { return reinterpret_cast<CGEventTapProxy>(&proxyObject); }
IONotificationPortRef powerPort() {
  return reinterpret_cast<IONotificationPortRef>(&powerPortObject);
}

CGEventRef event(CGEventFlags flags) {
  events.push_back({flags});
  return reinterpret_cast<CGEventRef>(&events.back());
}

void invalidate(CFMachPortRef port) {
  record("invalidated " + nameOf(port));
  invalidationCallback(port, nullptr);
}

void sendPowerMessage(uint32_t messageType, void* messageArgument) {
  std::ostringstream call;
  call << "power message 0x" << std::hex << messageType;
  record(call.str());
  powerCallback(powerRefcon, 0, messageType, messageArgument);
}

Script& script() { return current; }

void begin(Script script, const void* monitor) {
  current = std::move(script);
  currentMonitor = monitor;
  tapsCreated = 0;
  log.clear();
  events.clear();
  std::fflush(stdout);
  if (pipe(capturePipe) != 0 || fcntl(capturePipe[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
  savedStdout = dup(STDOUT_FILENO);
  dup2(capturePipe[1], STDOUT_FILENO);
}

std::vector<std::string> end() {
  std::fflush(stdout);
  collectOutput();
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(capturePipe[0]);
  close(capturePipe[1]);
  capturePipe[0] = capturePipe[1] = -1;
  return log;
}

}  // namespace fake

using fake::nameOf;
using fake::record;

const CFAllocatorRef kCFAllocatorDefault = reinterpret_cast<CFAllocatorRef>(&fake::allocatorObject);
const CFRunLoopMode kCFRunLoopCommonModes =
    reinterpret_cast<CFRunLoopMode>(&fake::commonModesObject);

Boolean AXIsProcessTrusted(void) {
  record("AXIsProcessTrusted");
  return fake::current.trusted;
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
  std::ostringstream call;
  call << "CGEventTapCreate(" << location << ", " << placement << ", " << options << ", 0x"
       << std::hex << eventsOfInterest << ", " << nameOf(reinterpret_cast<const void*>(callback))
       << ", " << nameOf(userInfo) << ")";
  record(call.str());
  bool refused = fake::current.refuseTap || (fake::tapsCreated > 0 && fake::current.refuseNewTap);
  if (refused) return nullptr;
  return reinterpret_cast<CFMachPortRef>(&fake::tapObjects[fake::tapsCreated++ == 0 ? 0 : 1]);
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order) {
  record("CFMachPortCreateRunLoopSource(" + nameOf(allocator) + ", " + nameOf(port) + ", " +
         std::to_string(order) + ")");
  if (fake::current.refuseSource) return nullptr;
  bool second = port == fake::secondTap();
  return reinterpret_cast<CFRunLoopSourceRef>(&fake::sourceObjects[second ? 1 : 0]);
}

void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
  record("CFMachPortSetInvalidationCallBack(" + nameOf(port) + ")");
  fake::invalidationCallback = callout;
}

Boolean CFMachPortIsValid(CFMachPortRef port) {
  record("CFMachPortIsValid(" + nameOf(port) + ")");
  return port == fake::secondTap() ? fake::current.secondTapValid : fake::current.firstTapValid;
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
  record("CFRunLoopGetCurrent");
  return fake::runLoop();
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  record("CFRunLoopAddSource(" + nameOf(rl) + ", " + nameOf(source) + ", " + nameOf(mode) + ")");
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  record("CFRunLoopRemoveSource(" + nameOf(rl) + ", " + nameOf(source) + ", " + nameOf(mode) + ")");
}

void CFRunLoopRun(void) {
  record("CFRunLoopRun");
  if (fake::current.whileRunning) fake::current.whileRunning();
  record("CFRunLoopRun returns");
}

void CFRunLoopStop(CFRunLoopRef rl) { record("CFRunLoopStop(" + nameOf(rl) + ")"); }

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
  record("CGEventTapEnable(" + nameOf(tap) + ", " + (enable ? "true" : "false") + ")");
}

bool CGEventTapIsEnabled(CFMachPortRef tap) {
  record("CGEventTapIsEnabled(" + nameOf(tap) + ")");
  return fake::current.tapEnabled;
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
  record("CGEventGetFlags(" + nameOf(event) + ")");
  return reinterpret_cast<fake::FakeEvent*>(event)->flags;
}

CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID) {
  record("CGEventSourceFlagsState(" + std::to_string(stateID) + ")");
  return fake::current.sessionFlags;
}

void CFRelease(CFTypeRef cf) { record("CFRelease(" + nameOf(cf) + ")"); }

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
  record("IORegisterForSystemPower(" + nameOf(refcon) + ")");
  if (fake::current.refusePowerRegistration) return IO_OBJECT_NULL;
  fake::powerCallback = callback;
  fake::powerRefcon = refcon;
  *thePortRef = fake::powerPort();
  *notifier = fake::kPowerNotifier;
  return fake::kPowerConnection;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  record("IONotificationPortGetRunLoopSource(" + nameOf(notify) + ")");
  return reinterpret_cast<CFRunLoopSourceRef>(&fake::powerSourceObject);
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
  record("IOAllowPowerChange(" + std::to_string(kernelPort) + ", " +
         std::to_string(notificationID) + ")");
  return kIOReturnSuccess;
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
  record("IODeregisterForSystemPower(" + std::to_string(*notifier) + ")");
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  record("IOServiceClose(" + std::to_string(connect) + ")");
  return kIOReturnSuccess;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  record("IONotificationPortDestroy(" + nameOf(notify) + ")");
}
