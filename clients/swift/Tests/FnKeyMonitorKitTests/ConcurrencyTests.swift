// The client's Swift concurrency forms: the async start() and stop(), a stream of events() for
// each run, and run(), whose stream owns its helper.
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class ConcurrencyTests: TimeLimitedTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  private func helper(_ name: String, says: [String], then: String) throws -> URL {
    try XCTUnwrap(standIns.make(.init(name: name, says: says, then: then)))
  }

  // Each report in the table's words, the stream's finish as "finished".
  private func collect(_ events: AsyncStream<FnKeyMonitor.Event>) -> (Log, Task<Void, Never>) {
    let log = Log()
    let task = Task { @MainActor in
      for await event in events { log.entries.append(words(event)) }
      log.entries.append("finished")
    }
    return (log, task)
  }

  func testStartGivesTheOutcomeAndStopReturnsOnceTheEndIsReported() async throws {
    let hangs = try helper("hangs", says: ["MONITORING_STARTED"], then: "hang")
    let refuses = try helper("refuses", says: ["ERROR_NO_ACCESSIBILITY_PERMISSION"], then: "exit 0")
    var ended: [FnKeyMonitor.Exit] = []
    let monitor = FnKeyMonitor(helper: hangs, handlers: .init(ended: { ended.append($0) }))
    for round in 1...3 {
      let outcome = await monitor.start()
      XCTAssertEqual(outcome, .started, "round \(round)")
      let again = await monitor.start()
      XCTAssertEqual(again, .refused, "round \(round)")
      await monitor.stop()
      XCTAssertEqual(ended.count, round, "stop returned before the end was reported")
      XCTAssertEqual(standIns.running("hangs"), [])
    }
    XCTAssertEqual(ended, [.signal(SIGTERM), .signal(SIGTERM), .signal(SIGTERM)])
    // With no helper running, it returns at once.
    await monitor.stop()

    let outcome = await FnKeyMonitor(helper: refuses).start()
    XCTAssertEqual(outcome, .noPermission)
    XCTAssertEqual(standIns.running("refuses"), [], "an outcome other than started is told late")
  }

  func testStoppingBeforeTheFirstLineGivesStopped() async throws {
    for ignores in [false, true] {
      let name = ignores ? "silent-ignoring-sigterm" : "silent"
      let silent = try XCTUnwrap(
        standIns.make(
          .init(
            name: name, helper: "script", says: [], then: "hang", ignores: ignores ? "TERM" : nil,
            grandchild: nil, firstLineTimeout: nil, reports: [])))
      let monitor = FnKeyMonitor(helper: silent)
      let starting = Task { await monitor.start() }
      let running = try await eventually { !standIns.pids(of: name).isEmpty }
      XCTAssertTrue(running, name)
      await monitor.stop()
      let outcome = await starting.value
      XCTAssertEqual(outcome, .stopped, name)
      XCTAssertEqual(standIns.running(name), [], name)
    }
  }

  func testCancellingTheTaskThatAwaitsTheStartStopsTheHelper() async throws {
    let silent = try helper("silent", says: [], then: "hang")
    let monitor = FnKeyMonitor(helper: silent)
    let starting = Task { await monitor.start() }
    let running = try await eventually { !standIns.pids(of: "silent").isEmpty }
    XCTAssertTrue(running)
    starting.cancel()
    let outcome = await starting.value
    XCTAssertEqual(outcome, .stopped)
    XCTAssertEqual(standIns.running("silent"), [])
  }

  // The first line and the lines after it in one write, as the helper gives them at once when
  // Fn is pressed as it starts, or in a write a moment after it, which a read of its own may
  // get.
  func testAStreamMadeRightAfterTheStartMissesNothing() async throws {
    let quick = try helper(
      "quick", says: [],
      then: "printf 'MONITORING_STARTED\\nFN_KEY_DOWN\\nFN_KEY_UP\\n'; exec sleep 30")
    let apart = try helper(
      "apart", says: [],
      then: "printf 'MONITORING_STARTED\\n'; i=0; while [ $i -lt 20 ]; do i=$((i+1)); done; "
        + "printf 'FN_KEY_DOWN\\nFN_KEY_UP\\n'; exec sleep 30")
    for standIn in [quick, apart] {
      let monitor = FnKeyMonitor(helper: standIn)
      for round in 1...20 {
        let outcome = await monitor.start()
        XCTAssertEqual(outcome, .started)
        let (log, streaming) = collect(monitor.events())
        let both = try await eventually(within: 5) { log.entries.count >= 2 }
        XCTAssertTrue(both, "\(standIn) round \(round): \(log.entries)")
        await monitor.stop()
        await streaming.value
        XCTAssertEqual(log.entries, ["pressed", "released", "ended signal 15", "finished"])
      }
    }
  }

  func testEventsFollowOneRunAndFinishWithIt() async throws {
    let brief = try helper("brief", says: ["MONITORING_STARTED", "FN_KEY_DOWN"], then: "exit 0")
    let monitor = FnKeyMonitor(helper: brief)
    // Made with no run in progress: the next one's.
    let (first, firstStreaming) = collect(monitor.events())
    let outcome = await monitor.start()
    XCTAssertEqual(outcome, .started)
    await firstStreaming.value
    XCTAssertEqual(first.entries, ["started", "pressed", "released", "ended exit 0", "finished"])

    // Made during a run: the rest of it. Cancelling it stops nothing.
    let hangs = try helper("hangs", says: ["MONITORING_STARTED"], then: "hang")
    let observed = FnKeyMonitor(helper: hangs)
    let observedOutcome = await observed.start()
    XCTAssertEqual(observedOutcome, .started)
    let (log, streaming) = collect(observed.events())
    streaming.cancel()
    await streaming.value
    try await Task.sleep(for: .milliseconds(100))
    XCTAssertEqual(standIns.running("hangs").count, 1, "an observer stopped the helper")
    let (rest, restStreaming) = collect(observed.events())
    await observed.stop()
    await restStreaming.value
    XCTAssertEqual(log.entries, ["finished"])
    XCTAssertEqual(rest.entries, ["ended signal 15", "finished"])
  }

  func testRunsStreamOwnsItsHelper() async throws {
    let hangs = try helper("hangs", says: ["MONITORING_STARTED", "FN_KEY_DOWN"], then: "hang")
    var ended: [FnKeyMonitor.Exit] = []
    let monitor = FnKeyMonitor(helper: hangs, handlers: .init(ended: { ended.append($0) }))

    // Cancelled, as SwiftUI cancels a view's task when the view goes.
    let log = Log()
    let running = Task { @MainActor in
      for await event in monitor.run() { log.entries.append(words(event)) }
    }
    let began = try await eventually { log.entries == ["started", "pressed"] }
    XCTAssertTrue(began, "\(log.entries)")
    // Another run while this one lasts is refused, and leaves it running.
    var refused: [String] = []
    for await event in monitor.run() { refused.append(words(event)) }
    XCTAssertEqual(refused, ["refused"])
    XCTAssertEqual(standIns.running("hangs").count, 1)
    running.cancel()
    let cancelledEnded = try await eventually(within: 5) { ended.count == 1 }
    XCTAssertTrue(cancelledEnded)
    XCTAssertEqual(ended, [.signal(SIGTERM)])
    XCTAssertEqual(standIns.running("hangs"), [])

    // Left by a break.
    for await event in monitor.run() where event == .pressed { break }
    let brokenEnded = try await eventually(within: 5) { ended.count == 2 }
    XCTAssertTrue(brokenEnded)
    XCTAssertEqual(standIns.running("hangs"), [])
  }
}
