// Runs the fn-key-monitor helper from an app and tells Fn's presses and releases on the main
// actor. How to use it: the package's README (clients/swift/README.md); the helper's lines and
// the outcomes' names: clients/PROTOCOL.md. A run goes through the steps that page names:
// spawn, settle, hear, tell, end and finish.
import Foundation

/// Runs the fn-key-monitor helper and tells an app Fn's presses and releases.
///
/// Ship the helper inside the app's bundle (`Contents/Helpers`). Every call and every event is
/// on the main actor. One run at a time: `run(_:)` while another is under way throws
/// `.refused`.
@MainActor
public final class FnKeyMonitor {
  private let helper: URL
  private let firstLineTimeout: Duration
  // The run under way: from its spawn until it is finished.
  private var current: Run?
  // Streams of events() made with no run under way: the next run's.
  private var waitingForARun: [Listener] = []

  /// What has been told of the run under way, or of the last one, for a part of the app that
  /// comes late.
  public private(set) var state = State.none

  /// - Parameters:
  ///   - helper: The fn-key-monitor program, `Contents/Helpers/fn-key-monitor` in the app's
  ///     bundle.
  ///   - firstLineTimeout: How long a start waits for the helper's first line; past it, the
  ///     helper is ended and the outcome is `.timedOut`.
  public init(helper: URL, firstLineTimeout: Duration = .seconds(5)) {
    self.helper = helper
    self.firstLineTimeout = firstLineTimeout
  }

  // A run holds its monitor until it is finished: only streams waiting for a run are left.
  deinit {
    for listener in waitingForARun { listener.close() }
  }

  /// Starts a helper and, once it has started, calls `body` with its events; returns once the
  /// helper has ended and its end has been told.
  ///
  /// When `body` returns, the helper is ended if it still runs. Cancelling the task ends it
  /// too: before its first line, the start's outcome is `.stopped`; after it, `body`'s loop
  /// gets the release of a held Fn and `.ended`, and no other press or release. Ending is
  /// SIGTERM, then SIGKILL if the helper is still there two seconds later.
  ///
  /// - Parameter body: Called once the helper has started, with the run's events, which
  ///   finish after `.ended`.
  /// - Returns: How the helper ended.
  /// - Throws: `StartError` when the start's outcome is not `.started`, once that helper has
  ///   ended (`.refused` at once, with nothing started, while another run is under way).
  @discardableResult
  public func run(_ body: @MainActor (Events) async -> Void) async throws(StartError) -> Exit {
    guard current == nil else { throw StartError(.refused) }
    let run = spawn()
    let events = Events(listener: listen(to: run, closesOnCancel: false))
    let outcome = await withTaskCancellationHandler {
      await run.toldOutcome()
    } onCancel: {
      run.helper?.end()
    }
    guard outcome == .started else { throw StartError(outcome) }
    await withTaskCancellationHandler {
      await body(events)
    } onCancel: {
      run.helper?.end()
    }
    run.helper?.end()
    return await run.finishedExit()
  }

  /// The events of the run under way, from here on (`.pressed` first while Fn is down), or of
  /// the next run when none has been started yet; once a run has ended, its `.ended` alone.
  /// Cancelling the loop's task finishes the stream and stops nothing.
  ///
  /// - Returns: A stream for one loop, which finishes after `.ended`, or at once when the run
  ///   it follows did not start (`state` then says how it went).
  public func events() -> Events {
    let listener = Listener(closesOnCancel: true)
    if let current {
      follow(current, with: listener)
    } else {
      switch state {
      case .ended(let exit): listener.tell(end: exit)
      case .failed: listener.close()
      case .none, .starting, .running: waitingForARun.append(listener)
      }
    }
    return Events(listener: listener)
  }

  private func listen(to run: Run, closesOnCancel: Bool) -> Listener {
    let listener = Listener(closesOnCancel: closesOnCancel)
    follow(run, with: listener)
    return listener
  }

  private func follow(_ run: Run, with listener: Listener) {
    run.listeners.append(listener)
    if run.fnDown { listener.tell(fnDown: true) }
  }

  // The helper started, or a run that finishes as not started; the streams waiting for a run
  // follow it.
  private func spawn() -> Run {
    let run: Run
    let route = Route()
    do throws(SpawnError) {
      run = Run(
        helper: try HelperProcess(spawning: helper) { [weak self, route] news in
          guard let self, let run = route.run else { return }
          switch news {
          case .lines(let lines): hear(lines, of: run)
          case .exit(let exit): finish(run, exit)
          }
        })
      route.run = run
    } catch {
      run = Run(helper: nil)
      run.outcome = .notStarted(error)
    }
    current = run
    state = .starting
    for listener in waitingForARun { follow(run, with: listener) }
    waitingForARun = []
    guard run.helper != nil else {
      finish(run, nil)
      return run
    }
    run.firstLineWait = Task { [weak self, weak run, firstLineTimeout] in
      try? await Task.sleep(for: firstLineTimeout)
      guard let self, let run, !Task.isCancelled else { return }
      settle(run, .timedOut)
    }
    return run
  }

  // Gives the start its one outcome: the first of the first line, the helper's end, the wait
  // running out and the app's stop. Any but .started is told at the finish.
  private func settle(_ run: Run, _ outcome: StartOutcome) {
    guard run.outcome == nil, !run.finished else { return }
    run.outcome = outcome
    run.firstLineWait?.cancel()
    guard outcome == .started else { return end(run) }
    state = .running(fnDown: false)
    run.tell(.started)
  }

  // One read's lines: the first settles the start; after .started, Fn's level turns into an
  // edge where it changes, until the helper is being ended.
  private func hear(_ lines: [LineSplitter.Piece], of run: Run) {
    for line in lines {
      if run.helper?.isEnding ?? true { return }
      guard let outcome = run.outcome else {
        switch line {
        case .line("MONITORING_STARTED"): settle(run, .started)
        case .line("ERROR_NO_ACCESSIBILITY_PERMISSION"): settle(run, .noPermission)
        case .line("ERROR_EVENT_TAP_FAILED"): settle(run, .tapFailed)
        case .line(let text), .overlong(let text): settle(run, .unexpectedLine(text))
        }
        continue
      }
      guard outcome == .started else { return }
      switch line {
      case .line("FN_KEY_DOWN"): tell(fnDown: true, of: run)
      case .line("FN_KEY_UP"): tell(fnDown: false, of: run)
      case .line: continue
      // A line past the bound: the helper is not the one it should be.
      case .overlong: return end(run)
      }
    }
  }

  // Hands the level to the app where it changes; each stream keeps only the newest.
  private func tell(fnDown: Bool, of run: Run) {
    guard fnDown != run.fnDown else { return }
    run.fnDown = fnDown
    state = .running(fnDown: fnDown)
    for listener in run.listeners { listener.tell(fnDown: fnDown) }
  }

  private func end(_ run: Run) {
    run.helper?.end()
  }

  // Once the helper has ended and its output is read to the end (`exit` nil when it never
  // ran): the release of a held Fn and the end, or the outcome of a start that came to
  // nothing; then the next start may begin.
  private func finish(_ run: Run, _ exit: Exit?) {
    guard !run.finished else { return }
    run.finished = true
    run.firstLineWait?.cancel()
    if current === run { current = nil }
    guard let exit else { return failed(run) }
    if run.outcome == nil {
      run.outcome = run.helper?.isEnding == true ? .stopped : .endedEarly(exit)
    }
    guard run.outcome == .started else { return failed(run) }
    run.fnDown = false
    state = .ended(exit)
    for listener in run.listeners { listener.tell(end: exit) }
    run.tell(exit: exit)
  }

  private func failed(_ run: Run) {
    let outcome = run.outcome ?? .stopped
    state = .failed(outcome)
    for listener in run.listeners { listener.close() }
    run.tell(outcome)
  }
}

// Takes a helper's news to its run, which is made after the helper.
@MainActor
private final class Route {
  weak var run: Run?
}
