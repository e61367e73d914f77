#include "FakePlatform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sstream>

#include "FillPipe.h"
#include "FnKeyMonitor.h"
#include "Interposed.h"

namespace fake {

namespace {

struct FakeEvent {
  CGEventFlags flags;
  int64_t keyCode;
};

constexpr int kTaps = 4;
char tapObjects[kTaps], sourceObjects[kTaps], runLoopObject, proxyObject, allocatorObject,
    commonModesObject, powerPortObject, powerSourceObject, darwinCenterObject,
    sessionDictionaryObject, trueObject, falseObject, probeObject, timerObject, writerStopObject,
    writerStopSourceObject;

Script current;
FnKeyMonitor* currentMonitor = nullptr;
int tapsCreated = 0;
CFMachPortInvalidationCallBack invalidationCallbacks[kTaps];
IOServiceInterestCallback powerCallback = nullptr;
void* powerRefcon = nullptr;
int trustTests = 0;
CFNotificationCallback consoleObserverCallback = nullptr;
void* consoleObserver = nullptr;
std::vector<std::string> log;
std::deque<FakeEvent> events;
int capturePipe[2] = {-1, -1};
int savedStdout = -1;
CFRunLoopTimerCallBack timerCallback = nullptr;
void* timerInfo = nullptr;
CFFileDescriptorCallBack writerStopCallback = nullptr;
void* writerStopInfo = nullptr;
bool writerStopCallbackEnabled = false;
bool readerStopped = false;
// Bytes of filler still in the pipe, ahead of what the monitor wrote.
size_t fillerLeft = 0;

// The writer's stop, once it has stopped.
bool stoppedIsReadable() {
  int stopped = currentMonitor == nullptr ? -1 : currentMonitor->output.stoppedDescriptor();
  pollfd ready{stopped, POLLIN, 0};
  return stopped >= 0 && poll(&ready, 1, 0) == 1;
}

// Until the output's writer, if it runs, sleeps with nothing it can do, or has stopped; a
// while at most, so that a writer that never sleeps again shows in the log instead of a hang.
void waitForTheWriter() {
  if (currentMonitor == nullptr || currentMonitor->output.stoppedDescriptor() < 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!interposed::writerAsleep() && !stoppedIsReadable() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Moves what the monitor wrote so far into the log.
void readOutput() {
  char buffer[4096];
  ssize_t length;
  while ((length = read(capturePipe[0], buffer, sizeof buffer)) > 0) {
    size_t skipped = std::min(fillerLeft, static_cast<size_t>(length));
    fillerLeft -= skipped;
    if (static_cast<size_t>(length) == skipped) continue;
    log.push_back("wrote " +
                  std::string(buffer + skipped, static_cast<size_t>(length) - skipped));
  }
}

// Moves what the monitor wrote since the last call into the log, once its writer has written
// all it can, so that the log shows when each line became readable.
void collectOutput() {
  if (capturePipe[0] < 0 || readerStopped) return;
  waitForTheWriter();
  readOutput();
}

std::string nameOf(const void* pointer) {
  if (pointer == nullptr) return "null";
  for (int index = 0; index < kTaps; ++index) {
    std::string number = index == 0 ? "" : std::to_string(index + 1);
    if (pointer == &tapObjects[index]) return "tap" + number;
    if (pointer == &sourceObjects[index]) return "source" + number;
  }
  if (pointer == &runLoopObject) return "runLoop";
  if (pointer == &allocatorObject) return "defaultAllocator";
  if (pointer == &commonModesObject) return "commonModes";
  if (pointer == &powerPortObject) return "powerPort";
  if (pointer == &powerSourceObject) return "powerSource";
  if (pointer == &darwinCenterObject) return "darwinCenter";
  if (pointer == &sessionDictionaryObject) return "sessionDictionary";
  if (pointer == &trueObject) return "true";
  if (pointer == &falseObject) return "false";
  if (pointer == &probeObject) return "probe";
  if (pointer == &timerObject) return "timer";
  if (pointer == &writerStopObject) return "writerStop";
  if (pointer == &writerStopSourceObject) return "writerStopSource";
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

int indexOf(CFMachPortRef port) {
  return static_cast<int>(reinterpret_cast<char*>(port) - tapObjects);
}

}  // namespace

CFMachPortRef tap(int number) { return reinterpret_cast<CFMachPortRef>(&tapObjects[number - 1]); }
CFRunLoopSourceRef source(int number) {
  return reinterpret_cast<CFRunLoopSourceRef>(&sourceObjects[number - 1]);
}
CFRunLoopRef runLoop() { return reinterpret_cast<CFRunLoopRef>(&runLoopObject); }
CGEventTapProxy proxy() { return reinterpret_cast<CGEventTapProxy>(&proxyObject); }
IONotificationPortRef powerPort() {
  return reinterpret_cast<IONotificationPortRef>(&powerPortObject);
}

CGEventRef event(CGEventFlags flags, int64_t keyCode) {
  events.push_back({flags, keyCode});
  return reinterpret_cast<CGEventRef>(&events.back());
}

void invalidate(CFMachPortRef port) {
  record("invalidated " + nameOf(port));
  if (CFMachPortInvalidationCallBack callback = invalidationCallbacks[indexOf(port)]) {
    callback(port, nullptr);
  }
}

void sendPowerMessage(uint32_t messageType, void* messageArgument) {
  std::ostringstream call;
  call << "power message 0x" << std::hex << messageType;
  record(call.str());
  powerCallback(powerRefcon, 0, messageType, messageArgument);
}

void postConsoleSessionChanged() {
  record("console session changed");
  if (consoleObserverCallback == nullptr) return;
  consoleObserverCallback(reinterpret_cast<CFNotificationCenterRef>(&darwinCenterObject),
                          consoleObserver, CFSTR(kCGNotifyGUIConsoleSessionChanged), nullptr,
                          nullptr);
}

void fireTimer() {
  record("timer fires");
  if (timerCallback == nullptr) return;
  timerCallback(reinterpret_cast<CFRunLoopTimerRef>(&timerObject), timerInfo);
}

void stopReadingAndFillOutput() {
  collectOutput();
  readerStopped = true;
  if (fcntl(capturePipe[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
  fillerLeft += fillPipe(capturePipe[1]);
  if (errno != EAGAIN || fcntl(capturePipe[1], F_SETFL, 0) != 0) std::abort();
}

void drainOutput() {
  // The room made wakes a writer that waits for it.
  if (interposed::writerAsleep() && interposed::writerWaitsForRoom()) interposed::expectWake();
  readerStopped = false;
  readOutput();
  collectOutput();
}

void closeReader() {
  collectOutput();
  record("reader closes");
  close(capturePipe[0]);
  capturePipe[0] = -1;
}

void writerStopped() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!stoppedIsReadable() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  record(stoppedIsReadable() ? "writer stopped" : "writer still running");
  if (!writerStopCallbackEnabled) return;
  writerStopCallbackEnabled = false;
  writerStopCallback(reinterpret_cast<CFFileDescriptorRef>(&writerStopObject),
                     kCFFileDescriptorReadCallBack, writerStopInfo);
}

Script& script() { return current; }

void begin(Script script, FnKeyMonitor* monitor) {
  current = std::move(script);
  currentMonitor = monitor;
  tapsCreated = 0;
  trustTests = 0;
  consoleObserverCallback = nullptr;
  consoleObserver = nullptr;
  for (auto& callback : invalidationCallbacks) callback = nullptr;
  timerCallback = nullptr;
  writerStopCallback = nullptr;
  writerStopCallbackEnabled = false;
  readerStopped = false;
  fillerLeft = 0;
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
  if (currentMonitor != nullptr) currentMonitor->output.finish();
  collectOutput();
  currentMonitor = nullptr;
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  if (capturePipe[0] >= 0) close(capturePipe[0]);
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
  return ++fake::trustTests == 1 ? fake::current.trusted : fake::current.trustedLater;
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
  std::ostringstream call;
  call << "CGEventTapCreate(" << location << ", " << placement << ", " << options << ", 0x"
       << std::hex << eventsOfInterest << ", "
       << (callback == eventCallback ? "eventCallback" : callback == nullptr ? "null" : "callout")
       << ", " << nameOf(userInfo) << ")";
  record(call.str());
  if (eventsOfInterest == CGEventMaskBit(kCGEventKeyDown)) {
    return fake::current.keyEventTapGranted ? reinterpret_cast<CFMachPortRef>(&fake::probeObject)
                                            : nullptr;
  }
  bool refused = fake::current.refuseTap ||
                 (fake::tapsCreated > 0 && fake::current.refuseNewTap) ||
                 fake::tapsCreated == fake::kTaps;
  if (refused) return nullptr;
  return fake::tap(++fake::tapsCreated);
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order) {
  record("CFMachPortCreateRunLoopSource(" + nameOf(allocator) + ", " + nameOf(port) + ", " +
         std::to_string(order) + ")");
  if (fake::current.refuseSource) return nullptr;
  return fake::source(fake::indexOf(port) + 1);
}

void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
  record("CFMachPortSetInvalidationCallBack(" + nameOf(port) + ", " +
         (callout == nullptr ? "null" : "callout") + ")");
  fake::invalidationCallbacks[fake::indexOf(port)] = callout;
}

Boolean CFMachPortIsValid(CFMachPortRef port) {
  record("CFMachPortIsValid(" + nameOf(port) + ")");
  return port == fake::tap() ? fake::current.firstTapValid : fake::current.laterTapsValid;
}

// Calls the callback, as the system does: a monitor that left it set would hear of its own
// teardown.
void CFMachPortInvalidate(CFMachPortRef port) {
  record("CFMachPortInvalidate(" + nameOf(port) + ")");
  if (port == reinterpret_cast<CFMachPortRef>(&fake::probeObject)) return;
  if (CFMachPortInvalidationCallBack callback = fake::invalidationCallbacks[fake::indexOf(port)]) {
    fake::invalidationCallbacks[fake::indexOf(port)] = nullptr;
    callback(port, nullptr);
  }
}

CFRunLoopRef CFRunLoopGetMain(void) {
  record("CFRunLoopGetMain");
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

CGEventFlags CGEventGetFlags(CGEventRef event) {
  record("CGEventGetFlags(" + nameOf(event) + ")");
  return reinterpret_cast<fake::FakeEvent*>(event)->flags;
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  record("CGEventGetIntegerValueField(" + nameOf(event) + ", " + std::to_string(field) + ")");
  return field == kCGKeyboardEventKeycode ? reinterpret_cast<fake::FakeEvent*>(event)->keyCode : 0;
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

const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(&fake::falseObject);

namespace {

// The strings the monitor passes are its CFSTR constants: C text with the platform layer's
// CFSTR, constant CFString objects with Apple's, which CoreFoundation itself reads.
std::string textOf(const void* string) {
  if (string == nullptr) return "null";
#if defined(__APPLE__)
  char text[128];
  if (!CFStringGetCString(static_cast<CFStringRef>(string), text, sizeof text,
                          kCFStringEncodingUTF8)) {
    std::abort();
  }
  return text;
#else
  return static_cast<const char*>(string);
#endif
}

}  // namespace

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void) {
  record("CFNotificationCenterGetDarwinNotifyCenter");
  return reinterpret_cast<CFNotificationCenterRef>(&fake::darwinCenterObject);
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, CFStringRef name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior) {
  record("CFNotificationCenterAddObserver(" + nameOf(center) + ", " + nameOf(observer) + ", " +
         (callBack == nullptr ? "null" : "callout") + ", " + textOf(name) + ", " +
         nameOf(object) + ", " + std::to_string(suspensionBehavior) + ")");
  fake::consoleObserverCallback = callBack;
  fake::consoleObserver = const_cast<void*>(observer);
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        CFNotificationName name, const void* object) {
  record("CFNotificationCenterRemoveObserver(" + nameOf(center) + ", " + nameOf(observer) + ", " +
         textOf(name) + ", " + nameOf(object) + ")");
  fake::consoleObserverCallback = nullptr;
  fake::consoleObserver = nullptr;
}

CFDictionaryRef CGSessionCopyCurrentDictionary(void) {
  record("CGSessionCopyCurrentDictionary");
  if (fake::current.console == fake::Console::NoDictionary) return nullptr;
  return reinterpret_cast<CFDictionaryRef>(&fake::sessionDictionaryObject);
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  record("CFDictionaryGetValue(" + nameOf(theDict) + ", " + textOf(key) + ")");
  switch (fake::current.console) {
    case fake::Console::On:
      return &fake::trueObject;
    case fake::Console::Away:
      return &fake::falseObject;
    default:
      return nullptr;
  }
}

bool CGPreflightPostEventAccess(void) {
  record("CGPreflightPostEventAccess");
  return fake::current.postEventAccess;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) { return fake::kNow; }

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  std::ostringstream call;
  call << "CFRunLoopTimerCreate(" << nameOf(allocator) << ", " << fireDate << ", " << interval
       << ", " << flags << ", " << order << ", " << (callout == nullptr ? "null" : "callout")
       << ", " << (context == nullptr ? "null" : nameOf(context->info)) << ")";
  record(call.str());
  fake::timerCallback = callout;
  fake::timerInfo = context == nullptr ? nullptr : context->info;
  return reinterpret_cast<CFRunLoopTimerRef>(&fake::timerObject);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  record("CFRunLoopAddTimer(" + nameOf(rl) + ", " + nameOf(timer) + ", " + nameOf(mode) + ")");
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  std::ostringstream call;
  call << "CFRunLoopTimerSetNextFireDate(" << nameOf(timer) << ", " << fireDate << ")";
  record(call.str());
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  record("CFRunLoopTimerInvalidate(" + nameOf(timer) + ")");
  fake::timerCallback = nullptr;
}

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator,
                                           CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context) {
  bool stopped = fake::currentMonitor != nullptr &&
                 fd == fake::currentMonitor->output.stoppedDescriptor();
  record("CFFileDescriptorCreate(" + nameOf(allocator) + ", " +
         (stopped ? "stopped" : std::to_string(fd)) + ", " + (closeOnInvalidate ? "true" : "false") +
         ", " + (callout == nullptr ? "null" : "callout") + ")");
  fake::writerStopCallback = callout;
  fake::writerStopInfo = context == nullptr ? nullptr : context->info;
  return reinterpret_cast<CFFileDescriptorRef>(&fake::writerStopObject);
}

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator,
                                                       CFFileDescriptorRef f, CFIndex order) {
  record("CFFileDescriptorCreateRunLoopSource(" + nameOf(allocator) + ", " + nameOf(f) + ", " +
         std::to_string(order) + ")");
  return reinterpret_cast<CFRunLoopSourceRef>(&fake::writerStopSourceObject);
}

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
  record("CFFileDescriptorEnableCallBacks(" + nameOf(f) + ", " + std::to_string(callBackTypes) +
         ")");
  if ((callBackTypes & kCFFileDescriptorReadCallBack) != 0) {
    fake::writerStopCallbackEnabled = true;
  }
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
  record("CFFileDescriptorInvalidate(" + nameOf(f) + ")");
  fake::writerStopCallback = nullptr;
  fake::writerStopCallbackEnabled = false;
}
