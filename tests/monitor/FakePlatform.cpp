#include "FakePlatform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <thread>

#include "FillPipe.h"
#include "Interposed.h"

namespace fake {

namespace {

struct FakeEvent {
  CGEventFlags flags;
  int64_t keyCode;
};

struct Tap {
  bool enabled = false;
  bool valid = true;
  CFMachPortInvalidationCallBack invalidationCallback = nullptr;
};

constexpr int kTaps = 4;
char tapObjects[kTaps], sourceObjects[kTaps], runLoopObject, proxyObject, allocatorObject,
    commonModesObject, powerPortObject, powerSourceObject, darwinCenterObject,
    sessionDictionaryObject, trueObject, falseObject, probeObject, timerObject, writerStopObject,
    writerStopSourceObject;
constexpr io_connect_t kPowerConnection = 7;
constexpr io_object_t kPowerNotifier = 9;

Script current;
int tapsCreated = 0;
int trustTests = 0;
std::map<std::string, Tap> taps;
std::set<std::string> onLoop, owned;
std::vector<std::string> faults, happened;
std::string listening = "listening: none";
std::vector<intptr_t> allowed;
// The callback and userInfo of the latest tap made for the monitor.
CGEventTapCallBack tapCallback = nullptr;
void* tapUserInfo = nullptr;
IOServiceInterestCallback powerCallback = nullptr;
void* powerRefcon = nullptr;
CFNotificationCallback consoleObserverCallback = nullptr;
const void* consoleObserver = nullptr;
CFRunLoopTimerCallBack timerCallback = nullptr;
void* timerInfo = nullptr;
CFAbsoluteTime timerDue = 0;
CFFileDescriptorCallBack writerStopCallback = nullptr;
void* writerStopInfo = nullptr;
bool writerStopCallbackEnabled = false;
// The fake's own copy of the descriptor the writer's stop is told on, which outlives the
// writer's: -1 while no writer has been watched.
int stopped = -1;
std::deque<FakeEvent> events;
int capturePipe[2] = {-1, -1};
int savedStdout = -1;
bool readerStopped = false;
// Bytes of filler still in the pipe, ahead of what the monitor wrote.
size_t fillerLeft = 0;
std::string written;
size_t linesInHistory = 0;

std::string nameOf(const void* pointer) {
  if (pointer == nullptr) return "null";
  for (int index = 0; index < kTaps; ++index) {
    std::string number = index == 0 ? "" : std::to_string(index + 1);
    if (pointer == &tapObjects[index]) return "tap" + number;
    if (pointer == &sourceObjects[index]) return "source" + number;
  }
  const std::pair<const void*, const char*> names[] = {
      {&runLoopObject, "runLoop"},
      {&allocatorObject, "defaultAllocator"},
      {&commonModesObject, "commonModes"},
      {&powerPortObject, "powerPort"},
      {&powerSourceObject, "powerSource"},
      {&darwinCenterObject, "darwinCenter"},
      {&sessionDictionaryObject, "sessionDictionary"},
      {&probeObject, "probe"},
      {&timerObject, "timer"},
      {&writerStopObject, "writerStop"},
      {&writerStopSourceObject, "writerStopSource"}};
  for (const auto& [object, name] : names) {
    if (pointer == object) return name;
  }
  return "unknown";
}

void fault(const std::string& what) { faults.push_back(what); }

// The monitor uses `object` in `call`: it must hold it.
bool uses(const void* object, const char* call) {
  if (owned.count(nameOf(object)) != 0) return true;
  fault(std::string(call) + " on " + nameOf(object) + ", which the monitor does not hold");
  return false;
}

// The monitor is given `object`, of which the fake hands out one at a time.
void gives(const void* object, const char* call) {
  if (!owned.insert(nameOf(object)).second) {
    fault(std::string(call) + " gave " + nameOf(object) + " while the monitor held it");
  }
}

void onTheMainLoop(CFRunLoopRef rl, CFRunLoopMode mode, const char* call) {
  if (rl != reinterpret_cast<CFRunLoopRef>(&runLoopObject)) {
    fault(std::string(call) + " on a run loop other than the main one");
  }
  if (mode != reinterpret_cast<CFRunLoopMode>(&commonModesObject)) {
    fault(std::string(call) + " in a mode other than the common modes");
  }
}

// The writer's stop, once it has stopped.
bool stoppedIsReadable() {
  pollfd ready{stopped, POLLIN, 0};
  return stopped >= 0 && poll(&ready, 1, 0) == 1;
}

// Until the output's writer, if it runs, sleeps with nothing it can do, or has stopped; a
// while at most, so that a writer that never sleeps again shows as lines missing, not a hang.
void waitForTheWriter() {
  if (stopped < 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!interposed::writerAsleep() && !stoppedIsReadable() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The lines written whole so far.
std::vector<std::string> linesWritten() {
  std::vector<std::string> lines;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Moves what the monitor wrote so far out of the pipe, into the history as each line comes.
void readOutput() {
  char buffer[4096];
  ssize_t length;
  while (capturePipe[0] >= 0 && (length = read(capturePipe[0], buffer, sizeof buffer)) > 0) {
    size_t skipped = std::min(fillerLeft, static_cast<size_t>(length));
    fillerLeft -= skipped;
    written.append(buffer + skipped, static_cast<size_t>(length) - skipped);
  }
  std::vector<std::string> lines = linesWritten();
  for (; linesInHistory < lines.size(); ++linesInHistory) {
    happened.push_back("said " + lines[linesInHistory]);
  }
}

// Takes what the monitor wrote, once its writer has written all it can, so that the history
// shows when each line became readable.
void collectOutput() {
  if (capturePipe[0] < 0 || readerStopped) return;
  waitForTheWriter();
  readOutput();
}

// The taps that receive events: enabled, valid, and with their source on the main loop.
void noteListening() {
  std::string now;
  for (int index = 0; index < tapsCreated; ++index) {
    std::string number = index == 0 ? "" : std::to_string(index + 1);
    const Tap& tap = taps["tap" + number];
    if (tap.enabled && tap.valid && onLoop.count("source" + number) != 0) {
      now += (now.empty() ? "" : ", ") + ("tap" + number);
    }
  }
  now = "listening: " + (now.empty() ? std::string("none") : now);
  if (now == listening) return;
  listening = now;
  happened.push_back(now);
}

// Before each call the monitor makes: what it wrote until then is read.
void calling() { collectOutput(); }

}  // namespace

void PrintTo(const Held& held, std::ostream* out) {
  auto list = [out](const char* title, const std::set<std::string>& names) {
    *out << title << " {";
    for (const std::string& name : names) *out << " " << name;
    *out << " }";
  };
  *out << "taps {";
  for (const auto& [name, state] : held.taps) *out << " " << name << ": " << state << ";";
  *out << " } ";
  list("on the loop", held.onLoop);
  list(" owned", held.owned);
  list(" observed", held.observed);
}

Held held() {
  Held now;
  for (const auto& [name, tap] : taps) {
    now.taps[name] =
        std::string(tap.enabled ? "enabled" : "disabled") + (tap.valid ? "" : ", invalidated");
  }
  now.onLoop = onLoop;
  now.owned = owned;
  if (consoleObserverCallback != nullptr) now.observed.insert("console session");
  if (powerCallback != nullptr) now.observed.insert("power");
  if (writerStopCallback != nullptr && writerStopCallbackEnabled) {
    now.observed.insert("writer's stop");
  }
  return now;
}

std::vector<std::string> said() {
  collectOutput();
  return linesWritten();
}

std::vector<std::string> history() {
  collectOutput();
  return happened;
}

std::vector<intptr_t> powerChangesAllowed() { return allowed; }

CFAbsoluteTime secondReadingDue() { return onLoop.count("timer") != 0 ? timerDue : 0; }

CGEventRef event(CGEventFlags flags, int64_t keyCode) {
  events.push_back({flags, keyCode});
  return reinterpret_cast<CGEventRef>(&events.back());
}

CGEventRef callBack(CGEventType type, CGEventRef event) {
  if (tapCallback == nullptr) std::abort();
  collectOutput();
  // The system disables a tap before it says so.
  if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    taps["tap" + (tapsCreated == 1 ? std::string() : std::to_string(tapsCreated))].enabled = false;
    noteListening();
  }
  return tapCallback(reinterpret_cast<CGEventTapProxy>(&proxyObject), type, event, tapUserInfo);
}

void invalidate(int number) {
  collectOutput();
  std::string name = number == 1 ? "tap" : "tap" + std::to_string(number);
  Tap& tap = taps[name];
  tap.valid = false;
  noteListening();
  if (CFMachPortInvalidationCallBack callback = tap.invalidationCallback) {
    tap.invalidationCallback = nullptr;
    callback(reinterpret_cast<CFMachPortRef>(&tapObjects[number - 1]), nullptr);
  }
}

void sendPowerMessage(uint32_t messageType, void* messageArgument) {
  collectOutput();
  if (powerCallback != nullptr) powerCallback(powerRefcon, 0, messageType, messageArgument);
}

void postConsoleSessionChanged() {
  collectOutput();
  if (consoleObserverCallback == nullptr) return;
  consoleObserverCallback(reinterpret_cast<CFNotificationCenterRef>(&darwinCenterObject),
                          const_cast<void*>(consoleObserver),
                          CFSTR(kCGNotifyGUIConsoleSessionChanged), nullptr, nullptr);
}

void fireTimer() {
  collectOutput();
  if (onLoop.count("timer") == 0) return;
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
  close(capturePipe[0]);
  capturePipe[0] = -1;
}

bool writerStopped() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!stoppedIsReadable() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (!stoppedIsReadable()) return false;
  if (writerStopCallback == nullptr || !writerStopCallbackEnabled) return true;
  // A read callback is one-shot: it is enabled again only by asking.
  writerStopCallbackEnabled = false;
  writerStopCallback(reinterpret_cast<CFFileDescriptorRef>(&writerStopObject),
                     kCFFileDescriptorReadCallBack, writerStopInfo);
  return true;
}

Script& script() { return current; }

void begin(Script script) {
  current = std::move(script);
  tapsCreated = 0;
  trustTests = 0;
  taps.clear();
  onLoop.clear();
  owned.clear();
  faults.clear();
  happened.clear();
  listening = "listening: none";
  allowed.clear();
  tapCallback = nullptr;
  tapUserInfo = nullptr;
  powerCallback = nullptr;
  powerRefcon = nullptr;
  consoleObserverCallback = nullptr;
  consoleObserver = nullptr;
  timerCallback = nullptr;
  timerInfo = nullptr;
  timerDue = 0;
  writerStopCallback = nullptr;
  writerStopInfo = nullptr;
  writerStopCallbackEnabled = false;
  stopped = -1;
  events.clear();
  readerStopped = false;
  fillerLeft = 0;
  written.clear();
  linesInHistory = 0;
  std::fflush(stdout);
  if (pipe(capturePipe) != 0 || fcntl(capturePipe[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
  savedStdout = dup(STDOUT_FILENO);
  dup2(capturePipe[1], STDOUT_FILENO);
}

Outcome end() {
  std::fflush(stdout);
  readerStopped = false;
  collectOutput();
  Outcome outcome{linesWritten(), held(), faults};
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  if (capturePipe[0] >= 0) close(capturePipe[0]);
  close(capturePipe[1]);
  capturePipe[0] = capturePipe[1] = -1;
  if (stopped >= 0) close(stopped);
  stopped = -1;
  return outcome;
}

}  // namespace fake

using fake::calling;
using fake::fault;
using fake::gives;
using fake::nameOf;
using fake::noteListening;
using fake::onTheMainLoop;
using fake::uses;

const CFAllocatorRef kCFAllocatorDefault = reinterpret_cast<CFAllocatorRef>(&fake::allocatorObject);
const CFRunLoopMode kCFRunLoopCommonModes =
    reinterpret_cast<CFRunLoopMode>(&fake::commonModesObject);

Boolean AXIsProcessTrusted(void) {
  calling();
  return ++fake::trustTests == 1 ? fake::current.trusted : fake::current.trustedLater;
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
  calling();
  if (location != kCGSessionEventTap || options != kCGEventTapOptionDefault ||
      callback == nullptr) {
    fault("a tap made elsewhere than the session, or one that may not act, or without a callback");
  }
  if (eventsOfInterest == CGEventMaskBit(kCGEventKeyDown)) {
    // Asking may not put a tap ahead of the monitor's.
    if (placement != kCGTailAppendEventTap) fault("the tap that asks is not at the tail");
    if (!fake::current.keyEventTapGranted) return nullptr;
    gives(&fake::probeObject, "CGEventTapCreate");
    fake::taps["probe"] = {};
    return reinterpret_cast<CFMachPortRef>(&fake::probeObject);
  }
  if (eventsOfInterest != CGEventMaskBit(kCGEventFlagsChanged)) {
    fault("a tap for events other than flags changes");
  }
  if (placement != kCGHeadInsertEventTap) fault("the monitor's tap is not at the head");
  bool refused = fake::current.refuseTap || (fake::tapsCreated > 0 && fake::current.refuseNewTap) ||
                 fake::tapsCreated == fake::kTaps;
  if (refused) return nullptr;
  CFMachPortRef tap = reinterpret_cast<CFMachPortRef>(&fake::tapObjects[fake::tapsCreated++]);
  gives(tap, "CGEventTapCreate");
  fake::Tap& made = fake::taps[nameOf(tap)];
  made.valid = fake::tapsCreated == 1 ? fake::current.firstTapValid : fake::current.laterTapsValid;
  fake::tapCallback = callback;
  fake::tapUserInfo = userInfo;
  return tap;
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex) {
  calling();
  if (allocator != kCFAllocatorDefault) fault("a source from another allocator");
  if (!uses(port, "CFMachPortCreateRunLoopSource") || fake::current.refuseSource) return nullptr;
  if (port == reinterpret_cast<CFMachPortRef>(&fake::probeObject)) {
    fault("the tap that asks was given a source");
    return nullptr;
  }
  CFRunLoopSourceRef source = reinterpret_cast<CFRunLoopSourceRef>(
      &fake::sourceObjects[reinterpret_cast<char*>(port) - fake::tapObjects]);
  gives(source, "CFMachPortCreateRunLoopSource");
  return source;
}

void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
  calling();
  if (uses(port, "CFMachPortSetInvalidationCallBack")) {
    fake::taps[nameOf(port)].invalidationCallback = callout;
  }
}

Boolean CFMachPortIsValid(CFMachPortRef port) {
  calling();
  return uses(port, "CFMachPortIsValid") && fake::taps[nameOf(port)].valid;
}

// Calls the callback, as the system does: a monitor that left it set would hear of its own
// teardown.
void CFMachPortInvalidate(CFMachPortRef port) {
  calling();
  if (!uses(port, "CFMachPortInvalidate")) return;
  fake::Tap& tap = fake::taps[nameOf(port)];
  if (!tap.valid) return;
  tap.valid = false;
  noteListening();
  if (CFMachPortInvalidationCallBack callback = tap.invalidationCallback) {
    tap.invalidationCallback = nullptr;
    callback(port, nullptr);
  }
}

CFRunLoopRef CFRunLoopGetMain(void) { return reinterpret_cast<CFRunLoopRef>(&fake::runLoopObject); }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  calling();
  onTheMainLoop(rl, mode, "CFRunLoopAddSource");
  // The power port's source is the port's own, not a reference of the monitor's.
  if (source != reinterpret_cast<CFRunLoopSourceRef>(&fake::powerSourceObject) &&
      !uses(source, "CFRunLoopAddSource")) {
    return;
  }
  if (!fake::onLoop.insert(nameOf(source)).second) fault(nameOf(source) + " added twice");
  noteListening();
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  calling();
  onTheMainLoop(rl, mode, "CFRunLoopRemoveSource");
  if (source != reinterpret_cast<CFRunLoopSourceRef>(&fake::powerSourceObject) &&
      !uses(source, "CFRunLoopRemoveSource")) {
    return;
  }
  if (fake::onLoop.erase(nameOf(source)) == 0) fault(nameOf(source) + " removed, not on the loop");
  noteListening();
}

void CFRunLoopRun(void) {
  calling();
  fake::happened.push_back("loop runs");
  if (fake::current.whileRunning) fake::current.whileRunning();
  fake::collectOutput();
  fake::happened.push_back("loop returns");
}

void CFRunLoopStop(CFRunLoopRef rl) {
  calling();
  if (rl != reinterpret_cast<CFRunLoopRef>(&fake::runLoopObject)) fault("another loop stopped");
  fake::happened.push_back("loop stopped");
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
  calling();
  if (!uses(tap, "CGEventTapEnable")) return;
  fake::taps[nameOf(tap)].enabled = enable;
  noteListening();
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
  return reinterpret_cast<fake::FakeEvent*>(event)->flags;
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  return field == kCGKeyboardEventKeycode ? reinterpret_cast<fake::FakeEvent*>(event)->keyCode : 0;
}

// The session's flags are those of the combined state; other states know nothing of them.
CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID) {
  calling();
  return stateID == kCGEventSourceStateCombinedSessionState ? fake::current.sessionFlags : 0;
}

void CFRelease(CFTypeRef cf) {
  calling();
  if (fake::owned.erase(nameOf(cf)) == 0) {
    fault("released " + nameOf(cf) + ", which the monitor does not hold");
  }
}

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
  calling();
  if (fake::current.refusePowerRegistration) return IO_OBJECT_NULL;
  if (fake::powerCallback != nullptr) fault("registered for power messages twice");
  fake::powerCallback = callback;
  fake::powerRefcon = refcon;
  *thePortRef = reinterpret_cast<IONotificationPortRef>(&fake::powerPortObject);
  *notifier = fake::kPowerNotifier;
  fake::owned.insert({"powerConnection", "powerNotifier", "powerPort"});
  return fake::kPowerConnection;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  calling();
  uses(notify, "IONotificationPortGetRunLoopSource");
  return reinterpret_cast<CFRunLoopSourceRef>(&fake::powerSourceObject);
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
  calling();
  if (kernelPort != fake::kPowerConnection || fake::owned.count("powerConnection") == 0) {
    fault("a power change allowed on a connection the monitor does not hold");
  } else {
    fake::allowed.push_back(notificationID);
  }
  return kIOReturnSuccess;
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
  calling();
  if (*notifier != fake::kPowerNotifier || fake::owned.erase("powerNotifier") == 0) {
    fault("deregistered a notifier the monitor does not hold");
  }
  fake::powerCallback = nullptr;
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  calling();
  if (connect != fake::kPowerConnection || fake::owned.erase("powerConnection") == 0) {
    fault("closed a connection the monitor does not hold");
  }
  return kIOReturnSuccess;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  calling();
  if (uses(notify, "IONotificationPortDestroy")) fake::owned.erase("powerPort");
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

const std::string kConsoleNotice = kCGNotifyGUIConsoleSessionChanged;

}  // namespace

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void) {
  return reinterpret_cast<CFNotificationCenterRef>(&fake::darwinCenterObject);
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, CFStringRef name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior) {
  calling();
  if (center != CFNotificationCenterGetDarwinNotifyCenter() || textOf(name) != kConsoleNotice ||
      object != nullptr || suspensionBehavior != 0 || callBack == nullptr) {
    fault("an observer of another notice, center or object");
    return;
  }
  if (fake::consoleObserverCallback != nullptr) fault("the console session observed twice");
  fake::consoleObserverCallback = callBack;
  fake::consoleObserver = observer;
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        CFNotificationName name, const void* object) {
  calling();
  if (center != CFNotificationCenterGetDarwinNotifyCenter() || textOf(name) != kConsoleNotice ||
      object != nullptr || fake::consoleObserverCallback == nullptr ||
      observer != fake::consoleObserver) {
    fault("removed an observer that is not there");
    return;
  }
  fake::consoleObserverCallback = nullptr;
  fake::consoleObserver = nullptr;
}

CFDictionaryRef CGSessionCopyCurrentDictionary(void) {
  calling();
  if (fake::current.console == fake::Console::NoDictionary) return nullptr;
  gives(&fake::sessionDictionaryObject, "CGSessionCopyCurrentDictionary");
  return reinterpret_cast<CFDictionaryRef>(&fake::sessionDictionaryObject);
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  calling();
  if (!uses(theDict, "CFDictionaryGetValue") || textOf(key) != "kCGSSessionOnConsoleKey") {
    return nullptr;
  }
  switch (fake::current.console) {
    case fake::Console::On: return &fake::trueObject;
    case fake::Console::Away: return &fake::falseObject;
    default: return nullptr;
  }
}

bool CGPreflightPostEventAccess(void) {
  calling();
  return fake::current.postEventAccess;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) { return fake::current.now; }

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags, CFIndex,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  calling();
  if (allocator != kCFAllocatorDefault || interval != 0 || callout == nullptr) {
    fault("a timer that repeats, has no callout or comes from another allocator");
  }
  gives(&fake::timerObject, "CFRunLoopTimerCreate");
  fake::timerCallback = callout;
  fake::timerInfo = context == nullptr ? nullptr : context->info;
  fake::timerDue = fireDate;
  return reinterpret_cast<CFRunLoopTimerRef>(&fake::timerObject);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  calling();
  onTheMainLoop(rl, mode, "CFRunLoopAddTimer");
  if (uses(timer, "CFRunLoopAddTimer") && !fake::onLoop.insert("timer").second) {
    fault("timer added twice");
  }
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  calling();
  if (uses(timer, "CFRunLoopTimerSetNextFireDate")) fake::timerDue = fireDate;
}

// An invalidated timer leaves every loop it was on.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  calling();
  if (uses(timer, "CFRunLoopTimerInvalidate")) fake::onLoop.erase("timer");
}

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator,
                                           CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context) {
  calling();
  // The writer closes its own descriptor.
  if (allocator != kCFAllocatorDefault || closeOnInvalidate || callout == nullptr) {
    fault("a descriptor watch that closes the writer's descriptor or calls nothing");
  }
  gives(&fake::writerStopObject, "CFFileDescriptorCreate");
  // The output's writer exists from here on: the watch is made for it.
  fake::happened.push_back("writer's stop watched");
  if (fake::stopped >= 0) close(fake::stopped);
  fake::stopped = dup(fd);
  fake::writerStopCallback = callout;
  fake::writerStopInfo = context == nullptr ? nullptr : context->info;
  return reinterpret_cast<CFFileDescriptorRef>(&fake::writerStopObject);
}

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator,
                                                       CFFileDescriptorRef f, CFIndex) {
  calling();
  if (allocator != kCFAllocatorDefault) fault("a source from another allocator");
  if (!uses(f, "CFFileDescriptorCreateRunLoopSource")) return nullptr;
  gives(&fake::writerStopSourceObject, "CFFileDescriptorCreateRunLoopSource");
  return reinterpret_cast<CFRunLoopSourceRef>(&fake::writerStopSourceObject);
}

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
  calling();
  if (uses(f, "CFFileDescriptorEnableCallBacks") &&
      (callBackTypes & kCFFileDescriptorReadCallBack) != 0) {
    fake::writerStopCallbackEnabled = true;
  }
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
  calling();
  if (!uses(f, "CFFileDescriptorInvalidate")) return;
  fake::writerStopCallback = nullptr;
  fake::writerStopCallbackEnabled = false;
}
