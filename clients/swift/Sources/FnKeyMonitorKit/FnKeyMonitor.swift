// Runs fn-key-monitor from a macOS app and turns its lines into Fn presses and releases.
// Ship the helper inside the bundle (Contents/Helpers). Written for the Swift 6 language mode;
// the monitor and all it reports are on the main actor. Typical use, in a task of the app's
// that lasts while Fn should be watched (SwiftUI's .task, say):
//
//   let monitor = FnKeyMonitor(
//     helper: Bundle.main.bundleURL.appendingPathComponent("Contents/Helpers/fn-key-monitor"))
//   ...
//   for await event in monitor.run() {   // starts a helper; cancelling the task stops it
//     switch event {
//     case .outcome(let outcome): ...     // how the start went: first, once
//     case .pressed: startRecording()
//     case .released: stopRecording()
//     case .ended(let exit): ...          // after .started, once, however it ends
//     }
//   }
//
// or `switch await monitor.start() { ... }`, then `for await event in monitor.events()`, and
// `await monitor.stop()`; or, without Swift concurrency, `handlers` with requestStart() and
// requestStop(), which do not wait (named apart, so that `await monitor.start()` is never the
// form that does not wait, even in top-level code).
//
// `state` is what has been told of the run so far, for a part of the app that comes late; a
// stream of events() made while Fn is down gives .pressed first, one made once a run is over
// gives its last report alone (its .ended, or an outcome other than .started).
// At most 64 events wait in a stream whose loop falls behind: past that, the oldest go, so that
// the newest level and the end are always there.
//
// Accessibility is granted to the app, not to the helper: with .noPermission, ask for it with
// AXIsProcessTrustedWithOptions and kAXTrustedCheckOptionPrompt, or send the user to
// System Settings > Privacy & Security > Accessibility, then start again.
import Foundation

@MainActor
public final class FnKeyMonitor {
  // One start, from start() until its last report; `helper` is nil when it could not be run.
  @MainActor final class Run {
    let helper: HelperProcess?
    // Once known; any but .started is told at the helper's end, so that no start is accepted
    // while a helper may still run.
    var outcome: StartOutcome?
    var fnDown = false
    // False after a line past the bound, or once the app has stopped a started helper: it is
    // being ended, and its lines are not heard any more.
    var listening = true
    // The streams that follow it once its monitor has been dropped, and its end if it came
    // before they were handed over.
    var orphans: [AsyncStream<Event>.Continuation]?
    var endedAlone: Event?
    // The wait for the first line, while it lasts.
    var firstLineWait: Task<Void, any Error>?
    // The async start() calls waiting for the outcome, and the async stop() calls for the end.
    var outcomeWaiters: [CheckedContinuation<StartOutcome, Never>] = []
    var endWaiters: [CheckedContinuation<Void, Never>] = []

    init(helper: HelperProcess?) { self.helper = helper }

    // Runs whose monitor has been dropped, until their end is told to their streams.
    private static var keeping: [ObjectIdentifier: Run] = [:]

    // News after the monitor has gone: told as a stop tells it, a release first if Fn was down.
    func heardAlone(_ news: HelperProcess.News) {
      guard case .exit(let exit) = news else { return }
      let last: Event =
        outcome == .started ? .ended(exit) : .outcome(outcome ?? .stopped)
      endedAlone = last
      tellOrphans()
    }

    func adoptOrphans(_ continuations: [AsyncStream<Event>.Continuation]) {
      orphans = continuations
      Self.keeping[ObjectIdentifier(self)] = self
      tellOrphans()
    }

    private func tellOrphans() {
      guard let orphans, let last = endedAlone else { return }
      for continuation in orphans {
        if fnDown { continuation.yield(.released) }
        continuation.yield(last)
        continuation.finish()
      }
      fnDown = false
      self.orphans = []
      Self.keeping.removeValue(forKey: ObjectIdentifier(self))
    }
  }

  // Routes a helper's news to its run once the monitor has gone.
  @MainActor final class Route {
    weak var run: Run?
  }

  /// What has been told of the run under way, or of the last one.
  public enum State: Equatable, Sendable {
    /// No start yet.
    case none
    /// A helper runs; its outcome has not been told.
    case starting
    /// After `.started`, until the end has been told.
    case running(fnDown: Bool)
    /// After `.started`, the end told.
    case ended(Exit)
    /// A start whose outcome was not `.started`.
    case failed(StartOutcome)
  }

  // The most events that wait in a stream for a loop that falls behind.
  static let backlog = 64

  // A stream of events() or run(), and the run it follows: nil until the next one starts.
  private struct Follower {
    let continuation: AsyncStream<Event>.Continuation
    var run: Run?
  }

  public var handlers: Handlers
  private let helper: URL
  private let firstLineTimeout: Duration
  // The run whose last report is still due; a run is over once it is no longer this one.
  private var current: Run?
  private var followers: [Int: Follower] = [:]
  private var followersMade = 0
  /// The run under way, or the last one, as told so far.
  public private(set) var state = State.none

  /// `firstLineTimeout` bounds the wait for the helper's first line: past it, the helper is
  /// ended and the outcome is `.timedOut`.
  public init(
    helper: URL, firstLineTimeout: Duration = .seconds(5), handlers: Handlers = Handlers()
  ) {
    self.helper = helper
    self.firstLineTimeout = firstLineTimeout
    self.handlers = handlers
  }

  // Dropping the monitor ends its helper as a stop does: the streams of its run are told a
  // release if Fn was down, then the end, once the helper has ended; those waiting for a next
  // run are finished.
  deinit {
    let run = current
    run?.helper?.end()
    var following: [AsyncStream<Event>.Continuation] = []
    for follower in followers.values {
      if let run, follower.run === run {
        following.append(follower.continuation)
      } else {
        follower.continuation.finish()
      }
    }
    guard let run else { return }
    DispatchQueue.main.async { @Sendable in
      MainActor.assumeIsolated { run.adoptOrphans(following) }
    }
  }

  /// Starts a helper without waiting for its outcome, which the handlers are told. False, with
  /// nothing started, while the last helper's end has not been reported; start again from the
  /// `ended` handler, or after it.
  @discardableResult
  public func requestStart() -> Bool {
    begin() != nil
  }

  /// Starts a helper and gives the start's outcome once it is told: `.started` as soon as the
  /// helper says so, any other once the helper has ended; `.refused` at once, with nothing
  /// started, while the last helper's end has not been reported. A stream that events() makes
  /// right after this returns, before any other await, misses none of the helper's reports.
  /// Cancelling the waiting task before the outcome stops the helper: `.stopped`.
  public func start() async -> StartOutcome {
    guard let run = begin() else { return .refused }
    // The lines after the first wait until the caller has gone on from here.
    defer { run.helper?.tellHeldNews() }
    return await withTaskCancellationHandler {
      // Every outcome is told in a later turn of the main actor than this one.
      await withCheckedContinuation { run.outcomeWaiters.append($0) }
    } onCancel: {
      DispatchQueue.main.async { @Sendable [weak self, weak run] in
        MainActor.assumeIsolated {
          guard let self, let run, run.outcome == nil else { return }
          self.stop(run)
        }
      }
    }
  }

  /// Ends the helper without waiting: SIGTERM is sent before this returns, so it reaches the
  /// helper even when the app quits right after, and SIGKILL follows if it is still there after
  /// a grace period. The end is reported as for any other, with no press or release after this
  /// but the release of a held Fn; before the helper's first line, its outcome is `.stopped`.
  public func requestStop() {
    if let current { stop(current) }
  }

  /// Ends the helper as stop() does, and returns once its end has been reported (at most the
  /// grace period and a moment later); at once when no helper runs.
  public func stop() async {
    guard let run = current else { return }
    stop(run)
    await withCheckedContinuation { continuation in
      guard current === run else { return continuation.resume() }
      run.endWaiters.append(continuation)
    }
  }

  /// The reports of one run, as the handlers get them: the run in progress, from here on, with
  /// `.pressed` first while Fn is down; once a run is over, its last report alone; before any
  /// start, the next one's. The stream finishes after that run's last report (its `.ended`, or
  /// an outcome other than `.started`), or, when the monitor is dropped with no run, at once.
  /// Leaving the loop over it, or cancelling its task, ends only the stream: the app started
  /// the helper, and stops it.
  public func events() -> AsyncStream<Event> {
    switch state {
    case .ended(let exit): return Self.only(.ended(exit))
    case .failed(let outcome): return Self.only(.outcome(outcome))
    case .running(let fnDown) where fnDown && current != nil:
      return follow(current, owning: false, first: .pressed)
    default: return follow(current, owning: false)
    }
  }

  private static func only(_ event: Event) -> AsyncStream<Event> {
    AsyncStream { continuation in
      continuation.yield(event)
      continuation.finish()
    }
  }

  /// Starts a helper and gives its reports, as events() does, from the start's outcome to its
  /// end. The stream owns that helper: leaving the loop over it, or cancelling its task, stops
  /// the helper. While the last helper's end has not been reported, it gives `.refused` alone.
  public func run() -> AsyncStream<Event> {
    guard let run = begin() else { return Self.only(.outcome(.refused)) }
    return follow(run, owning: true)
  }

  private func begin() -> Run? {
    guard current == nil else { return nil }
    let run: Run
    let route = Route()
    do {
      run = Run(
        helper: try HelperProcess(running: helper) { [weak self, route] helper, news in
          guard let self else {
            route.run?.heardAlone(news)
            return true
          }
          return self.received(news, from: helper)
        })
      route.run = run
    } catch {
      run = Run(helper: nil)
      run.outcome = .notStarted(reason: error)
      // Reported as every outcome is: after start() has returned.
      DispatchQueue.main.async { @Sendable [weak self] in
        MainActor.assumeIsolated { self?.over(run, .outcome(.notStarted(reason: error))) }
      }
    }
    current = run
    state = .starting
    for key in followers.keys where followers[key]?.run == nil { followers[key]?.run = run }
    if run.helper != nil {
      run.firstLineWait = Task { @MainActor [weak self, weak run, firstLineTimeout] in
        try await Task.sleep(for: firstLineTimeout)
        guard let self, let run, current === run, run.outcome == nil else { return }
        conclude(run, .timedOut)
      }
    }
    return run
  }

  private func follow(_ run: Run?, owning: Bool, first: Event? = nil) -> AsyncStream<Event> {
    let (stream, continuation) = AsyncStream.makeStream(
      of: Event.self, bufferingPolicy: .bufferingNewest(Self.backlog))
    if let first { continuation.yield(first) }
    let key = followersMade
    followersMade += 1
    followers[key] = Follower(continuation: continuation, run: run)
    continuation.onTermination = { @Sendable [weak self, weak run] ending in
      DispatchQueue.main.async { @Sendable in
        MainActor.assumeIsolated {
          guard let self else { return }
          self.followers.removeValue(forKey: key)
          if owning, case .cancelled = ending, let run, self.current === run { self.stop(run) }
        }
      }
    }
    return stream
  }

  private func stop(_ run: Run) {
    guard run.outcome != nil else { return conclude(run, .stopped) }
    if run.outcome == .started { run.listening = false }
    run.helper?.end()
  }

  // Whether the next news may be told at once: not after the outcome that an async start()
  // awaits, so that its caller goes on, and may make a stream, before the lines that follow;
  // that start() has them told once it returns.
  private func received(_ news: HelperProcess.News, from helper: HelperProcess) -> Bool {
    guard let run = current, run.helper === helper else { return true }
    switch news {
    case .line(let line):
      return handle(line, in: run)
    case .overlong(let start):
      guard run.outcome != nil else {
        conclude(run, .unexpectedLine(start))
        return true
      }
      guard run.outcome == .started, run.listening else { return true }
      run.listening = false
      releaseFn(in: run)
      helper.end()
    case .exit(let exit):
      guard let outcome = run.outcome else {
        over(run, .outcome(.endedEarly(exit)))
        return true
      }
      guard outcome == .started else {
        over(run, .outcome(outcome))
        return true
      }
      // A helper that ends while Fn is held must not leave the action running.
      releaseFn(in: run)
      over(run, .ended(exit))
    }
    return true
  }

  private func handle(_ line: String, in run: Run) -> Bool {
    guard let outcome = run.outcome else {
      switch line {
      case "MONITORING_STARTED":
        run.outcome = .started
        run.firstLineWait?.cancel()
        let awaited = !run.outcomeWaiters.isEmpty
        report(.outcome(.started), of: run)
        return !awaited
      case "ERROR_NO_ACCESSIBILITY_PERMISSION": conclude(run, .noPermission)
      case "ERROR_EVENT_TAP_FAILED": conclude(run, .tapFailed)
      default: conclude(run, .unexpectedLine(line))
      }
      return true
    }
    // The lines tell a level and repeat it for every other modifier change: an edge is a change
    // from the line before.
    guard outcome == .started, run.listening, line == "FN_KEY_DOWN" || line == "FN_KEY_UP" else {
      return true
    }
    let down = line == "FN_KEY_DOWN"
    guard down != run.fnDown else { return true }
    run.fnDown = down
    report(down ? .pressed : .released, of: run)
    return true
  }

  private func releaseFn(in run: Run) {
    guard run.fnDown else { return }
    run.fnDown = false
    report(.released, of: run)
  }

  // A start that came to nothing: the helper is ended, and the outcome told once it has.
  private func conclude(_ run: Run, _ outcome: StartOutcome) {
    run.outcome = outcome
    run.firstLineWait?.cancel()
    run.helper?.end()
  }

  // The run's last report.
  private func over(_ run: Run, _ event: Event) {
    guard current === run else { return }
    current = nil
    run.firstLineWait?.cancel()
    report(event, of: run)
    for (key, follower) in followers where follower.run === run {
      follower.continuation.finish()
      followers.removeValue(forKey: key)
    }
    let waiters = run.endWaiters
    run.endWaiters = []
    for waiter in waiters { waiter.resume() }
  }

  private func report(_ event: Event, of run: Run) {
    for follower in followers.values where follower.run === run {
      follower.continuation.yield(event)
    }
    if case .outcome(let outcome) = event {
      let waiters = run.outcomeWaiters
      run.outcomeWaiters = []
      for waiter in waiters { waiter.resume(returning: outcome) }
    }
    switch event {
    case .outcome(.started): state = .running(fnDown: false)
    case .outcome(let outcome): state = .failed(outcome)
    case .pressed: state = .running(fnDown: true)
    case .released: state = .running(fnDown: false)
    case .ended(let exit): state = .ended(exit)
    }
    switch event {
    case .outcome(let outcome): handlers.outcome(outcome)
    case .pressed: handlers.pressed()
    case .released: handlers.released()
    case .ended(let exit): handlers.ended(exit)
    }
  }
}
