#include "LoginSession.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace linux_platform {

namespace {

// The whole of a small file, or "" when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1024];
  ssize_t length;
  while ((length = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, length);
  close(fd);
  return text;
}

// The value of `key` in a file of KEY=VALUE lines, as logind writes them; "" when absent.
std::string valueOf(const std::string& text, const char* key) {
  size_t keyLength = std::strlen(key);
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    if (end - line > keyLength && text.compare(line, keyLength, key) == 0 &&
        text[line + keyLength] == '=') {
      return text.substr(line + keyLength + 1, end - line - keyLength - 1);
    }
    line = end + 1;
  }
  return std::string();
}

// As sd-login has it: letters and digits only, which also keeps a file name from going astray.
bool isSessionId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool hasPrefixAndSuffix(const std::string& name, const char* prefix, const char* suffix,
                        std::string& middle) {
  size_t prefixLength = std::strlen(prefix);
  size_t suffixLength = std::strlen(suffix);
  if (name.size() <= prefixLength + suffixLength || name.compare(0, prefixLength, prefix) != 0 ||
      name.compare(name.size() - suffixLength, suffixLength, suffix) != 0) {
    return false;
  }
  middle = name.substr(prefixLength, name.size() - prefixLength - suffixLength);
  return true;
}

// The path of the hierarchy that logind keeps its sessions in: the named systemd or elogind
// one where there is one (cgroup v1, hybrid), else the unified one.
std::string loginHierarchyPath(const std::string& text) {
  std::string unified;
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    size_t first = text.find(':', line);
    size_t second = first < end ? text.find(':', first + 1) : std::string::npos;
    if (second < end) {
      std::string controllers = text.substr(first + 1, second - first - 1);
      std::string path = text.substr(second + 1, end - second - 1);
      if (controllers == "name=systemd" || controllers == "name=elogind") return path;
      if (controllers.empty() && text.compare(line, first - line, "0") == 0) unified = path;
    }
    line = end + 1;
  }
  return unified;
}

}  // namespace

CgroupPlace placeFromCgroup(const std::string& text) {
  CgroupPlace place;
  std::string path = loginHierarchyPath(text);
  // The unit is the first component that is no slice, as sd-login takes it.
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component.size() > 6 && component.compare(component.size() - 6, 6, ".slice") == 0) {
      continue;
    }
    std::string middle;
    if (hasPrefixAndSuffix(component, "session-", ".scope", middle) && isSessionId(middle)) {
      place.session = middle;
    } else if (hasPrefixAndSuffix(component, "user@", ".service", middle)) {
      place.managerUser = middle;
    } else if (isSessionId(component)) {
      // elogind's hierarchy is flat: a session's group is named by its id alone.
      place.session = component;
    }
    break;
  }
  return place;
}

SessionRecord parseSessionFile(const std::string& text) {
  SessionRecord record;
  record.hasSeat = !valueOf(text, "SEAT").empty();
  record.active = valueOf(text, "ACTIVE") == "1";
  record.closing = valueOf(text, "STATE") == "closing";
  return record;
}

std::string displaySession(const std::string& userFileText) {
  return valueOf(userFileText, "DISPLAY");
}

LoginSession::LoginSession(const std::string& cgroupFile, std::string runFolder) {
  std::string sessions = runFolder + "/sessions";
  // Without logind there is no folder of sessions, and nothing more to read.
  if (access(sessions.c_str(), F_OK) != 0) return;
  CgroupPlace place = placeFromCgroup(readSmallFile(cgroupFile));
  sessionId_ = place.session;
  if (sessionId_.empty() && !place.managerUser.empty() && isSessionId(place.managerUser)) {
    sessionId_ = displaySession(readSmallFile(runFolder + "/users/" + place.managerUser));
  }
  if (!isSessionId(sessionId_)) return;
  sessionFile_ = sessions + "/" + sessionId_;
  // Read once before any watch, so that a process with nothing to follow makes none.
  if (readFile() == State::None) return;
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // logind writes a new file and renames it over the old one.
  if (inotifyFd_ < 0 ||
      inotify_add_watch(inotifyFd_, sessions.c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR) < 0) {
    state_ = State::Ended;
    return;
  }
  // Read again now that changes are watched, so that none falls between.
  state_ = readFile();
  if (state_ == State::None) state_ = State::Ended;
}

LoginSession::~LoginSession() {
  if (inotifyFd_ >= 0) close(inotifyFd_);
}

LoginSession& LoginSession::ofThisProcess() {
  // Never destroyed: its descriptor may be on the main run loop at exit.
  static LoginSession* session = new LoginSession("/proc/self/cgroup", "/run/systemd");
  return *session;
}

LoginSession::State LoginSession::readFile() const {
  std::string text = readSmallFile(sessionFile_);
  if (text.empty()) return State::None;
  SessionRecord record = parseSessionFile(text);
  if (!record.hasSeat) return State::None;
  if (record.closing) return State::Ended;
  return record.active ? State::Active : State::Away;
}

bool LoginSession::fileMayHaveChanged() {
  alignas(inotify_event) char buffer[4096];
  bool mayHaveChanged = false;
  ssize_t length;
  while ((length = read(inotifyFd_, buffer, sizeof buffer)) > 0) {
    for (ssize_t offset = 0; offset < length;) {
      const auto* change = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
      // An overflow may hide ours; a watch gone (IN_IGNORED) went with the folder.
      if ((change->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 ||
          (change->len != 0 && sessionId_ == change->name)) {
        mayHaveChanged = true;
      }
    }
  }
  return mayHaveChanged;
}

}  // namespace linux_platform
