// run(), whose end is its helper's end, and the streams of events() that parts of an app make
// beside it.
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class RunTests: TimeLimitedTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  private func helper(_ name: String, says: [String], then: String, ignores: String? = nil)
    throws -> URL
  {
    try XCTUnwrap(
      standIns.make(
        .init(
          name: name, helper: "script", says: says, then: then, ignores: ignores,
          grandchild: nil, firstLineTimeout: nil, reports: [])))
  }

  // Each report in the table's words, the stream's finish as "finished".
  private func collect(_ events: FnKeyMonitor.Events) -> (Log, Task<Void, Never>) {
    let log = Log()
    let task = Task { @MainActor in
      for await event in events { log.entries.append(words(event)) }
      log.entries.append("finished")
    }
    return (log, task)
  }

  // However the body is left: by the helper's end, a break, a return before any event, or the
  // task's cancellation, with SIGTERM and with SIGKILL for a helper that ignores it.
  func testARunReturnsOnceItsHelperHasEndedAndItsEndIsTold() async throws {
    let brief = try helper("brief", says: ["MONITORING_STARTED", "FN_KEY_DOWN"], then: "exit 2")
    let hangs = try helper("hangs", says: ["MONITORING_STARTED", "FN_KEY_DOWN"], then: "hang")
    let deaf = try helper(
      "deaf", says: ["MONITORING_STARTED", "FN_KEY_DOWN"], then: "hang", ignores: "TERM")
    let cases: [(name: String, helper: URL, leaves: String, told: [String], exit: String)] = [
      ("brief", brief, "", ["pressed", "released", "ended exit 2"], "exit 2"),
      ("hangs", hangs, "break", ["pressed"], "signal 15"),
      ("hangs", hangs, "return", [], "signal 15"),
      ("hangs", hangs, "cancel", ["pressed", "released", "ended signal 15"], "signal 15"),
      ("deaf", deaf, "cancel", ["pressed", "released", "ended signal 9"], "signal 9"),
    ]
    for (name, helper, leaves, told, exit) in cases {
      let monitor = FnKeyMonitor(helper: helper)
      let log = Log()
      let run = Task { @MainActor in
        do throws(FnKeyMonitor.StartError) {
          let exit = try await monitor.run { events in
            if leaves == "return" { return }
            for await event in events {
              log.entries.append(words(event))
              if leaves == "break" { break }
              if leaves == "cancel" && event == .pressed { withUnsafeCurrentTask { $0?.cancel() } }
            }
          }
          log.entries.append("returned \(exit)")
        } catch {
          log.entries.append(words(error.outcome))
        }
        // Its end is the helper's end.
        log.entries.append("\(standIns.running(name).count) left")
      }
      await run.value
      XCTAssertEqual(log.entries, told + ["returned \(exit)", "0 left"], "\(name), \(leaves)")
      XCTAssertEqual(monitor.state, .ended(exit == "exit 2" ? .status(2) : .signal(exit == "signal 9" ? 9 : 15)))
    }
  }

  func testStoppingBeforeTheFirstLineGivesStopped() async throws {
    for ignores in [nil, "TERM"] {
      let name = ignores == nil ? "silent" : "silent-ignoring-sigterm"
      let silent = try helper(name, says: [], then: "hang", ignores: ignores)
      let monitor = FnKeyMonitor(helper: silent)
      let log = Log()
      let run = running(monitor, into: log)
      let spawned = try await eventually { !standIns.pids(of: name).isEmpty }
      XCTAssertTrue(spawned, name)
      run.cancel()
      await run.value
      XCTAssertEqual(log.entries, ["stopped"], name)
      XCTAssertEqual(monitor.state, .failed(.stopped), name)
      XCTAssertEqual(standIns.running(name), [], name)
    }
  }

  // The level said with the first line, in the same write as the helper gives it when Fn is
  // down as it starts, reaches the body.
  func testTheBodyHearsTheLevelToldWithTheFirstLine() async throws {
    let quick = try helper(
      "quick", says: [],
      then: "printf 'MONITORING_STARTED\\nFN_KEY_DOWN\\n'; sleep 0.2; "
        + "printf 'FN_KEY_UP\\n'; exec sleep 30")
    let monitor = FnKeyMonitor(helper: quick)
    for round in 1...10 {
      let log = Log()
      let run = running(monitor, into: log)
      let both = try await eventually(within: 5) { log.entries.count >= 3 }
      XCTAssertTrue(both, "round \(round): \(log.entries)")
      run.cancel()
      await run.value
      XCTAssertEqual(log.entries, ["started", "pressed", "released", "ended signal 15"])
    }
  }

  func testEventsFollowOneRunAndFinishWithIt() async throws {
    let brief = try helper("brief", says: ["MONITORING_STARTED", "FN_KEY_DOWN"], then: "exit 0")
    let monitor = FnKeyMonitor(helper: brief)
    // Made before any run: the next one's. The body reads to the end, so that the helper ends
    // by itself, however late it gets to run.
    let (first, firstStreaming) = collect(monitor.events())
    XCTAssertEqual(monitor.state, .none)
    try await monitor.run { events in for await _ in events {} }
    await firstStreaming.value
    XCTAssertEqual(first.entries, ["pressed", "released", "ended exit 0", "finished"])
    // Made once it has ended: its end alone.
    let (after, afterStreaming) = collect(monitor.events())
    await afterStreaming.value
    XCTAssertEqual(after.entries, ["ended exit 0", "finished"])

    // Made during a run: the rest of it, from Fn's level. Cancelling it stops nothing.
    let hangs = try helper("hangs", says: ["MONITORING_STARTED", "FN_KEY_DOWN"], then: "hang")
    let observed = FnKeyMonitor(helper: hangs)
    let log = Log()
    let run = running(observed, into: log)
    let down = try await eventually { observed.state == .running(fnDown: true) }
    XCTAssertTrue(down)
    let (cancelled, cancelledStreaming) = collect(observed.events())
    cancelledStreaming.cancel()
    await cancelledStreaming.value
    try await Task.sleep(for: .milliseconds(100))
    XCTAssertEqual(standIns.running("hangs").count, 1, "an observer stopped the helper")
    let (rest, restStreaming) = collect(observed.events())
    run.cancel()
    await restStreaming.value
    XCTAssertTrue(["finished"] == cancelled.entries || ["pressed", "finished"] == cancelled.entries)
    XCTAssertEqual(rest.entries, ["pressed", "released", "ended signal 15", "finished"])

    // After a start that failed: nothing, and the state says how it went.
    let refuses = try helper("refuses", says: ["ERROR_EVENT_TAP_FAILED"], then: "exit 0")
    let failing = FnKeyMonitor(helper: refuses)
    let (waiting, waitingStreaming) = collect(failing.events())
    await running(failing, into: Log()).value
    await waitingStreaming.value
    XCTAssertEqual(waiting.entries, ["finished"])
    XCTAssertEqual(failing.state, .failed(.tapFailed))
  }

  // A stream waiting for a run ends when the monitor goes: no run will come.
  func testDroppingTheMonitorFinishesTheStreamsWaitingForARun() async throws {
    var monitor: FnKeyMonitor? = FnKeyMonitor(helper: standIns.folder)
    let (log, streaming) = collect(try XCTUnwrap(monitor).events())
    monitor = nil
    await streaming.value
    XCTAssertEqual(log.entries, ["finished"])
  }
}
