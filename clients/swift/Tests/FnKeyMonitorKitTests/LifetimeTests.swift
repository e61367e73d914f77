// What a monitor leaves behind: no descriptor of a run that is over.
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class LifetimeTests: TimeLimitedTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  func testRunsCloseEveryDescriptorTheyOpened() async throws {
    let hangs = Table.Row(name: "hangs", says: ["MONITORING_STARTED"], then: "hang")
    let refused = Table.Row(
      name: "no-permission", says: ["ERROR_NO_ACCESSIBILITY_PERMISSION"], then: "exit 0")
    let cases: [(name: String, helper: URL)] = [
      ("started, then stopped", try XCTUnwrap(standIns.make(hangs))),
      ("no-permission", try XCTUnwrap(standIns.make(refused))),
      ("not started", standIns.folder.appendingPathComponent("missing")),
    ]
    for (name, helper) in cases {
      let monitor = FnKeyMonitor(helper: helper)
      func run() async {
        let log = Log()
        let run = running(monitor, into: log)
        if !["no-permission", "not started"].contains(name) {
          _ = try? await eventually { !log.entries.isEmpty }
          run.cancel()
        }
        await run.value
      }
      // The first run opens what the runtime keeps for all later ones.
      await run()
      let before = try openDescriptors()
      for _ in 1...50 { await run() }
      // The client closes a pipe just after it has handed over the end.
      let closed = try await eventually(within: 5) { (try? openDescriptors()) ?? .max <= before }
      let after = try openDescriptors()
      XCTAssertTrue(closed, "\(name): \(after) open after 50 runs, \(before) before")
    }
  }
}
