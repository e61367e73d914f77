// The client against the stand-in helpers that the three clients' tests share: every way a
// helper can start, run and end, and what the client must report of it.
import Foundation
import XCTest

@testable import FnKeyMonitor

private struct Table: Decodable {
  struct Row: Decodable {
    let name: String
    let helper: String
    let says: [String]?
    let then: String?
    let reports: [String]
  }
  let rows: [Row]
}

private let repository = URL(fileURLWithPath: #filePath)
  .deletingLastPathComponent().deletingLastPathComponent().deletingLastPathComponent()
  .deletingLastPathComponent().deletingLastPathComponent()
// Set by the build's test; without it the row of the real helper is left out.
private let realHelper = ProcessInfo.processInfo.environment["FN_KEY_MONITOR_HELPER"]

private func words(_ outcome: StartOutcome) -> String {
  switch outcome {
  case .started: "started"
  case .noPermission: "no-permission"
  case .tapFailed: "tap-failed"
  case .notStarted(let reason): reason.isEmpty ? "not-started without a reason" : "not-started"
  case .endedEarly(let exit): "ended-early \(exit)"
  case .unexpectedLine(let line): "unexpected-line \(line)"
  }
}

@MainActor
final class StandInHelperTests: XCTestCase {
  private var folder: URL!

  override func setUp() async throws {
    folder = FileManager.default.temporaryDirectory
      .appendingPathComponent("stand-ins-\(UUID().uuidString)")
    try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: true)
  }

  override func tearDown() async throws {
    try? FileManager.default.removeItem(at: folder)
  }

  // The helper a row stands for; nil when it cannot be had here.
  private func makeHelper(_ row: Table.Row) throws -> URL? {
    let file = folder.appendingPathComponent(row.name)
    var body: String
    switch row.helper {
    case "missing":
      return file
    case "real":
      guard let realHelper else { return nil }
      if FileManager.default.fileExists(atPath: "/dev/input") {
        guard getuid() == 0 else { return nil }
        // Hides this machine's keyboards in a mount namespace of the helper's own.
        body = "exec unshare -m sh -c 'mount -t tmpfs none /dev && exec \"$0\"' \(realHelper)\n"
      } else {
        body = "exec \(realHelper)\n"
      }
    default:
      body = (row.says ?? []).map { "printf '%s\\n' '\($0)'\n" }.joined()
      let then = row.then ?? "exit 0"
      if then == "hang" {
        body += "exec sleep 600\n"
      } else if then.hasPrefix("kill ") {
        body += "kill -\(then.dropFirst(5)) $$\n"
      } else {
        body += then + "\n"
      }
    }
    try ("#!/bin/sh\n" + body).write(to: file, atomically: true, encoding: .utf8)
    let mode = row.helper == "not-executable" ? 0o644 : 0o755
    try FileManager.default.setAttributes([.posixPermissions: mode], ofItemAtPath: file.path)
    return file
  }

  // Runs the client on `helper` and gives what it reported, as the table words it.
  private func reports(of row: Table.Row, helper: URL) async throws -> [String] {
    var reports: [String] = []
    var over = false
    var monitor: FnKeyMonitor?
    let stopAfter = row.reports.firstIndex(of: "stop")
    func report(_ text: String) {
      reports.append(text)
      if reports.count == stopAfter { monitor?.stop() }
    }
    monitor = FnKeyMonitor(
      helper: helper,
      handlers: .init(
        outcome: { outcome in
          report(words(outcome))
          if outcome != .started { over = true }
        },
        pressed: { report("pressed") },
        released: { report("released") },
        ended: { exit in
          report("ended \(exit)")
          over = true
        }))
    XCTAssertTrue(monitor?.start() ?? false)
    let deadline = Date().addingTimeInterval(10)
    while !over && Date() < deadline { try await Task.sleep(for: .milliseconds(10)) }
    XCTAssertTrue(over, "\(row.name): only \(reports)")
    // Late news of a run that has ended would show here.
    try await Task.sleep(for: .milliseconds(50))
    return reports
  }

  func testEveryStandInGivesTheOutcomesOfItsRow() async throws {
    let tableFile = repository.appendingPathComponent("clients/stand-in-helpers.json")
    let table = try JSONDecoder().decode(Table.self, from: Data(contentsOf: tableFile))
    for row in table.rows {
      guard let helper = try makeHelper(row) else { continue }
      let got = try await reports(of: row, helper: helper)
      XCTAssertEqual(got, row.reports.filter { $0 != "stop" }, row.name)
    }
  }

  func testAStartWhileAHelperRunsIsRefusedAndOneAfterItsEndIsNot() async throws {
    let hangs = try XCTUnwrap(
      makeHelper(.init(name: "hangs", helper: "script", says: ["MONITORING_STARTED"],
                       then: "hang", reports: [])))
    var outcomes: [StartOutcome] = []
    var exits: [Exit] = []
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
    let marker = folder.appendingPathComponent("terminated")
    let helper = folder.appendingPathComponent("records-sigterm")
    try """
      #!/bin/sh
      trap 'touch \(marker.path); exit 0' TERM
      echo MONITORING_STARTED
      while :; do sleep 0.01; done
      """.write(to: helper, atomically: true, encoding: .utf8)
    try FileManager.default.setAttributes([.posixPermissions: 0o755], ofItemAtPath: helper.path)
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
