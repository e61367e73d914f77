// Many runs in one process, as an app that starts and stops the monitor all day: none may
// crash it, and none may leave a descriptor or a thread behind.
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class StressTests: TimeLimitedTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  // The names of this process's threads where the system lists them (Linux); nil elsewhere.
  private func threads() -> [String]? {
    guard let tasks = try? FileManager.default.contentsOfDirectory(atPath: "/proc/self/task")
    else { return nil }
    return tasks.map {
      ((try? String(contentsOfFile: "/proc/self/task/\($0)/comm", encoding: .utf8)) ?? "")
        .trimmingCharacters(in: .newlines)
    }
  }

  private func clientThreads() -> Int? {
    threads()?.filter { ["FnKeyMonitorOut", "FnKeyMonitorEnd"].contains($0) }.count
  }

  func testManyStartsAndStopsLeaveNothingBehind() async throws {
    let hangs = try XCTUnwrap(
      standIns.make(.init(name: "hangs", says: ["MONITORING_STARTED"], then: "hang")))
    let exits = try XCTUnwrap(standIns.make(.init(name: "exits", says: [], then: "exit 0")))
    var reports: [String] = []
    // One monitor for each helper, started again and again as an app would.
    func monitor(of helper: URL) -> FnKeyMonitor {
      let monitor = FnKeyMonitor(helper: helper)
      monitor.handlers.outcome = { [weak monitor] outcome in
        reports.append(words(outcome))
        if outcome == .started { monitor?.requestStop() }
      }
      monitor.handlers.ended = { reports.append("ended \($0)") }
      return monitor
    }
    let hanging = monitor(of: hangs)
    let exiting = monitor(of: exits)
    func cycle(_ monitor: FnKeyMonitor, until last: String) async throws {
      reports = []
      XCTAssertTrue(monitor.requestStart())
      let over = try await eventually { reports.last == last }
      XCTAssertTrue(over, "\(reports)")
    }
    // The first runs start what the runtime keeps for all later ones.
    try await cycle(hanging, until: "ended signal 15")
    try await cycle(exiting, until: "ended-early exit 0")

    // The client's threads are told apart where threads are listed: two for a running helper.
    var started = false
    var ended = false
    let probe = FnKeyMonitor(
      helper: hangs,
      handlers: .init(outcome: { started = $0 == .started }, ended: { _ in ended = true }))
    XCTAssertTrue(probe.requestStart())
    let probeStarted = try await eventually { started }
    XCTAssertTrue(probeStarted)
    XCTAssertEqual(clientThreads() ?? 2, 2)
    await probe.stop()
    XCTAssertTrue(ended)

    try await Task.sleep(for: .milliseconds(100))
    let descriptorsBefore = try openDescriptors()
    let threadsBefore = threads()

    let began = ContinuousClock.now
    for _ in 1...200 { try await cycle(hanging, until: "ended signal 15") }
    let hangingTook = ContinuousClock.now - began
    for _ in 1...200 { try await cycle(exiting, until: "ended-early exit 0") }
    let exitingTook = ContinuousClock.now - began - hangingTook

    // The client's threads end just after they have handed over the end.
    let settled = try await eventually(within: 5) {
      (try? openDescriptors()) ?? .max <= descriptorsBefore && (clientThreads() ?? 0) == 0
    }
    let descriptorsAfter = try openDescriptors()
    let threadsAfter = threads()
    print(
      """
      200 start/stop cycles of a helper that hangs: \(hangingTook); 200 of one that exits at \
      once: \(exitingTook)
      descriptors before/after: \(descriptorsBefore)/\(descriptorsAfter)
      threads before/after: \(threadsBefore?.count.description ?? "not listed here")/\
      \(threadsAfter?.count.description ?? "-"), the client's after: \
      \(clientThreads()?.description ?? "-")
      """)
    XCTAssertTrue(settled, "descriptors or threads left")
    XCTAssertEqual(
      Set(standIns.pids(of: "hangs") + standIns.pids(of: "exits")).count, 403, "helpers run")
    XCTAssertEqual(standIns.running("hangs") + standIns.running("exits"), [])
  }

  // The same through the Swift concurrency forms: a loop over run() left at the start, the
  // async stop(), and streams of events() around an async start() in each cycle.
  func testManyRunsThroughTheAsyncFormsLeaveNothingBehind() async throws {
    let hangs = try XCTUnwrap(
      standIns.make(.init(name: "hangs", says: ["MONITORING_STARTED"], then: "hang")))
    let monitor = FnKeyMonitor(helper: hangs)
    func cycle() async throws {
      for await event in monitor.run() {
        XCTAssertEqual(event, .outcome(.started))
        break
      }
      await monitor.stop()
      // Made between two runs, it has the last one's end alone.
      let between = monitor.events()
      let outcome = await monitor.start()
      XCTAssertEqual(outcome, .started)
      let events = monitor.events()
      await monitor.stop()
      var reports: [FnKeyMonitor.Event] = []
      for await event in between { reports.append(event) }
      for await event in events { reports.append(event) }
      XCTAssertEqual(reports, [.ended(.signal(SIGTERM)), .ended(.signal(SIGTERM))])
    }
    try await cycle()
    try await Task.sleep(for: .milliseconds(100))
    let descriptorsBefore = try openDescriptors()

    let began = ContinuousClock.now
    for _ in 1...100 { try await cycle() }
    let took = ContinuousClock.now - began

    let settled = try await eventually(within: 5) {
      (try? openDescriptors()) ?? .max <= descriptorsBefore && (clientThreads() ?? 0) == 0
    }
    print("100 cycles of run() and of the async start() and stop(): \(took)")
    XCTAssertTrue(settled, "descriptors or threads left")
    XCTAssertEqual(Set(standIns.pids(of: "hangs")).count, 202, "helpers run")
    XCTAssertEqual(standIns.running("hangs"), [])
  }
}
