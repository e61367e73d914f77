// Runs fn-key-monitor from a macOS app and turns its lines into Fn presses and releases.
// Ship the helper inside the bundle (Contents/Helpers). Written for the Swift 6 language mode;
// everything here runs on the main actor. Typical use:
//
//   let monitor = FnKeyMonitor(
//     helper: Bundle.main.bundleURL.appendingPathComponent("Contents/Helpers/fn-key-monitor"),
//     handlers: .init(
//       outcome: { outcome in ... },     // how the start went; see StartOutcome
//       pressed: { startRecording() },
//       released: { stopRecording() },
//       ended: { exit in ... }))         // after .started, once, whatever ended the helper
//   monitor.start()                      // false when refused: the last helper's end is due
//   ...
//   monitor.stop()                       // in applicationWillTerminate: SIGTERM is sent at once
//
// Accessibility is granted to the app, not to the helper: with .noPermission, ask for it with
// AXIsProcessTrustedWithOptions and kAXTrustedCheckOptionPrompt, or send the user to
// System Settings > Privacy & Security > Accessibility, then start again.
import Foundation

/// How a helper ended: its exit status, or the signal that ended it.
public enum Exit: Equatable, Sendable, CustomStringConvertible {
  case status(Int32)
  case signal(Int32)

  public var description: String {
    switch self {
    case .status(let status): "exit \(status)"
    case .signal(let signal): "signal \(signal)"
    }
  }
}

/// How a start went. Only after `.started` do presses, releases and an end follow.
public enum StartOutcome: Equatable, Sendable {
  /// The helper watches the keyboards.
  case started
  /// It may not read input: Accessibility is not granted to the app.
  case noPermission
  /// The system refused to let it watch input.
  case tapFailed
  /// It could not be started at all (no file there, not executable, ...): the system's reason.
  case notStarted(reason: String)
  /// It ended before saying anything (an invalid signature is killed at exec, for one).
  case endedEarly(Exit)
  /// Its first line was none of the above; it has been ended.
  case unexpectedLine(String)
}

@MainActor
public final class FnKeyMonitor {
  public struct Handlers {
    public var outcome: @MainActor (StartOutcome) -> Void
    public var pressed: @MainActor () -> Void
    public var released: @MainActor () -> Void
    public var ended: @MainActor (Exit) -> Void

    public init(
      outcome: @escaping @MainActor (StartOutcome) -> Void = { _ in },
      pressed: @escaping @MainActor () -> Void = {},
      released: @escaping @MainActor () -> Void = {},
      ended: @escaping @MainActor (Exit) -> Void = { _ in }
    ) {
      self.outcome = outcome
      self.pressed = pressed
      self.released = released
      self.ended = ended
    }
  }

  // One helper, from start() until its last report.
  @MainActor private final class Run {
    let process = Process()
    var pending = Data()
    var outcome: StartOutcome?
    var fnDown = false
    var outputEnded = false
    var exit: Exit?
    var done = false
  }

  private let helper: URL
  private let handlers: Handlers
  private var run: Run?

  /// The handlers are called on the main actor, in the order of the helper's lines.
  public init(helper: URL, handlers: Handlers) {
    self.helper = helper
    self.handlers = handlers
  }

  /// Starts a helper. False, with nothing started, while the last helper's end has not been
  /// reported; start again from the `ended` handler, or after it.
  @discardableResult
  public func start() -> Bool {
    guard run == nil else { return false }
    let run = Run()
    self.run = run
    let output = Pipe()
    run.process.executableURL = helper
    run.process.standardInput = FileHandle.nullDevice
    run.process.standardOutput = output
    // The lines and the end arrive on threads of their own; the main queue keeps them in order.
    run.process.terminationHandler = { [weak self] process in
      let exit: Exit =
        process.terminationReason == .uncaughtSignal
        ? .signal(process.terminationStatus) : .status(process.terminationStatus)
      DispatchQueue.main.async {
        MainActor.assumeIsolated { self?.exited(exit, in: run) }
      }
    }
    do {
      try run.process.run()
      // Blocking reads until the end of the output: a readability handler has been seen to miss
      // the end of a helper that was killed.
      let lines = output.fileHandleForReading
      Thread.detachNewThread { [weak self] in
        var data: Data
        repeat {
          data = lines.availableData
          DispatchQueue.main.async { [data] in
            MainActor.assumeIsolated { self?.received(data, in: run) }
          }
        } while !data.isEmpty
      }
    } catch {
      let reason = (error as NSError).localizedDescription
      // Reported as every outcome is: after start() has returned.
      DispatchQueue.main.async {
        MainActor.assumeIsolated { self.finish(run, .notStarted(reason: reason)) }
      }
    }
    return true
  }

  /// Ends the helper: SIGTERM is sent before this returns, so it reaches the helper even when
  /// the app quits right after. The end is reported as for any other.
  public func stop() {
    guard let run, run.process.isRunning else { return }
    run.process.terminate()
  }

  private func received(_ data: Data, in run: Run) {
    guard !run.done else { return }
    if data.isEmpty {
      run.outputEnded = true
      finishIfEnded(run)
      return
    }
    run.pending.append(data)
    while !run.done, let end = run.pending.firstIndex(of: UInt8(ascii: "\n")) {
      let line = String(decoding: run.pending[run.pending.startIndex..<end], as: UTF8.self)
      run.pending.removeSubrange(run.pending.startIndex...end)
      handle(line, in: run)
    }
  }

  private func handle(_ line: String, in run: Run) {
    guard run.outcome != nil else {
      switch line {
      case "MONITORING_STARTED":
        run.outcome = .started
        handlers.outcome(.started)
      case "ERROR_NO_ACCESSIBILITY_PERMISSION": finish(run, .noPermission)
      case "ERROR_EVENT_TAP_FAILED": finish(run, .tapFailed)
      default:
        if run.process.isRunning { run.process.terminate() }
        finish(run, .unexpectedLine(line))
      }
      return
    }
    // The lines tell a level and repeat it for every other modifier change: an edge is a change
    // from the line before.
    guard line == "FN_KEY_DOWN" || line == "FN_KEY_UP" else { return }
    let down = line == "FN_KEY_DOWN"
    guard down != run.fnDown else { return }
    run.fnDown = down
    down ? handlers.pressed() : handlers.released()
  }

  private func exited(_ exit: Exit, in run: Run) {
    guard !run.done else { return }
    run.exit = exit
    finishIfEnded(run)
  }

  // A run ends when the helper has exited and all it wrote has been read.
  private func finishIfEnded(_ run: Run) {
    guard run.outputEnded, let exit = run.exit else { return }
    guard run.outcome == .started else {
      finish(run, .endedEarly(exit))
      return
    }
    run.done = true
    self.run = nil
    // A helper that ends while Fn is held must not leave the action running.
    if run.fnDown {
      run.fnDown = false
      handlers.released()
    }
    handlers.ended(exit)
  }

  // A start that came to nothing: its one outcome, and nothing more of that run.
  private func finish(_ run: Run, _ outcome: StartOutcome) {
    run.done = true
    if self.run === run { self.run = nil }
    handlers.outcome(outcome)
  }
}
