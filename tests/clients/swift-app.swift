// An app's own use of the Swift client, which it adds as a package: a main-actor model that
// holds the monitor from the start and sets handlers that call it, and a loop over run(),
// which starts the helper and ends the app after the helper's last report.
//   App HELPER            prints what the model is told, one line each
//   App HELPER QUITTING   starts the helper, then, once it has started, quits QUITTING:
//     by-exit             calls exit() with the helper running
//     by-returning        returns from the top-level code with the helper running
//     after-stop          calls stop() and then exit(), as applicationWillTerminate would
import FnKeyMonitorKit
import Foundation

// How the app ends: a name apps have for their own, beside the client's FnKeyMonitor.Exit.
enum Exit: Int32 {
  case afterTheHelper = 0
  case helperNotStarted = 1
}

// An app's own type of the class's name hides it; the module's name still reaches it.
enum FnKeyMonitor {}
typealias Monitor = FnKeyMonitorKit.FnKeyMonitor

@MainActor
final class Model {
  let monitor = Monitor(helper: URL(fileURLWithPath: CommandLine.arguments[1]))
  private(set) var fnIsDown = false

  init() {
    monitor.handlers.outcome = { [weak self] outcome in self?.tell("\(outcome)") }
    monitor.handlers.pressed = { [weak self] in self?.fn(down: true) }
    monitor.handlers.released = { [weak self] in self?.fn(down: false) }
    monitor.handlers.ended = { [weak self] (exit: Monitor.Exit) in
      self?.tell("ended \(exit)")
    }
  }

  // As an app delegate's applicationWillTerminate, which AppKit follows with exit().
  func willTerminate() {
    monitor.requestStop()
  }

  private func fn(down: Bool) {
    fnIsDown = down
    tell(down ? "pressed" : "released")
  }

  private func tell(_ line: String) {
    print(line)
  }
}

let model = Model()
if CommandLine.arguments.count > 2 {
  let quitting = CommandLine.arguments[2]
  guard await model.monitor.start() == .started else { exit(Exit.helperNotStarted.rawValue) }
  if quitting == "after-stop" { model.willTerminate() }
  if quitting != "by-returning" { exit(Exit.afterTheHelper.rawValue) }
} else {
  var ending = Exit.helperNotStarted
  loop: for await event in model.monitor.run() {
    switch event {
    case .outcome(.started), .pressed, .released: continue
    case .outcome: break loop
    case .ended:
      ending = .afterTheHelper
      break loop
    }
  }
  exit(ending.rawValue)
}
