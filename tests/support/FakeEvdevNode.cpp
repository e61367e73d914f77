#include "FakeEvdevNode.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::vector<FakeEvdevNode*>& liveNodes() {
  static std::vector<FakeEvdevNode*> nodes;
  return nodes;
}

void setBit(unsigned char* bits, unsigned bit, size_t size) {
  if (bit / 8 < size) bits[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
}

}  // namespace

const std::vector<unsigned> FakeEvdevNode::kKeyboardKeys = {
    KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_RIGHTALT,
    KEY_LEFTMETA,  KEY_RIGHTMETA,  KEY_CAPSLOCK, KEY_FN,        KEY_A};

FakeEvdevNode::FakeEvdevNode(std::string path, std::vector<unsigned> keys)
    : path_(std::move(path)), keys_(std::move(keys)) {
  struct stat info;
  if (mkfifo(path_.c_str(), 0600) != 0 || stat(path_.c_str(), &info) != 0) std::abort();
  device_ = info.st_dev;
  inode_ = info.st_ino;
  // A reader of its own, which never reads: the FIFO opens for writing only while it has a
  // reader, and writing must not fail when the tap has passed the node over.
  idleReader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer_ < 0) std::abort();
  liveNodes().push_back(this);
}

FakeEvdevNode::~FakeEvdevNode() {
  unplug();
  close(writer_);
  close(idleReader_);
  auto& nodes = liveNodes();
  nodes.erase(std::find(nodes.begin(), nodes.end(), this));
}

void FakeEvdevNode::write(const input_event* records, size_t count) {
  if (::write(writer_, records, count * sizeof *records) !=
      static_cast<ssize_t>(count * sizeof *records)) {
    std::abort();
  }
}

void FakeEvdevNode::key(unsigned code, int value) {
  input_event records[2]{};
  records[0].type = EV_KEY;
  records[0].code = static_cast<__u16>(code);
  records[0].value = value;
  records[1].type = EV_SYN;
  records[1].code = SYN_REPORT;
  write(records, 2);
}

void FakeEvdevNode::dropped() {
  input_event record{};
  record.type = EV_SYN;
  record.code = SYN_DROPPED;
  write(&record, 1);
}

void FakeEvdevNode::setHeld(unsigned code, bool held) {
  if (held) {
    held_.insert(code);
  } else {
    held_.erase(code);
  }
}

void FakeEvdevNode::unplug() {
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

bool FakeEvdevNode::answer(int fd, unsigned long request, void* argument, int& result) {
  if (_IOC_TYPE(request) != 'E') return false;
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  auto& nodes = liveNodes();
  auto found = std::find_if(nodes.begin(), nodes.end(), [&](const FakeEvdevNode* node) {
    return node->inode_ == info.st_ino && node->device_ == info.st_dev;
  });
  if (found == nodes.end()) return false;
  const FakeEvdevNode& node = **found;

  size_t size = _IOC_SIZE(request);
  unsigned nr = _IOC_NR(request);
  auto* bytes = static_cast<unsigned char*>(argument);
  result = 0;
  if (nr == _IOC_NR(EVIOCGVERSION)) {
    *static_cast<int*>(argument) = EV_VERSION;
  } else if (nr == _IOC_NR(EVIOCGID)) {
    std::memset(argument, 0, sizeof(input_id));
  } else if (nr == _IOC_NR(EVIOCGNAME(0))) {
    const char name[] = "fake keyboard";
    std::memcpy(argument, name, std::min(sizeof name, size));
    result = static_cast<int>(sizeof name);
  } else if (nr == _IOC_NR(EVIOCGPHYS(0)) || nr == _IOC_NR(EVIOCGUNIQ(0))) {
    errno = ENOENT;
    result = -1;
  } else if (_IOC_DIR(request) != _IOC_READ) {
    errno = EINVAL;
    result = -1;
  } else {
    // Every other query reads a bit set or a state: empty, but for these.
    std::memset(argument, 0, size);
    if (nr == _IOC_NR(EVIOCGBIT(0, 0))) {
      setBit(bytes, EV_SYN, size);
      setBit(bytes, EV_KEY, size);
      setBit(bytes, EV_LED, size);
    } else if (nr == _IOC_NR(EVIOCGBIT(EV_LED, 0))) {
      setBit(bytes, LED_CAPSL, size);
    } else if (nr == _IOC_NR(EVIOCGLED(0))) {
      if (node.capsLockLit_) setBit(bytes, LED_CAPSL, size);
    } else if (nr == _IOC_NR(EVIOCGBIT(EV_KEY, 0))) {
      for (unsigned key : node.keys_) setBit(bytes, key, size);
    } else if (nr == _IOC_NR(EVIOCGKEY(0))) {
      for (unsigned key : node.held_) setBit(bytes, key, size);
    }
    result = static_cast<int>(size);
  }
  return true;
}

// Takes the place of the C library's ioctl for the whole process.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  int result;
  if (FakeEvdevNode::answer(fd, request, argument, result)) return result;
  return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}
