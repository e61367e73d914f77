// Keyboard descriptors that the trust test opened, kept for the event tap that follows in the
// same process, so that start-up opens each keyboard once and closes nothing.
#pragma once

#include <string>

namespace linux_platform {

// Keeps `fd`, open on the node at `path`, for takeKeptNode.
void keepNode(const std::string& path, int fd);

// The kept descriptor for `path`, handed over to the caller, when it is still open on the
// node that is there now; -1 otherwise. One kept for a node replaced meanwhile is closed.
int takeKeptNode(const std::string& path);

}  // namespace linux_platform
