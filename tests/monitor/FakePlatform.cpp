#include "FakePlatform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <sstream>

#include "FnKeyMonitor.h"

namespace fake {

namespace {

struct FakeEvent {
  CGEventFlags flags;
};

char tapObject, sourceObject, runLoopObject, proxyObject, allocatorObject, commonModesObject;

Script current;
const void* currentMonitor = nullptr;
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
  if (pointer == &tapObject) return "tap";
  if (pointer == &sourceObject) return "source";
  if (pointer == &runLoopObject) return "runLoop";
  if (pointer == &allocatorObject) return "defaultAllocator";
  if (pointer == &commonModesObject) return "commonModes";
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

CFMachPortRef tap() { return reinterpret_cast<CFMachPortRef>(&tapObject); }
CFRunLoopSourceRef source() { return reinterpret_cast<CFRunLoopSourceRef>(&sourceObject); }
CFRunLoopRef runLoop() { return reinterpret_cast<CFRunLoopRef>(&runLoopObject); }
CGEventTapProxy proxy() { return reinterpret_cast<CGEventTapProxy>(&proxyObject); }

CGEventRef event(CGEventFlags flags) {
  events.push_back({flags});
  return reinterpret_cast<CGEventRef>(&events.back());
}

void begin(Script script, const void* monitor) {
  current = std::move(script);
  currentMonitor = monitor;
  log.clear();
  events.clear();
  std::fflush(stdout);
  if (pipe2(capturePipe, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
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
  return fake::current.refuseTap ? nullptr : fake::tap();
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order) {
  record("CFMachPortCreateRunLoopSource(" + nameOf(allocator) + ", " + nameOf(port) + ", " +
         std::to_string(order) + ")");
  return fake::current.refuseSource ? nullptr : fake::source();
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

CGEventFlags CGEventGetFlags(CGEventRef event) {
  record("CGEventGetFlags(" + nameOf(event) + ")");
  return reinterpret_cast<fake::FakeEvent*>(event)->flags;
}

CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID) {
  record("CGEventSourceFlagsState(" + std::to_string(stateID) + ")");
  return fake::current.sessionFlags;
}

void CFRelease(CFTypeRef cf) { record("CFRelease(" + nameOf(cf) + ")"); }
