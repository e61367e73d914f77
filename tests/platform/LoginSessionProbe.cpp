// Prints how this process's login session is followed, as the helper finds it at start: its
// state (None, Active, Away or Ended), then "watching" or "idle".
#include <cstdio>

#include "LoginSession.h"

int main() {
  using State = linux_platform::LoginSession::State;
  linux_platform::LoginSession session;
  const char* names[] = {"None", "Active", "Away", "Ended"};
  std::printf("%s %s\n", names[static_cast<int>(session.state())],
              session.fd() >= 0 ? "watching" : "idle");
  return session.state() == State::None || session.fd() >= 0 ? 0 : 1;
}
