// The smallest C++ program that says one line and then waits: the floor for the monitor's
// memory and start-up time.
#include <unistd.h>

#include <iostream>

int main() {
  std::cout << "MONITORING_STARTED" << std::endl;
  pause();
}
