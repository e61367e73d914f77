// The client against the stand-in helpers that the three clients' tests share: every way a
// helper can start, run and end, and what the client must report of it, through run().
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class StandInHelperTests: TimeLimitedTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  // Runs the client on `helper` as the row says, each start a run in a task of its own and each
  // stop a cancellation of the latest, and gives what the runs told, in the table's words, and
  // what a part of the app that came late heard.
  private func reports(of row: Table.Row, helper: URL) async throws -> (
    told: [String], heard: [String]?
  ) {
    let monitor =
      row.firstLineTimeout.map { FnKeyMonitor(helper: helper, firstLineTimeout: .seconds($0)) }
      ?? FnKeyMonitor(helper: helper)
    let told = Log()
    // The row's next entry, and how many reports have come that no entry has been met for.
    var next = 0
    var met = 0
    var waiting = false
    var runs: [Task<Void, Never>] = []
    // What a part of the app that came late, at the row's 'listen', heard: the state it read,
    // where that is a start that failed, or the events that followed.
    var late: Log?
    var listening: Task<Void, Never>?
    // Makes the app's calls from `next` on, up to a report still to come or a wait.
    func goOn() {
      while next < row.reports.count, !waiting {
        let entry = row.reports[next]
        if entry == "listen" {
          let heard = Log()
          late = heard
          if case .failed(let outcome) = monitor.state {
            heard.entries.append(words(outcome, reasons: row.wordsReasons))
          } else {
            let events = monitor.events()
            listening = Task { @MainActor in
              for await event in events { heard.entries.append(words(event)) }
            }
          }
        } else if entry == "stop" {
          runs.last?.cancel()
        } else if entry == "start" {
          runs.append(running(monitor, into: told, reasons: row.wordsReasons))
        } else if entry.hasPrefix("wait ") {
          waiting = true
          let seconds = Double(entry.dropFirst(5)) ?? 0
          Task { @MainActor in
            try await Task.sleep(for: .seconds(seconds))
            waiting = false
            goOn()
          }
        } else if met < told.entries.count {
          met += 1
        } else {
          return
        }
        next += 1
      }
    }
    runs.append(running(monitor, into: told, reasons: row.wordsReasons))
    goOn()
    let over = try await eventually {
      goOn()
      return next >= row.reports.count
    }
    XCTAssertTrue(over, "\(row.name): only \(told.entries)")
    // Each run ends once its end is told, and so does the late part's loop.
    for run in runs { await run.value }
    await listening?.value
    // Late news of a run that has ended would show here.
    try await Task.sleep(for: .milliseconds(50))
    return (told.entries, late?.entries)
  }

  // The rows that change the test's own process run alone, after the others, which run at once.
  func testEveryStandInGivesTheOutcomesOfItsRow() async throws {
    let rows = try Table.load().rows
    let alone = rows.filter { $0.appStdin != nil || $0.appIgnores != nil || $0.appBlocks != nil }
    let together = rows.filter { row in !alone.contains { $0.name == row.name } }
    let checks = together.map { row in Task { await check(row) } }
    for check in checks { await check.value }
    for row in alone { await check(row) }
  }

  private func check(_ row: Table.Row) async {
    do {
      if row.helper == "real" && !standIns.hidesInput {
        return try await checkTheRealHelperWhereItHasInput(row)
      }
      guard let helper = try standIns.make(row) else { return }
      let began = ContinuousClock.now
      let restore = theApp(as: row)
      let got = try await reports(of: row, helper: helper)
      restore()
      let took = ContinuousClock.now - began
      let expected = row.reports.filter {
        !["stop", "start", "listen"].contains($0) && !$0.hasPrefix("wait ")
      }
      XCTAssertEqual(got.heard, row.heard, "\(row.name), as a part that came late heard it")
      XCTAssertEqual(got.told, expected, row.name)
      // As the table says: well within ten seconds, rows at once.
      XCTAssertLessThan(took, .seconds(10), "\(row.name) took \(took)")
      XCTAssertEqual(standIns.running(row.name), [], "\(row.name): helpers left running")
    } catch {
      XCTFail("\(row.name): \(error)")
    }
  }

  // The test's own process as the row's app: its standard input a pipe that holds a line, a
  // signal ignored, one blocked on the main thread, which starts the helpers. Gives what puts
  // the process back.
  private func theApp(as row: Table.Row) -> () -> Void {
    var undo: [() -> Void] = []
    if let line = row.appStdin {
      var ends: [Int32] = [-1, -1]
      XCTAssertEqual(pipe(&ends), 0)
      _ = (line + "\n").withCString { write(ends[1], $0, strlen($0)) }
      let saved = dup(0)
      dup2(ends[0], 0)
      close(ends[0])
      undo.append {
        dup2(saved, 0)
        close(saved)
        close(ends[1])
      }
    }
    if let name = row.appIgnores {
      let number = Self.signalNumber(name)
      let disposition = signal(number, SIG_IGN)
      undo.append { _ = signal(number, disposition) }
    }
    if let name = row.appBlocks {
      var blocked = sigset_t()
      sigemptyset(&blocked)
      sigaddset(&blocked, Self.signalNumber(name))
      var mask = sigset_t()
      pthread_sigmask(SIG_BLOCK, &blocked, &mask)
      undo.append { pthread_sigmask(SIG_SETMASK, &mask, nil) }
    }
    return { for step in undo.reversed() { step() } }
  }

  private static func signalNumber(_ name: String) -> Int32 {
    ["TERM": SIGTERM, "HUP": SIGHUP, "INT": SIGINT, "PIPE": SIGPIPE][name] ?? 0
  }

  // On a Mac the real helper watches the real input: its first line is any it can give. Where it
  // started and FN_KEY_MONITOR_POSTER names the tool that posts modifier changes (the CI job
  // names it where its live check saw posted Fn changes reach the tap), Fn is pressed and
  // released through it.
  private func checkTheRealHelperWhereItHasInput(_ row: Table.Row) async throws {
    guard let helper = try standIns.make(row) else { return }
    let monitor = FnKeyMonitor(helper: helper)
    let log = Log()
    let poster = ProcessInfo.processInfo.environment["FN_KEY_MONITOR_POSTER"]
    let run = running(monitor, into: log) { _ in }
    let came = try await eventually { !log.entries.isEmpty }
    XCTAssertTrue(came, row.name)
    let first = log.entries.first ?? ""
    XCTAssertTrue(["started", "no-permission", "tap-failed"].contains(first), first)
    if first == "started", let poster {
      let post = try Process.run(URL(fileURLWithPath: poster), arguments: ["63:0x800000", "63:0"])
      let posted = try await eventually { !post.isRunning }
      XCTAssertTrue(posted && post.terminationStatus == 0, "\(row.name): the poster failed")
      let both = try await eventually { log.entries.count == 3 }
      XCTAssertTrue(both, row.name)
      XCTAssertEqual(log.entries, ["started", "pressed", "released"], row.name)
    }
    run.cancel()
    await run.value
    if first == "started" { XCTAssertEqual(log.entries.last, "ended signal 15", row.name) }
    XCTAssertEqual(standIns.running(row.name), [], "\(row.name): helpers left running")
  }

  // In the C library's words, as the other clients give them, with the path; a directory is
  // not a matter of permission.
  func testAHelperThatCannotBeStartedGivesTheSystemsReasonAndThePath() async throws {
    let notExecutable = standIns.folder.appendingPathComponent("not-executable")
    try standIns.script("echo MONITORING_STARTED\n", to: notExecutable, executable: false)
    let missing = standIns.folder.appendingPathComponent("missing")
    let cases: [(helper: URL?, code: Int32, reason: String)] = [
      (missing, ENOENT, "No such file or directory"),
      (notExecutable, EACCES, "Permission denied"),
      (standIns.folder, EISDIR, "Is a directory"),
      (URL(string: "file:"), ENOENT, "No such file or directory"),
      (URL(fileURLWithPath: notExecutable.path + "\0"), EINVAL, "Invalid argument"),
    ]
    for (helper, code, reason) in cases {
      let helper = try XCTUnwrap(helper)
      let path = helper.path(percentEncoded: false)
      do {
        try await FnKeyMonitor(helper: helper).run { _ in XCTFail("\(path) started") }
      } catch {
        XCTAssertEqual(error.outcome, .notStarted(.init(path: path, code: code)), path)
        // As an app shows it, or throws it on.
        XCTAssertEqual("\(error)", "could not start \(path): \(reason)")
        XCTAssertEqual(error.localizedDescription, "could not start \(path): \(reason)")
      }
    }
  }

  // What an app shows of an outcome: an unexpected line with its invisible bytes escaped, and
  // what to do without permission.
  func testOutcomesSayWhatHappenedAndWhatToDo() {
    XCTAssertEqual(
      "\(FnKeyMonitor.StartOutcome.unexpectedLine("MONITORING_STARTED\r"))",
      #"the helper's first line was unexpected: "MONITORING_STARTED\r""#)
    #if os(macOS)
      XCTAssertTrue("\(FnKeyMonitor.StartOutcome.noPermission)".contains("Accessibility"))
    #else
      XCTAssertTrue("\(FnKeyMonitor.StartOutcome.noPermission)".contains("input group"))
    #endif
  }

  func testARunWhileAnotherIsUnderWayIsRefusedAndOneAfterItsEndIsNot() async throws {
    let hangs = try XCTUnwrap(
      standIns.make(.init(name: "hangs", says: ["MONITORING_STARTED"], then: "hang")))
    let monitor = FnKeyMonitor(helper: hangs)
    for round in 1...2 {
      let log = Log()
      let run = running(monitor, into: log)
      let started = try await eventually { log.entries == ["started"] }
      XCTAssertTrue(started, "round \(round): \(log.entries)")
      let second = Log()
      await running(monitor, into: second).value
      XCTAssertEqual(second.entries, ["refused"], "a second helper while one runs")
      run.cancel()
      await run.value
      XCTAssertEqual(log.entries, ["started", "ended signal 15"])
    }
  }

  // Cancelling the run's task sends SIGTERM before cancel() returns: an app that quits right
  // after still ends its helper.
  func testCancellingHasSentSigtermWhenItReturns() async throws {
    let marker = standIns.folder.appendingPathComponent("terminated")
    let helper = standIns.folder.appendingPathComponent("records-sigterm")
    try standIns.script(
      """
      trap 'touch \(marker.path); exit 0' TERM
      echo MONITORING_STARTED
      while :; do sleep 0.01; done
      """, to: helper)
    let log = Log()
    let run = running(FnKeyMonitor(helper: helper), into: log)
    let started = try await eventually { log.entries == ["started"] }
    XCTAssertTrue(started)
    run.cancel()
    // Blocking the main actor: nothing it would run could have sent the signal meanwhile.
    let deadline = Date().addingTimeInterval(5)
    while !FileManager.default.fileExists(atPath: marker.path) && Date() < deadline {
      usleep(10_000)
    }
    XCTAssertTrue(FileManager.default.fileExists(atPath: marker.path))
    await run.value
    XCTAssertEqual(log.entries, ["started", "ended exit 0"])
  }
}
