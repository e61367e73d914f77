// Runs fn-key-monitor from a macOS app and turns its lines into Fn presses and releases.
// Copy this file into your app and ship the helper inside the bundle (Contents/Helpers).
// Written for the Swift 6 language mode. Typical use:
//
//   let monitor = FnKeyMonitor(
//     helper: Bundle.main.bundleURL.appendingPathComponent("Contents/Helpers/fn-key-monitor"),
//     handlers: .init(
//       outcome: { outcome in ... },     // .started, .noPermission or .tapFailed
//       pressed: { startRecording() },
//       released: { stopRecording() },
//       ended: { ... }))                 // the helper went away while monitoring
//   try monitor.start()                  // again after an end, for a new helper
//   ...
//   monitor.stop()                       // in applicationWillTerminate
//
// Accessibility is granted to the app, not to the helper: with .noPermission, ask for it with
// AXIsProcessTrustedWithOptions and kAXTrustedCheckOptionPrompt, or send the user to
// System Settings > Privacy & Security > Accessibility, then start again.
import Foundation

// Unchecked: every mutable property is read and written on `queue` alone.
final class FnKeyMonitor: @unchecked Sendable {
  enum Outcome: Sendable {
    case started, noPermission, tapFailed
  }

  struct Handlers: Sendable {
    var outcome: @Sendable (Outcome) -> Void = { _ in }
    var pressed: @Sendable () -> Void = {}
    var released: @Sendable () -> Void = {}
    var ended: @Sendable () -> Void = {}
  }

  private let helper: URL
  private let handlers: Handlers
  private let callbackQueue: DispatchQueue
  private let queue = DispatchQueue(label: "fn-key-monitor")

  // The current run; a run's late news is dropped once a newer one has begun.
  private var run = 0
  private var process: Process?
  private var pending = Data()
  private var outcome: Outcome?
  private var fnDown = false
  private var stopping = false
  private var outputEnded = false
  private var exited = false
  private var finished = true

  /// The handlers are called on `callbackQueue`, in the order of the helper's lines; none after
  /// the release and end that close a run.
  init(helper: URL, handlers: Handlers, callbackQueue: DispatchQueue = .main) {
    self.helper = helper
    self.handlers = handlers
    self.callbackQueue = callbackQueue
  }

  /// Starts a new helper, unless one is running. Throws when it cannot be started.
  func start() throws {
    try queue.sync {
      guard finished else { return }
      run += 1
      let run = self.run
      let process = Process()
      let output = Pipe()
      process.executableURL = helper
      process.standardInput = FileHandle.nullDevice
      process.standardOutput = output
      output.fileHandleForReading.readabilityHandler = { [weak self] handle in
        let data = handle.availableData
        if data.isEmpty { handle.readabilityHandler = nil }
        guard let self else { return }
        self.queue.async { self.received(data, in: run) }
      }
      process.terminationHandler = { [weak self] _ in
        guard let self else { return }
        self.queue.async { self.exited(in: run) }
      }
      pending = Data()
      outcome = nil
      fnDown = false
      stopping = false
      outputEnded = false
      exited = false
      try process.run()
      self.process = process
      finished = false
    }
  }

  /// Ends the helper, as the app quits.
  func stop() {
    queue.async {
      guard let process = self.process, !self.finished else { return }
      self.stopping = true
      process.terminate()
    }
  }

  private func notify(_ handler: @escaping @Sendable () -> Void) {
    callbackQueue.async(execute: handler)
  }

  private func received(_ data: Data, in run: Int) {
    guard run == self.run, !finished else { return }
    if data.isEmpty {
      outputEnded = true
      finishIfDone()
      return
    }
    pending.append(data)
    while let end = pending.firstIndex(of: UInt8(ascii: "\n")) {
      let line = String(decoding: pending[pending.startIndex..<end], as: UTF8.self)
      pending.removeSubrange(pending.startIndex...end)
      handle(line)
    }
  }

  private func handle(_ line: String) {
    guard outcome != nil else {
      let said: Outcome
      switch line {
      case "MONITORING_STARTED": said = .started
      case "ERROR_NO_ACCESSIBILITY_PERMISSION": said = .noPermission
      case "ERROR_EVENT_TAP_FAILED": said = .tapFailed
      default:
        stopping = true
        process?.terminate()
        return
      }
      outcome = said
      let handler = handlers.outcome
      notify { handler(said) }
      return
    }
    // The lines tell a level and repeat it for every other modifier change: an edge is a change
    // from the line before.
    let down = line == "FN_KEY_DOWN"
    guard down != fnDown else { return }
    fnDown = down
    notify(down ? handlers.pressed : handlers.released)
  }

  private func exited(in run: Int) {
    guard run == self.run, !finished else { return }
    exited = true
    finishIfDone()
  }

  // A run ends when the helper has exited and all it wrote has been read.
  private func finishIfDone() {
    guard outputEnded && exited else { return }
    finished = true
    process = nil
    // A helper that ends while Fn is held must not leave the action running.
    if fnDown {
      fnDown = false
      notify(handlers.released)
    }
    if outcome == .started && !stopping { notify(handlers.ended) }
  }
}
