// The client against the stand-in helpers that the three clients' tests share: every way a
// helper can start, run and end, and what the client must report of it.
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class StandInHelperTests: XCTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  // Runs the client on `helper` as the row says, making the app's calls where it has them, and
  // gives what the handlers and a stream of the events were told, in the table's words.
  private func reports(of row: Table.Row, helper: URL) async throws -> (
    handlers: [String], events: [String]
  ) {
    let monitor =
      row.firstLineTimeout.map { FnKeyMonitor(helper: helper, firstLineTimeout: .seconds($0)) }
      ?? FnKeyMonitor(helper: helper)
    let told = Log()
    let streamed = Log()
    // Entries of the row done, the app's own calls included.
    var done = 0
    func record(_ text: String, _ monitor: FnKeyMonitor?) {
      told.entries.append(text)
      done += 1
      while done < row.reports.count, ["stop", "start"].contains(row.reports[done]) {
        done += 1
        if row.reports[done - 1] == "stop" {
          monitor?.stop()
        } else if monitor?.start() == false {
          record("refused", monitor)
        }
      }
    }
    // Set after the monitor is made, as an app's model does; weakly, as the monitor holds them.
    monitor.handlers.outcome = { [weak monitor] in record(words($0), monitor) }
    monitor.handlers.pressed = { [weak monitor] in record("pressed", monitor) }
    monitor.handlers.released = { [weak monitor] in record("released", monitor) }
    monitor.handlers.ended = { [weak monitor] in record("ended \($0)", monitor) }
    let events = monitor.events()
    let streaming = Task { @MainActor in
      for await event in events { streamed.entries.append(words(event)) }
    }
    defer { streaming.cancel() }

    XCTAssertTrue(monitor.start())
    let over = try await eventually { done >= row.reports.count }
    XCTAssertTrue(over, "\(row.name): only \(told.entries)")
    // Late news of a run that has ended would show here.
    try await Task.sleep(for: .milliseconds(50))
    return (told.entries, streamed.entries)
  }

  func testEveryStandInGivesTheOutcomesOfItsRow() async throws {
    for row in try Table.load().rows {
      guard let helper = try standIns.make(row) else { continue }
      let got = try await reports(of: row, helper: helper)
      let expected = row.reports.filter { !["stop", "start"].contains($0) }
      XCTAssertEqual(got.handlers, expected, row.name)
      XCTAssertEqual(got.events, expected.filter { $0 != "refused" }, "\(row.name), as events")
    }
  }

  func testAStartWhileAHelperRunsIsRefusedAndOneAfterItsEndIsNot() async throws {
    let hangs = try XCTUnwrap(
      standIns.make(.init(name: "hangs", says: ["MONITORING_STARTED"], then: "hang")))
    var outcomes: [FnKeyMonitor.StartOutcome] = []
    var exits: [FnKeyMonitor.Exit] = []
    let monitor = FnKeyMonitor(
      helper: hangs,
      handlers: .init(outcome: { outcomes.append($0) }, ended: { exits.append($0) }))
    for round in 1...2 {
      XCTAssertTrue(monitor.start())
      while outcomes.count < round { try await Task.sleep(for: .milliseconds(10)) }
      XCTAssertFalse(monitor.start(), "a second helper while one runs")
      monitor.stop()
      while exits.count < round { try await Task.sleep(for: .milliseconds(10)) }
    }
    XCTAssertEqual(outcomes, [.started, .started])
    XCTAssertEqual(exits, [.signal(SIGTERM), .signal(SIGTERM)])
  }

  // stop() sends SIGTERM before it returns: an app that quits right after still ends it.
  func testStopHasSentSigtermWhenItReturns() async throws {
    let marker = standIns.folder.appendingPathComponent("terminated")
    let helper = standIns.folder.appendingPathComponent("records-sigterm")
    try standIns.write(
      """
      #!/bin/sh
      trap 'touch \(marker.path); exit 0' TERM
      echo MONITORING_STARTED
      while :; do sleep 0.01; done
      """, to: helper)
    var started = false
    var ended = false
    let monitor = FnKeyMonitor(
      helper: helper,
      handlers: .init(outcome: { started = $0 == .started }, ended: { _ in ended = true }))
    monitor.start()
    while !started { try await Task.sleep(for: .milliseconds(10)) }
    monitor.stop()
    // Blocking the main actor: nothing it would run could have sent the signal meanwhile.
    let deadline = Date().addingTimeInterval(5)
    while !FileManager.default.fileExists(atPath: marker.path) && Date() < deadline {
      usleep(10_000)
    }
    XCTAssertTrue(FileManager.default.fileExists(atPath: marker.path))
    while !ended { try await Task.sleep(for: .milliseconds(10)) }
  }
}
