// Lets a FIFO stand in for an evdev keyboard node: this process's ioctl() answers the evdev
// queries on it (capabilities: a keyboard with modifier keys and Fn, all keys up), so libevdev
// takes it for a device, and the records written into the FIFO are its events.
#pragma once

#include <string>

// Makes a FIFO at `path` and treats every descriptor opened on it as a keyboard.
void makeFakeEvdevNode(const std::string& path);
