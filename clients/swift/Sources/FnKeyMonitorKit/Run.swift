// One start, from the spawn until it is finished: what has been told of it, who follows it, and
// the run() that waits on it.
@MainActor
final class Run {
  // Nil when the helper could not be spawned.
  nonisolated let helper: HelperProcess?
  // Its one outcome, once settled; any but .started is told at the finish.
  var outcome: FnKeyMonitor.StartOutcome?
  var fnDown = false
  var finished = false
  var listeners: [Listener] = []
  // The wait for the first line, while it lasts.
  var firstLineWait: Task<Void, Never>?
  private var outcomeWaiter: CheckedContinuation<FnKeyMonitor.StartOutcome, Never>?
  private var exitWaiter: CheckedContinuation<FnKeyMonitor.Exit, Never>?
  private var told: FnKeyMonitor.StartOutcome?
  private var exit: FnKeyMonitor.Exit?

  init(helper: HelperProcess?) { self.helper = helper }

  /// The outcome as told: .started as soon as it is settled, any other at the finish.
  func toldOutcome() async -> FnKeyMonitor.StartOutcome {
    if let told { return told }
    return await withCheckedContinuation { outcomeWaiter = $0 }
  }

  func tell(_ outcome: FnKeyMonitor.StartOutcome) {
    told = outcome
    outcomeWaiter?.resume(returning: outcome)
    outcomeWaiter = nil
  }

  /// The exit, once the run is finished.
  func finishedExit() async -> FnKeyMonitor.Exit {
    if let exit { return exit }
    return await withCheckedContinuation { exitWaiter = $0 }
  }

  func tell(exit: FnKeyMonitor.Exit) {
    self.exit = exit
    exitWaiter?.resume(returning: exit)
    exitWaiter = nil
  }
}
