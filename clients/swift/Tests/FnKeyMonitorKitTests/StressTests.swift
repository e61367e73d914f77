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
    threads()?.filter { $0 == "FnKeyMonitorEnd" }.count
  }

  func testManyRunsLeaveNothingBehind() async throws {
    let hangs = try XCTUnwrap(
      standIns.make(.init(name: "hangs", says: ["MONITORING_STARTED"], then: "hang")))
    let exits = try XCTUnwrap(standIns.make(.init(name: "exits", says: [], then: "exit 0")))
    // One monitor for each helper, run again and again as an app would: left once started.
    let hanging = FnKeyMonitor(helper: hangs)
    let exiting = FnKeyMonitor(helper: exits)
    func cycle(_ monitor: FnKeyMonitor, told: [String]) async {
      let log = Log()
      do throws(FnKeyMonitor.StartError) {
        let exit = try await monitor.run { _ in log.entries.append("started") }
        log.entries.append("ended \(exit)")
      } catch {
        log.entries.append(words(error.outcome))
      }
      XCTAssertEqual(log.entries, told)
    }
    // The first runs start what the runtime keeps for all later ones.
    await cycle(hanging, told: ["started", "ended signal 15"])
    await cycle(exiting, told: ["ended-early exit 0"])

    // The client's thread is told apart where threads are listed: one for a running helper.
    let probe = FnKeyMonitor(helper: hangs)
    try await probe.run { _ in XCTAssertEqual(clientThreads() ?? 1, 1) }

    try await Task.sleep(for: .milliseconds(100))
    let descriptorsBefore = try openDescriptors()
    let threadsBefore = threads()

    let began = ContinuousClock.now
    for _ in 1...200 { await cycle(hanging, told: ["started", "ended signal 15"]) }
    let hangingTook = ContinuousClock.now - began
    for _ in 1...200 { await cycle(exiting, told: ["ended-early exit 0"]) }
    let exitingTook = ContinuousClock.now - began - hangingTook

    // The client's thread ends just after it has handed over the end.
    let settled = try await eventually(within: 5) {
      (try? openDescriptors()) ?? .max <= descriptorsBefore && (clientThreads() ?? 0) == 0
    }
    let descriptorsAfter = try openDescriptors()
    let threadsAfter = threads()
    print(
      """
      200 runs of a helper that hangs, left at the start: \(hangingTook); 200 of one that exits \
      at once: \(exitingTook)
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
}
