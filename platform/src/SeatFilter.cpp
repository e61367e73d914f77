#include "SeatFilter.h"

#include <sys/stat.h>

#include <algorithm>

namespace linux_platform {

SeatFilter::SeatFilter(std::vector<std::string> seats) : seats_(std::move(seats)) {
  if (seats_.empty()) return;
  udev_ = Udev::load();
  if (udev_ != nullptr) context_ = udev_->contextNew();
}

SeatFilter::~SeatFilter() {
  if (context_ != nullptr) udev_->contextUnref(context_);
}

bool SeatFilter::passes(const std::string& path) const {
  if (context_ == nullptr) return true;
  struct stat node;
  // A node gone meanwhile fails to open anyway.
  if (stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return true;
  std::string seat = "seat0";
  if (void* device = udev_->deviceNewFromDevnum(context_, 'c', node.st_rdev)) {
    const char* named = udev_->deviceGetPropertyValue(device, "ID_SEAT");
    if (named != nullptr && *named != '\0') seat = named;
    udev_->deviceUnref(device);
  }
  return std::find(seats_.begin(), seats_.end(), seat) != seats_.end();
}

}  // namespace linux_platform
