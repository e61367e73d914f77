// Runs fn-key-monitor from a macOS app and turns its lines into Fn presses and releases.
// Ship the helper inside the bundle (Contents/Helpers). Written for the Swift 6 language mode;
// the monitor and all it reports are on the main actor. Typical use, in an app's main-actor
// model:
//
//   let monitor = FnKeyMonitor(
//     helper: Bundle.main.bundleURL.appendingPathComponent("Contents/Helpers/fn-key-monitor"))
//   ...
//   monitor.handlers.outcome = { [weak self] outcome in ... }  // how the start went
//   monitor.handlers.pressed = { [weak self] in self?.startRecording() }
//   monitor.handlers.released = { [weak self] in self?.stopRecording() }
//   monitor.handlers.ended = { [weak self] exit in ... }  // after .started, once, however it ends
//   monitor.start()                      // false when refused: the last helper's end is due
//   ...
//   monitor.stop()                       // in applicationWillTerminate: SIGTERM is sent at once
//
// or, with Swift concurrency: `for await event in monitor.events() { ... }`.
//
// Accessibility is granted to the app, not to the helper: with .noPermission, ask for it with
// AXIsProcessTrustedWithOptions and kAXTrustedCheckOptionPrompt, or send the user to
// System Settings > Privacy & Security > Accessibility, then start again.
import Foundation

@MainActor
public final class FnKeyMonitor {
  // One start, from start() until its last report; `helper` is nil when it could not be run.
  @MainActor private final class Run {
    let helper: HelperProcess?
    // Once known; any but .started is told at the helper's end, so that no start is accepted
    // while a helper may still run.
    var outcome: StartOutcome?
    var fnDown = false
    // False after a line past the bound: the helper is being ended, and not heard any more.
    var listening = true
    // The wait for the first line, while it lasts.
    var firstLineWait: Task<Void, any Error>?

    init(helper: HelperProcess?) { self.helper = helper }
  }

  public var handlers: Handlers
  private let helper: URL
  private let firstLineTimeout: Duration
  // The run whose last report is still due; a run is over once it is no longer this one.
  private var run: Run?
  private var streams: [Int: AsyncStream<Event>.Continuation] = [:]
  private var streamsMade = 0

  /// `firstLineTimeout` bounds the wait for the helper's first line: past it, the helper is
  /// ended and the outcome is `.timedOut`.
  public init(
    helper: URL, firstLineTimeout: Duration = .seconds(5), handlers: Handlers = Handlers()
  ) {
    self.helper = helper
    self.firstLineTimeout = firstLineTimeout
    self.handlers = handlers
  }

  // Dropping the monitor ends its helper, and the streams of its events.
  deinit {
    run?.helper?.end()
    for stream in streams.values { stream.finish() }
  }

  /// Starts a helper. False, with nothing started, while the last helper's end has not been
  /// reported; start again from the `ended` handler, or after it.
  @discardableResult
  public func start() -> Bool {
    guard run == nil else { return false }
    let run: Run
    do {
      run = Run(
        helper: try HelperProcess(running: helper) { [weak self] helper, news in
          self?.received(news, from: helper)
        })
    } catch {
      run = Run(helper: nil)
      let reason = error.reason
      // Reported as every outcome is: after start() has returned.
      DispatchQueue.main.async { @Sendable [weak self] in
        MainActor.assumeIsolated { self?.over(run, .outcome(.notStarted(reason: reason))) }
      }
    }
    self.run = run
    if run.helper != nil {
      run.firstLineWait = Task { @MainActor [weak self, weak run, firstLineTimeout] in
        try await Task.sleep(for: firstLineTimeout)
        guard let self, let run, self.run === run, run.outcome == nil else { return }
        conclude(run, .timedOut)
      }
    }
    return true
  }

  /// Ends the helper: SIGTERM is sent before this returns, so it reaches the helper even when
  /// the app quits right after, and SIGKILL follows if it is still there after a grace period.
  /// The end is reported as for any other.
  public func stop() {
    run?.helper?.end()
  }

  /// The reports of every later run, as the handlers get them, until the monitor is dropped.
  public func events() -> AsyncStream<Event> {
    let (stream, continuation) = AsyncStream.makeStream(of: Event.self)
    let key = streamsMade
    streamsMade += 1
    streams[key] = continuation
    continuation.onTermination = { @Sendable [weak self] _ in
      DispatchQueue.main.async { @Sendable in
        MainActor.assumeIsolated { _ = self?.streams.removeValue(forKey: key) }
      }
    }
    return stream
  }

  private func received(_ news: HelperProcess.News, from helper: HelperProcess) {
    guard let run, run.helper === helper else { return }
    switch news {
    case .line(let line):
      handle(line, in: run)
    case .overlong(let start):
      guard run.outcome != nil else { return conclude(run, .unexpectedLine(start)) }
      guard run.outcome == .started, run.listening else { return }
      run.listening = false
      releaseFn(in: run)
      helper.end()
    case .exit(let exit):
      guard let outcome = run.outcome else { return over(run, .outcome(.endedEarly(exit))) }
      guard outcome == .started else { return over(run, .outcome(outcome)) }
      // A helper that ends while Fn is held must not leave the action running.
      releaseFn(in: run)
      over(run, .ended(exit))
    }
  }

  private func handle(_ line: String, in run: Run) {
    guard let outcome = run.outcome else {
      switch line {
      case "MONITORING_STARTED":
        run.outcome = .started
        run.firstLineWait?.cancel()
        report(.outcome(.started))
      case "ERROR_NO_ACCESSIBILITY_PERMISSION": conclude(run, .noPermission)
      case "ERROR_EVENT_TAP_FAILED": conclude(run, .tapFailed)
      default: conclude(run, .unexpectedLine(line))
      }
      return
    }
    // The lines tell a level and repeat it for every other modifier change: an edge is a change
    // from the line before.
    guard outcome == .started, run.listening, line == "FN_KEY_DOWN" || line == "FN_KEY_UP" else {
      return
    }
    let down = line == "FN_KEY_DOWN"
    guard down != run.fnDown else { return }
    run.fnDown = down
    report(down ? .pressed : .released)
  }

  private func releaseFn(in run: Run) {
    guard run.fnDown else { return }
    run.fnDown = false
    report(.released)
  }

  // A start that came to nothing: the helper is ended, and the outcome told once it has.
  private func conclude(_ run: Run, _ outcome: StartOutcome) {
    run.outcome = outcome
    run.firstLineWait?.cancel()
    run.helper?.end()
  }

  // The run's last report.
  private func over(_ run: Run, _ event: Event) {
    guard self.run === run else { return }
    self.run = nil
    run.firstLineWait?.cancel()
    report(event)
  }

  private func report(_ event: Event) {
    for stream in streams.values { stream.yield(event) }
    switch event {
    case .outcome(let outcome): handlers.outcome(outcome)
    case .pressed: handlers.pressed()
    case .released: handlers.released()
    case .ended(let exit): handlers.ended(exit)
    }
  }
}
