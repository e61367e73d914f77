#include "FakeEvdevNode.h"

#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

dev_t fakeDevice;
ino_t fakeInode;
bool haveFake = false;

bool isFake(int fd) {
  struct stat info;
  return haveFake && fstat(fd, &info) == 0 && info.st_ino == fakeInode && info.st_dev == fakeDevice;
}

void setBit(unsigned char* bits, unsigned bit, size_t size) {
  if (bit / 8 < size) bits[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
}

int answerEvdevQuery(unsigned long request, void* argument) {
  size_t size = _IOC_SIZE(request);
  unsigned nr = _IOC_NR(request);
  auto* bytes = static_cast<unsigned char*>(argument);
  if (nr == _IOC_NR(EVIOCGVERSION)) {
    *static_cast<int*>(argument) = EV_VERSION;
    return 0;
  }
  if (nr == _IOC_NR(EVIOCGID)) {
    std::memset(argument, 0, sizeof(input_id));
    return 0;
  }
  if (nr == _IOC_NR(EVIOCGNAME(0))) {
    const char name[] = "benchmark keyboard";
    std::memcpy(argument, name, sizeof name < size ? sizeof name : size);
    return static_cast<int>(sizeof name);
  }
  if (nr == _IOC_NR(EVIOCGPHYS(0)) || nr == _IOC_NR(EVIOCGUNIQ(0))) {
    errno = ENOENT;
    return -1;
  }
  if (_IOC_DIR(request) != _IOC_READ) {
    errno = EINVAL;
    return -1;
  }
  // Every other query reads a bit set or a state: empty, except the capabilities below.
  std::memset(argument, 0, size);
  if (nr == _IOC_NR(EVIOCGBIT(0, 0))) {
    setBit(bytes, EV_SYN, size);
    setBit(bytes, EV_KEY, size);
  } else if (nr == _IOC_NR(EVIOCGBIT(EV_KEY, 0))) {
    for (unsigned key : {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT,
                         KEY_RIGHTALT, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_CAPSLOCK, KEY_FN, KEY_A}) {
      setBit(bytes, key, size);
    }
  }
  return static_cast<int>(size);
}

}  // namespace

void makeFakeEvdevNode(const std::string& path) {
  struct stat info;
  if (mkfifo(path.c_str(), 0600) != 0 || stat(path.c_str(), &info) != 0) std::abort();
  fakeDevice = info.st_dev;
  fakeInode = info.st_ino;
  haveFake = true;
}

// Takes the place of the C library's ioctl for the whole process.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (_IOC_TYPE(request) == 'E' && isFake(fd)) return answerEvdevQuery(request, argument);
  return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}
