// Runs fn-key-monitor from a macOS app and turns its lines into Fn presses and releases.
// Copy this file into your app and ship the helper inside the bundle (Contents/Helpers).
// Typical use:
//
//   let monitor = FnKeyMonitor(helper: Bundle.main.bundleURL
//       .appendingPathComponent("Contents/Helpers/fn-key-monitor"))
//   monitor.onOutcome = { outcome in ... }   // .started, .noPermission or .tapFailed
//   monitor.onPressed = { startRecording() }
//   monitor.onReleased = { stopRecording() }
//   monitor.onEnded = { ... }                // the helper went away while monitoring
//   try monitor.start()
//   ...
//   monitor.stop()                           // in applicationWillTerminate
//
// Accessibility is granted to the app, not to the helper: with .noPermission, send the user to
// System Settings > Privacy & Security > Accessibility.
import Foundation

final class FnKeyMonitor {
  enum Outcome {
    case started, noPermission, tapFailed
  }

  var onOutcome: ((Outcome) -> Void)?
  var onPressed: (() -> Void)?
  var onReleased: (() -> Void)?
  var onEnded: (() -> Void)?

  private let process = Process()
  private let output = Pipe()
  private var pending = Data()
  private var outcome: Outcome?
  private var fnDown = false
  private var stopping = false

  init(helper: URL) {
    process.executableURL = helper
    process.standardInput = FileHandle.nullDevice
    process.standardOutput = output
  }

  /// Starts the helper; the callbacks are then called on the main queue.
  func start() throws {
    output.fileHandleForReading.readabilityHandler = { [weak self] handle in
      let data = handle.availableData
      DispatchQueue.main.async { self?.received(data) }
    }
    process.terminationHandler = { [weak self] _ in
      DispatchQueue.main.async { self?.ended() }
    }
    try process.run()
  }

  /// Ends the helper, as the app quits.
  func stop() {
    guard process.isRunning else { return }
    stopping = true
    process.terminate()
  }

  private func received(_ data: Data) {
    if data.isEmpty {
      output.fileHandleForReading.readabilityHandler = nil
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
      switch line {
      case "MONITORING_STARTED": outcome = .started
      case "ERROR_NO_ACCESSIBILITY_PERMISSION": outcome = .noPermission
      case "ERROR_EVENT_TAP_FAILED": outcome = .tapFailed
      default: stop(); return
      }
      onOutcome?(outcome!)
      return
    }
    // The lines tell a level and repeat it for every other modifier change: an edge is a change
    // from the line before.
    let down = line == "FN_KEY_DOWN"
    guard down != fnDown else { return }
    fnDown = down
    (down ? onPressed : onReleased)?()
  }

  private func ended() {
    // Lines the readability handler has not reached yet come before the end.
    output.fileHandleForReading.readabilityHandler = nil
    received(output.fileHandleForReading.readDataToEndOfFile())
    // A helper that ends while Fn is held must not leave the action running.
    if fnDown {
      fnDown = false
      onReleased?()
    }
    if outcome == .started && !stopping { onEnded?() }
  }
}
