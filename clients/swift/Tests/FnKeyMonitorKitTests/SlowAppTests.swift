// An app whose loop falls behind a burst of changes, as one that takes a second to start
// recording: once back it hears the newest level, not a replay, and the end is never lost.
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class SlowAppTests: TimeLimitedTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  // The helper says Fn is down, waits until the app has heard it and is busy (a line on the
  // FIFO `busy`), then says `burst` levels in turn, ending with `last`, and then ends or hangs.
  private func bursting(_ burst: Int, last: String, then: String, name: String) throws -> (
    URL, URL
  ) {
    let busy = standIns.folder.appendingPathComponent("\(name).busy")
    XCTAssertEqual(mkfifo(busy.path, 0o600), 0)
    let first = last == "FN_KEY_UP" ? "FN_KEY_DOWN" : "FN_KEY_UP"
    let helper = try XCTUnwrap(
      standIns.make(
        .init(
          name: name, says: ["MONITORING_STARTED", "FN_KEY_DOWN"],
          then: """
            read -r _ <'\(busy.path)'

            i=0; while [ $i -lt \(burst) ]; do printf '\(first)\\n\(last)\\n'; i=$((i + 1)); done
            \(then)
            """)))
    return (helper, busy)
  }

  // The loop takes a second over its first event; the burst comes meanwhile.
  private func slowRun(_ helper: URL, busy: URL, cancelAfterBurst: Bool) async -> [String] {
    let monitor = FnKeyMonitor(helper: helper)
    let log = Log()
    var first = true
    let run = running(monitor, into: log) { _ in
      guard first else { return }
      first = false
      let fifo = open(busy.path, O_WRONLY)
      _ = write(fifo, "go\n", 3)
      close(fifo)
      try? await Task.sleep(for: .seconds(1))
    }
    if cancelAfterBurst {
      // The app's own timer runs while its loop is behind, and stops the run.
      try? await Task.sleep(for: .milliseconds(1500))
      log.entries.append("stop")
      run.cancel()
    }
    await run.value
    return log.entries
  }

  func testALoopThatFallsBehindHearsAtMostOneEdgeTowardTheNewestLevelThenTheEnd() async throws {
    let cases: [(burst: Int, last: String, then: String, stop: Bool, told: [String])] = [
      (5000, "FN_KEY_UP", "exit 0", false, ["released", "ended exit 0"]),
      (5000, "FN_KEY_DOWN", "exit 0", false, ["released", "ended exit 0"]),
      // Back before the stop, it hears the newest level at once.
      (5000, "FN_KEY_UP", "exec sleep 30", true, ["released", "stop", "ended signal 15"]),
      (5000, "FN_KEY_DOWN", "exec sleep 30", true, ["stop", "released", "ended signal 15"]),
    ]
    for (index, (burst, last, then, stop, told)) in cases.enumerated() {
      let (helper, busy) = try bursting(burst, last: last, then: then, name: "bursts-\(index)")
      let began = ContinuousClock.now
      let heard = await slowRun(helper, busy: busy, cancelAfterBurst: stop)
      let took = ContinuousClock.now - began
      XCTAssertEqual(heard, ["started", "pressed"] + told, "\(burst) ending \(last), \(then)")
      // A second behind, then the newest at once: no replay.
      XCTAssertLessThan(took, .seconds(4), "\(burst) ending \(last), \(then)")
    }
  }

  // A loop that is back before the next change hears every edge.
  func testALoopThatKeepsUpHearsEveryEdge() async throws {
    let paced = try XCTUnwrap(
      standIns.make(
        .init(
          name: "paced", says: ["MONITORING_STARTED"],
          then: "for level in DOWN UP DOWN UP; do printf 'FN_KEY_%s\\n' $level; sleep 0.2; done")))
    let log = Log()
    await running(FnKeyMonitor(helper: paced), into: log).value
    XCTAssertEqual(
      log.entries, ["started", "pressed", "released", "pressed", "released", "ended exit 0"])
  }
}
