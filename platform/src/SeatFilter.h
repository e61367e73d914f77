// Which event nodes are of the seats a session is in front of, as udev places them: a node's
// ID_SEAT property, seat0 where it has none, as logind assigns devices.
#pragma once

#include <string>
#include <vector>

#include "Udev.h"

namespace linux_platform {

class SeatFilter {
 public:
  // Every node passes where `seats` is empty, or where libudev cannot be had.
  explicit SeatFilter(std::vector<std::string> seats);
  ~SeatFilter();
  SeatFilter(const SeatFilter&) = delete;
  SeatFilter& operator=(const SeatFilter&) = delete;

  // Whether the node at `path` is of one of the seats; a node udev knows nothing of is seat0's.
  bool passes(const std::string& path) const;

 private:
  std::vector<std::string> seats_;
  const Udev* udev_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace linux_platform
