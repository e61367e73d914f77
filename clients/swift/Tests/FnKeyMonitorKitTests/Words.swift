// What the tests compare: the client's reports in the table's words, and the app's ways of
// running it.
import FnKeyMonitorKit
import Foundation

// `reasons`: a system error's reason is worded too, as rows that word one have it.
func words(_ outcome: FnKeyMonitor.StartOutcome, reasons: Bool = false) -> String {
  switch outcome {
  case .started: "started"
  case .noPermission: "no-permission"
  case .tapFailed: "tap-failed"
  case .notStarted(let error) where error.code == 0: "not-started without an error"
  case .notStarted(let error): reasons ? "not-started \(error.reason)" : "not-started"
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

func words(_ event: FnKeyMonitor.Event) -> String {
  switch event {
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

/// A run as an app makes it, in a task of its own begun at once on the main actor, so that a
/// refusal or a spawn has happened when this returns: "started" and each event go to `log`,
/// or the outcome of a start that is not started.
@MainActor
func running(
  _ monitor: FnKeyMonitor, into log: Log, reasons: Bool = false,
  body: @escaping @MainActor (FnKeyMonitor.Event) async -> Void = { _ in }
) -> Task<Void, Never> {
  let operation: @MainActor () async -> Void = {
    do throws(FnKeyMonitor.StartError) {
      try await monitor.run { events in
        log.entries.append("started")
        for await event in events {
          log.entries.append(words(event))
          await body(event)
        }
      }
    } catch {
      log.entries.append(words(error.outcome, reasons: reasons))
    }
  }
  return Task.immediate { await operation() }
}
