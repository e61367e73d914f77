// What a monitor leaves behind: no descriptor of a run that is over, no helper once it has been
// dropped.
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
      var over = false
      monitor.handlers.outcome = { [weak monitor] outcome in
        if outcome == .started { monitor?.requestStop() } else { over = true }
      }
      monitor.handlers.ended = { _ in over = true }
      func run() async throws {
        over = false
        XCTAssertTrue(monitor.requestStart())
        let came = try await eventually { over }
        XCTAssertTrue(came, name)
      }
      // The first run opens what the runtime keeps for all later ones.
      try await run()
      let before = try openDescriptors()
      for _ in 1...50 { try await run() }
      // The client closes a pipe just after it has handed over the end.
      let closed = try await eventually(within: 5) { (try? openDescriptors()) ?? .max <= before }
      let after = try openDescriptors()
      XCTAssertTrue(closed, "\(name): \(after) open after 50 runs, \(before) before")
    }
  }

  // As a stop does: a release first, as Fn was down, then the end, once the helper has ended.
  func testDroppingTheMonitorEndsItsHelperAndItsEvents() async throws {
    for (ignores, ending) in [("", SIGTERM), ("trap '' TERM", SIGKILL)] {
      let pidFile = standIns.folder.appendingPathComponent("pid")
      let helper = standIns.folder.appendingPathComponent("hangs")
      try standIns.script(
        """
        \(ignores)
        echo $$ > \(pidFile.path)
        echo MONITORING_STARTED
        echo FN_KEY_DOWN
        exec sleep 30
        """, to: helper)
      var monitor: FnKeyMonitor? = FnKeyMonitor(helper: helper)
      var started = false
      monitor?.handlers.pressed = { started = true }
      let events = try XCTUnwrap(monitor).events()
      let streamed = Log()
      Task { @MainActor in
        for await event in events { streamed.entries.append(words(event)) }
        streamed.entries.append("over")
      }
      XCTAssertEqual(monitor?.requestStart(), true)
      let came = try await eventually { started }
      XCTAssertTrue(came, ignores)
      let pid = try XCTUnwrap(
        pid_t(String(contentsOf: pidFile, encoding: .utf8).trimmingCharacters(in: .newlines)))

      monitor = nil
      let helperEnded = try await eventually(within: 5) { kill(pid, 0) != 0 }
      XCTAssertTrue(helperEnded, "helper still there, \(ignores)")
      let eventsEnded = try await eventually(within: 1) { streamed.entries.last == "over" }
      XCTAssertTrue(eventsEnded, "events still streaming, \(ignores)")
      XCTAssertEqual(
        streamed.entries, ["started", "pressed", "released", "ended signal \(ending)", "over"])
    }
  }
}
