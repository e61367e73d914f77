// An event tap over the input devices in one folder (the system's is /dev/input): every
// keyboard there now or later, their modifier keys folded into one session state, and a
// flags-changed event to the callback for each modifier key pressed or released.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CFObject.h"
#include "EventDelivery.h"
#include "InputDevice.h"
#include "ModifierState.h"
#include "RunLoop.h"

namespace linux_platform {

// What this tap can be: an active tap at the head of the session's taps, for flags-changed
// events only (the only events it makes), with a callback.
bool isSupportedTapRequest(CGEventTapLocation location, CGEventTapPlacement placement,
                           CGEventTapOptions options, CGEventMask eventsOfInterest,
                           CGEventTapCallBack callback);

class EventTap final : public SourceClient {
 public:
  // A new tap as a port with one reference, disabled; null when `inputFolder` cannot be
  // watched or listed.
  static CFMachPortRef create(const std::string& inputFolder, CGEventTapCallBack callback,
                              void* userInfo, std::chrono::nanoseconds callbackTimeout);
  static EventTap& fromRef(CFMachPortRef port);
  ~EventTap();

  void setEnabled(bool enabled) { delivery_.setEnabled(enabled); }
  bool enabled() const { return delivery_.enabled(); }
  bool valid() const { return valid_; }
  // Called when the tap dies; at once when it is dead already.
  void setInvalidationCallback(CFMachPortInvalidationCallBack callback);
  // The modifier flags of the newest tap alive, 0 when there is none.
  static CGEventFlags currentSessionFlags();

  void scheduled(RunLoop& loop) override;
  void unscheduled(RunLoop& loop) override;

 private:
  class FolderWatch final : public FdHandler {
   public:
    explicit FolderWatch(EventTap& tap) : tap_(tap) {}
    void fdReady() override { tap_.readFolderChanges(); }

   private:
    EventTap& tap_;
  };

  struct Keyboard final : FdHandler {
    Keyboard(EventTap& tap, std::unique_ptr<InputDevice> device)
        : tap(tap), device(std::move(device)) {}
    // The tap may destroy this keyboard while it reads it: nothing may follow the call.
    void fdReady() override { tap.readKeyboard(*this); }

    EventTap& tap;
    const std::unique_ptr<InputDevice> device;
    bool watched = false;
  };

  EventTap(std::string inputFolder, int inotifyFd, CGEventTapCallBack callback, void* userInfo,
           std::chrono::nanoseconds callbackTimeout);

  bool scanFolder();
  // Watches each keyboard not yet watched on the run loop; one that cannot be is dropped.
  void watchKeyboards();
  void addKeyboard(const std::string& name);
  void removeKeyboard(const Keyboard& keyboard);
  Keyboard* findKeyboard(const std::string& name);
  void readKeyboard(Keyboard& keyboard);
  void readFolderChanges();

  // The folder can no longer be watched at all: the tap is dead, and says so.
  void invalidate();

  CFMachPortRef port_ = nullptr;
  bool valid_ = true;
  CFMachPortInvalidationCallBack invalidationCallback_ = nullptr;
  const std::string inputFolder_;
  const int inotifyFd_;
  bool watchingFolder_ = false;
  FolderWatch folderWatch_{*this};
  std::vector<std::unique_ptr<Keyboard>> keyboards_;
  ModifierState modifiers_;
  EventDelivery delivery_;
  RunLoop* runLoop_ = nullptr;
};

}  // namespace linux_platform
