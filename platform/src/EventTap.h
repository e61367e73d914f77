// An event tap over the input devices in one folder (the system's is /dev/input): every
// keyboard there now or later (of the seats asked for, where some are), their modifier keys folded
// into one session state, and a flags-changed event to the callback for each modifier key pressed
// or released.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CFObject.h"
#include "EventDelivery.h"
#include "InputDevice.h"
#include "InputFolderWatch.h"
#include "ModifierState.h"
#include "RunLoop.h"
#include "SeatFilter.h"

namespace linux_platform {

class EventTap final : public SourceClient, private InputFolderWatch::Listener {
 public:
  // A new tap as a port with one reference, disabled; null when `inputFolder` cannot be
  // watched or listed, or a keyboard in it cannot be opened for want of descriptors. It hears
  // the keyboards of `seats` alone, or every keyboard where that is empty.
  static CFMachPortRef create(const std::string& inputFolder, CGEventTapCallBack callback,
                              void* userInfo, std::chrono::nanoseconds callbackTimeout,
                              std::vector<std::string> seats = {});
  // A tap that holds no keyboard, watches nothing and hears nothing, and whose flags are 0: a
  // session's that is not in front of its seat, or one made only to ask for key events.
  static CFMachPortRef createDeaf(CGEventTapCallBack callback, void* userInfo);
  static EventTap& fromRef(CFMachPortRef port);
  ~EventTap();

  // A dead tap stays disabled.
  void setEnabled(bool enabled) { delivery_.setEnabled(enabled && valid_); }
  bool enabled() const { return delivery_.enabled(); }
  bool valid() const { return valid_; }
  // Called when the tap dies; at once when it is dead already.
  void setInvalidationCallback(CFMachPortInvalidationCallBack callback);
  // Kills the tap: it delivers nothing more, its source leaves its run loop, it no longer
  // counts among the session's taps, and the invalidation callback is called. Once only.
  void invalidate();
  // The tap's one run-loop source, with a new reference.
  CFRunLoopSourceRef runLoopSource();
  // The modifier flags of the newest tap alive, 0 when there is none.
  static CGEventFlags currentSessionFlags();
  static bool anyAlive();

  void scheduled(RunLoop& loop) override;
  void unscheduled(RunLoop& loop) override;
  void released() override { source_ = nullptr; }

 private:
  class FolderReader final : public FdHandler {
   public:
    explicit FolderReader(EventTap& tap) : tap_(tap) {}
    void fdReady() override;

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

  EventTap(std::string inputFolder, CGEventTapCallBack callback, void* userInfo,
           std::chrono::nanoseconds callbackTimeout, std::vector<std::string> seats);
  static CFMachPortRef makePort(EventTap* tap);

  void nodeAppeared(const char* name) override;
  void nodeGone(const char* name) override;
  void rescan() override;
  void folderChanged() override;
  void watchLost() override;

  // False when the folder cannot be listed.
  bool scanFolder();
  // Watches each keyboard not yet watched on the run loop; one that cannot be is dropped.
  void watchKeyboards();
  // Opens the node `name`, not held yet, when it is a keyboard.
  void addKeyboard(const std::string& name);
  void removeKeyboard(const Keyboard& keyboard);
  Keyboard* findKeyboard(const std::string& name);
  void readKeyboard(Keyboard& keyboard);
  // One flags-changed event; a callback that ran too long is told, unless it took the tap off
  // its run loop meanwhile (a scheduled tap is held by its source, so it is alive too).
  void deliverFlags(const FlagsChange& change);

  CFMachPortRef port_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
  bool valid_ = true;
  CFMachPortInvalidationCallBack invalidationCallback_ = nullptr;
  const std::string inputFolder_;
  const SeatFilter seats_;
  InputFolderWatch folderWatch_;
  FolderReader folderReader_{*this};
  bool readingFolder_ = false;
  std::vector<std::unique_ptr<Keyboard>> keyboards_;
  // Keyboards that could not be opened for want of descriptors, tried again at the next
  // change in the folder.
  std::vector<std::string> waitingForDescriptors_;
  ModifierState modifiers_;
  EventDelivery delivery_;
  RunLoop* runLoop_ = nullptr;
  bool deaf_ = false;
};

}  // namespace linux_platform
