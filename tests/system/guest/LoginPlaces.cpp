/*
 * Stands in for logind towards a program chrooted to /host: it covers /host/run with a tmpfs,
 * fills that with session, user, seat and udev records as plain text, and moves the calling
 * process between cgroups. The tmpfs and the cgroup membership last as long as the object that
 * made them. Every record goes through one save step, and a second call for the same name replaces
 * the whole record.
 */
#include "LoginPlaces.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "VirtualDevices.h"

namespace {

const std::string kRun = "/host/run/systemd";

// The check follows close because buffered text may reach the kernel only then, so a refused
// write, as to cgroup.procs, shows up there.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  if (!file) fail("write " + path);
}

// The rename swaps the file in one step: a reader finds the old text or the new, never a
// half-written one.
void save(const std::string& path, const std::string& text) {
  std::string saving = path + ".saving";
  writeFile(saving, text);
  if (rename(saving.c_str(), path.c_str()) != 0) fail("rename " + saving);
}

}  // namespace

MonitorProcess::Options shippedBuild(MonitorProcess::Options options) {
  options.root = "/host";
  options.program = "/tmp/fn-key-monitor-dynamic";
  return options;
}

std::string inChroot(const std::string& node) { return "/host" + node; }

bool mountCgroups() {
  return mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) == 0 &&
         mount("none", "/host/sys/fs/cgroup", "cgroup2", 0, nullptr) == 0;
}

// The host's /run is read-only here, and not the VM's: a tmpfs of the VM's own over it.
WithoutLogind::WithoutLogind() {
  if (mount("none", "/host/run", "tmpfs", 0, nullptr) != 0) fail("mount a tmpfs on /host/run");
}

WithoutLogind::~WithoutLogind() { umount2("/host/run", MNT_DETACH); }

LoginFiles::LoginFiles() {
  if (mount("none", "/host/run", "tmpfs", 0, nullptr) != 0) fail("mount a tmpfs on /host/run");
  // kRun comes first, as mkdir makes one level at a time.
  for (const std::string& folder : {kRun, kRun + "/sessions", kRun + "/users", kRun + "/seats"}) {
    mkdir(folder.c_str(), 0755);
  }
}

LoginFiles::~LoginFiles() { umount2("/host/run", MNT_DETACH); }

void LoginFiles::session(const std::string& id, const std::string& seat, const std::string& state) {
  std::string text = "UID=0\nUSER=root\nACTIVE=" + std::string(state == "active" ? "1" : "0") +
                     "\nSTATE=" + state + "\n";
  if (!seat.empty()) text += "SEAT=" + seat + "\n";
  save(kRun + "/sessions/" + id, text);
}

void LoginFiles::sessionGone(const std::string& id) {
  if (unlink((kRun + "/sessions/" + id).c_str()) != 0) fail("unlink session " + id);
}

void LoginFiles::user(uid_t uid, const std::string& state, const std::string& activeSeats) {
  std::string text = "NAME=u\nSTATE=" + state + "\n";
  if (!activeSeats.empty()) text += "ACTIVE_SEATS=" + activeSeats + "\n";
  save(kRun + "/users/" + std::to_string(uid), text);
}

void LoginFiles::seat(const std::string& name) {
  save(kRun + "/seats/" + name, "IS_SEAT0=" + std::string(name == "seat0" ? "1" : "0") + "\n");
}

void LoginFiles::nodeSeat(const std::string& node, const std::string& seat) {
  struct stat device;
  if (stat(node.c_str(), &device) != 0) fail("stat " + node);
  std::string data = "/host/run/udev/data";
  mkdir("/host/run/udev", 0755);
  mkdir(data.c_str(), 0755);
  // A node with device number 13:67 gets the file c13:67.
  save(data + "/c" + std::to_string(major(device.st_rdev)) + ":" +
           std::to_string(minor(device.st_rdev)),
       "E:ID_SEAT=" + seat + "\nG:seat\n");
}

InCgroup::InCgroup(const std::string& group) {
  std::string path = "/sys/fs/cgroup";
  // Starting at 1 skips the leading slash: "/a/b" makes a, then a/b. A level may exist already, so
  // mkdir's result is not checked.
  for (size_t start = 1; start < group.size();) {
    size_t end = group.find('/', start);
    if (end == std::string::npos) end = group.size();
    path += "/" + group.substr(start, end - start);
    mkdir(path.c_str(), 0755);
    start = end + 1;
  }
  writeFile(path + "/cgroup.procs", std::to_string(getpid()));
}

// Returns to the hierarchy's root; children started meanwhile stay in the group.
InCgroup::~InCgroup() { std::ofstream("/sys/fs/cgroup/cgroup.procs") << getpid() << std::endl; }
