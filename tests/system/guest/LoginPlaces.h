// A logind of the VM's own for the shipped build, which runs in a chroot of the host's root
// (/host) so as to load the host's sd-login: logind's state files in a tmpfs on that root's
// /run, and the unified cgroup hierarchy on its /sys/fs/cgroup, where logind places a
// session's processes.
#pragma once

#include <sys/types.h>

#include <string>

#include "MonitorProcess.h"

// The shipped build, as a parent starts it; `options` gives the rest.
MonitorProcess::Options shippedBuild(MonitorProcess::Options options = {});
// Where a node of the VM's /dev is seen to be open by a process in the chroot.
std::string inChroot(const std::string& node);

// Mounts the unified hierarchy where the driver and the chroot see it; false when it cannot.
bool mountCgroups();

// A /run with nothing of logind's in it, as where no logind runs, for the scope.
class WithoutLogind {
 public:
  WithoutLogind();
  ~WithoutLogind();
  WithoutLogind(const WithoutLogind&) = delete;
  WithoutLogind& operator=(const WithoutLogind&) = delete;
};

// logind's state files, as logind writes them (a new file renamed over the old); gone with the
// scope.
class LoginFiles {
 public:
  LoginFiles();
  ~LoginFiles();
  LoginFiles(const LoginFiles&) = delete;
  LoginFiles& operator=(const LoginFiles&) = delete;

  // A session whose state is "active" (which makes it the active one), "online" or "closing";
  // `seat` is empty for one without a seat.
  void session(const std::string& id, const std::string& seat, const std::string& state);
  void sessionGone(const std::string& id);
  // The user's state: "active" while one of the user's sessions is (a session without a seat
  // always is), else "online" and so on; `activeSeats` those where one of them is in front.
  void user(uid_t uid, const std::string& state, const std::string& activeSeats);
  // A seat that logind lists.
  void seat(const std::string& name);
  // udev's word that the device behind the event node `node` is on `seat`, as udev's database
  // keeps it for libudev to read.
  void nodeSeat(const std::string& node, const std::string& seat);
};

// This process in the cgroup `group` (below the unified hierarchy) for the scope, as logind
// places a session's processes; what it starts meanwhile starts there.
class InCgroup {
 public:
  explicit InCgroup(const std::string& group);
  ~InCgroup();
  InCgroup(const InCgroup&) = delete;
  InCgroup& operator=(const InCgroup&) = delete;
};
