// What the tests compare: the client's reports in the table's words, once they have come.
import FnKeyMonitorKit
import Foundation

// `reasons`: a system error's reason is worded too, as rows that word one have it.
func words(_ outcome: FnKeyMonitor.StartOutcome, reasons: Bool = false) -> String {
  switch outcome {
  case .started: "started"
  case .noPermission: "no-permission"
  case .tapFailed: "tap-failed"
  case .notStarted(let reason) where reason.code == 0: "not-started without an error"
  case .notStarted(let reason): reasons ? "not-started \(reason)" : "not-started"
  case .endedEarly(let exit): "ended-early \(exit)"
  case .unexpectedLine(let line): "unexpected-line \(shortened(line))"
  case .timedOut: "timed-out"
  case .stopped: "stopped"
  case .refused: "refused"
  }
}

// As the table words a long line: its first 40 characters, "..." and its length.
private func shortened(_ line: String) -> String {
  line.count > 40 ? "\(line.prefix(40))... (\(line.count))" : line
}

func words(_ event: FnKeyMonitor.Event, reasons: Bool = false) -> String {
  switch event {
  case .outcome(let outcome): words(outcome, reasons: reasons)
  case .pressed: "pressed"
  case .released: "released"
  case .ended(let exit): "ended \(exit)"
  }
}

// Polls the main actor's state until `done`, or for at most `seconds`; whether it came.
@MainActor
func eventually(within seconds: Double = 10, _ done: () -> Bool) async throws -> Bool {
  let deadline = Date().addingTimeInterval(seconds)
  while !done() && Date() < deadline { try await Task.sleep(for: .milliseconds(10)) }
  return done()
}

// What main-actor closures and tasks of a test have seen.
@MainActor
final class Log {
  var entries: [String] = []
}

// The descriptors open in this process, as /dev/fd lists them on macOS and on Linux.
func openDescriptors() throws -> Int {
  try FileManager.default.contentsOfDirectory(atPath: "/dev/fd").count
}

// The forms that do not wait, as synchronous code calls them (a handler,
// applicationWillTerminate).
@MainActor
func startWithoutWaiting(_ monitor: FnKeyMonitor) -> Bool { monitor.requestStart() }

@MainActor
func stopWithoutWaiting(_ monitor: FnKeyMonitor) { monitor.requestStop() }
