// The helpers still running when the app exits normally (exit(), a return from main, AppKit's
// terminate, which calls exit) are ended from an atexit handler as any run's end ends them:
// SIGTERM, and SIGKILL if one is still there after the grace, which the exit waits for. A
// process that dies of a signal runs no handler; its helper ends when it next writes a line
// and finds no reader.
import Foundation
import Synchronization

enum HelpersAtExit {
  private static let running = Mutex<[ObjectIdentifier: HelperProcess]>([:])
  // The process that registered the handler, 0 before. A child forked from the app inherits
  // the handler and must not end the app's helpers, nor take a lock that a thread it lacks
  // may have held at the fork.
  private static let app = Atomic<pid_t>(0)

  static func add(_ helper: HelperProcess) {
    running.withLock { $0[ObjectIdentifier(helper)] = helper }
    if app.compareExchange(expected: 0, desired: getpid(), ordering: .acquiringAndReleasing)
      .exchanged
    {
      atexit { HelpersAtExit.endAll() }
    }
  }

  static func remove(_ helper: HelperProcess) {
    _ = running.withLock { $0.removeValue(forKey: ObjectIdentifier(helper)) }
  }

  private static func endAll() {
    guard app.load(ordering: .acquiring) == getpid() else { return }
    // Not under the lock: each helper's own thread takes it once the helper is collected.
    let helpers = running.withLock { Array($0.values) }
    for helper in helpers { helper.end() }
    for helper in helpers { helper.endAndWait() }
  }
}
