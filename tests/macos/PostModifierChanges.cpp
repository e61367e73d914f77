// Posts modifier-flags changes into the event stream at the HID tap location, where a keyboard's
// events enter it, ahead of every tap, so that a tap can be checked on a Mac without hands on its
// keyboard. Every argument is read before anything is posted. Nothing is written on success.
//
//   post-modifier-changes [--count N] [--delay MS] CHANGE...
//
// Each CHANGE is KEYCODE:FLAGS, a virtual key code (Shift 56, Fn 63, ...) and the event's whole
// flags word, in decimal or in hexadecimal after 0x (Shift 0x20000, the function-key bit
// 0x800000). The changes are posted in order, the whole list N times (once by default; at most
// 1000000), MS milliseconds apart (none by default; at most 60000). The options come first.
//
// Exit status: 0 once every change is posted; 1 when an event could not be made; 2 for a usage
// error; 3 when this process may not post events (CGPreflightPostEventAccess() says so of the
// process that macOS charges it to), in which case the system would drop them without a word.
#include <ApplicationServices/ApplicationServices.h>
#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

struct Change {
  CGKeyCode keyCode;
  CGEventFlags flags;
};

constexpr std::uint64_t kMaxCount = 1000000;
constexpr std::uint64_t kMaxDelayMilliseconds = 60000;

// A whole unsigned number, decimal or 0x-hexadecimal, no greater than `max`.
bool parseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  return error == std::errc() && stop == end && !text.empty() && value <= max;
}

bool parseChange(std::string_view text, Change& change) {
  std::size_t colon = 0;
  while (colon < text.size() && text[colon] != ':') ++colon;
  if (colon == text.size()) return false;
  std::uint64_t keyCode = 0;
  std::uint64_t flags = 0;
  const std::string_view keyCodeText(text.data(), colon);
  const std::string_view flagsText(text.data() + colon + 1, text.size() - colon - 1);
  if (!parseNumber(keyCodeText, UINT16_MAX, keyCode) ||
      !parseNumber(flagsText, UINT64_MAX, flags)) {
    return false;
  }
  change = {static_cast<CGKeyCode>(keyCode), flags};
  return true;
}

int usage(const char* problem, std::string_view argument = {}) {
  if (argument.empty()) {
    std::fprintf(stderr, "post-modifier-changes: %s\n", problem);
  } else {
    std::fprintf(stderr, "post-modifier-changes: %s \"%.*s\"\n", problem,
                 static_cast<int>(argument.size()), argument.data());
  }
  std::fputs("usage: post-modifier-changes [--count N] [--delay MS] KEYCODE:FLAGS...\n", stderr);
  return 2;
}

// One flags-changed event, made from the default source, its type set before its key code as
// CGEvent.h asks of a field's setter.
bool post(const Change& change) {
  CGEventRef event = CGEventCreate(nullptr);
  if (event == nullptr) return false;
  CGEventSetType(event, kCGEventFlagsChanged);
  CGEventSetIntegerValueField(event, kCGKeyboardEventKeycode, change.keyCode);
  CGEventSetFlags(event, change.flags);
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
  return true;
}

void sleepMilliseconds(std::uint64_t milliseconds) {
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000 * 1000000)};
  while (nanosleep(&left, &left) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t count = 1;
  std::uint64_t delayMilliseconds = 0;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    const std::string_view option = argv[first];
    const std::string_view number = argv[first + 1];
    if (option == "--count") {
      if (!parseNumber(number, kMaxCount, count) || count == 0) {
        return usage("the count must be 1 to 1000000, not", number);
      }
    } else if (option == "--delay") {
      if (!parseNumber(number, kMaxDelayMilliseconds, delayMilliseconds)) {
        return usage("the delay must be 0 to 60000 ms, not", number);
      }
    } else {
      break;
    }
  }
  if (first == argc) return usage("no change to post");
  for (int i = first; i < argc; ++i) {
    Change change{};
    if (!parseChange(argv[i], change)) {
      return usage("a change is KEYCODE:FLAGS (a key code up to 65535), not", argv[i]);
    }
  }

  // Asks only: the request's counterpart would show the system's prompt.
  if (!CGPreflightPostEventAccess()) {
    std::fputs(
        "post-modifier-changes: this process may not post events (CGPreflightPostEventAccess() "
        "is false), and the system would drop them\n",
        stderr);
    return 3;
  }
  for (std::uint64_t round = 0; round < count; ++round) {
    for (int i = first; i < argc; ++i) {
      if ((round > 0 || i > first) && delayMilliseconds > 0) sleepMilliseconds(delayMilliseconds);
      Change change{};
      parseChange(argv[i], change);
      if (!post(change)) {
        std::fputs("post-modifier-changes: CGEventCreate gave no event\n", stderr);
        return 1;
      }
    }
  }
  return 0;
}
