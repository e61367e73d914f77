// An app's own use of the Swift client, which it adds as a package: a run whose loop prints
// what it is told, one line each, and then the run's end.
//   App HELPER            prints what the run tells, then ends with it
//   App HELPER QUITTING   starts the helper, then, once it has started, quits QUITTING:
//     by-exit             calls exit() with the helper running
//     by-returning        returns from the top-level code with the helper running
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

let monitor = Monitor(helper: URL(fileURLWithPath: CommandLine.arguments[1]))
let quitting = CommandLine.arguments.count > 2 ? CommandLine.arguments[2] : nil
do throws(Monitor.StartError) {
  try await monitor.run { events in
    print("started")
    if quitting == "by-exit" { exit(Exit.afterTheHelper.rawValue) }
    if quitting == "by-returning" { return }
    for await event in events {
      switch event {
      case .pressed: print("pressed")
      case .released: print("released")
      case .ended(let exit): print("ended \(exit)")
      }
    }
  }
} catch {
  print(error)
  exit(Exit.helperNotStarted.rawValue)
}
