// The client against the stand-in helpers that the three clients' tests share: every way a
// helper can start, run and end, and what the client must report of it.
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

  // How the row's first start is made; later ones are made with start(), each followed by a
  // stream of events().
  private enum FirstStart {
    // start(), after a stream of events() made with no run in progress.
    case withoutWaiting
    // run(), whose stream is that run's.
    case run
    // The async start(), after a stream of events(); its outcome must be the one reported.
    case awaited
  }

  // Runs the client on `helper` as the row says, making the app's calls where it has them, and
  // gives what the handlers and the streams of the events were told, in the table's words.
  private func reports(of row: Table.Row, helper: URL, firstStart: FirstStart) async throws -> (
    handlers: [String], events: [String], heard: [String]?
  ) {
    let monitor =
      row.firstLineTimeout.map { FnKeyMonitor(helper: helper, firstLineTimeout: .seconds($0)) }
      ?? FnKeyMonitor(helper: helper)
    let told = Log()
    // The row's next entry, and how many reports have come that no entry has been met for.
    var next = 0
    var unmet = 0
    var waiting = false
    // A stream for each run, made before its start or just after it, what each gave (in order
    // within each; the tasks that take them may run in any order), and how many finished.
    var streams: [Task<Void, Never>] = []
    var streamed: [Log] = []
    var finished = 0
    // What a stream made late, at the row's 'listen', heard.
    var late: Log?
    func stream(_ monitor: FnKeyMonitor?, _ events: AsyncStream<FnKeyMonitor.Event>? = nil) {
      guard let events = events ?? monitor?.events() else { return }
      let log = Log()
      streamed.append(log)
      streams.append(
        Task { @MainActor in
          for await event in events { log.entries.append(words(event, reasons: row.wordsReasons)) }
          finished += 1
        })
    }
    // Makes the app's calls from `next` on, up to a report still to come or a wait.
    func goOn(_ monitor: FnKeyMonitor?) {
      while next < row.reports.count, !waiting {
        let entry = row.reports[next]
        if entry == "listen" {
          late = Log()
          if let monitor, let late {
            let events = monitor.events()
            streams.append(
              Task { @MainActor in
                for await event in events {
                  late.entries.append(words(event, reasons: row.wordsReasons))
                }
                finished += 1
              })
          }
        } else if entry == "stop" {
          monitor?.requestStop()
        } else if entry == "start" {
          if monitor?.requestStart() == false {
            told.entries.append("refused")
            unmet += 1
          } else {
            stream(monitor)
          }
        } else if entry.hasPrefix("wait ") {
          waiting = true
          let seconds = Double(entry.dropFirst(5)) ?? 0
          Task { @MainActor [weak monitor] in
            try await Task.sleep(for: .seconds(seconds))
            waiting = false
            goOn(monitor)
          }
        } else if unmet > 0 {
          unmet -= 1
        } else {
          return
        }
        next += 1
      }
    }
    func record(_ outcome: FnKeyMonitor.StartOutcome, _ monitor: FnKeyMonitor?) {
      record(words(outcome, reasons: row.wordsReasons), monitor)
    }
    func record(_ text: String, _ monitor: FnKeyMonitor?) {
      told.entries.append(text)
      unmet += 1
      goOn(monitor)
    }
    // Set after the monitor is made, as an app's model does; weakly, as the monitor holds them.
    monitor.handlers.outcome = { [weak monitor] in record($0, monitor) }
    monitor.handlers.pressed = { [weak monitor] in record("pressed", monitor) }
    monitor.handlers.released = { [weak monitor] in record("released", monitor) }
    monitor.handlers.ended = { [weak monitor] in record("ended \($0)", monitor) }
    defer { for streaming in streams { streaming.cancel() } }

    var awaited: Task<FnKeyMonitor.StartOutcome, Never>?
    switch firstStart {
    case .withoutWaiting:
      stream(monitor)
      XCTAssertTrue(startWithoutWaiting(monitor))
    case .run:
      stream(monitor, monitor.run())
    case .awaited:
      stream(monitor)
      awaited = Task { await monitor.start() }
      // The app's calls that the row makes before any report are made once the helper runs.
      if ["stop", "start"].contains(row.reports.first) {
        let running = try await eventually { !standIns.pids(of: row.name).isEmpty }
        XCTAssertTrue(running, "\(row.name): the helper never ran")
      }
    }
    goOn(monitor)
    let over = try await eventually { next >= row.reports.count && unmet == 0 }
    XCTAssertTrue(over, "\(row.name): only \(told.entries)")
    // Each run's stream finishes with its last report.
    let streamsFinished = try await eventually(within: 1) { finished == streams.count }
    XCTAssertTrue(streamsFinished, "\(row.name): \(finished) of \(streams.count) streams over")
    if let awaited {
      let outcome = await awaited.value
      // The first report: a later start may be refused before it comes.
      let first = told.entries.first { $0 != "refused" }
      XCTAssertEqual(
        words(outcome, reasons: row.wordsReasons), first, "\(row.name), as start() gave it")
    }
    // Late news of a run that has ended would show here.
    try await Task.sleep(for: .milliseconds(50))
    return (told.entries, streamed.flatMap(\.entries), late?.entries)
  }

  func testEveryStandInGivesTheOutcomesOfItsRow() async throws {
    try await checkEveryRow(firstStart: .withoutWaiting)
  }

  func testEveryStandInGivesTheOutcomesOfItsRowThroughRun() async throws {
    try await checkEveryRow(firstStart: .run)
  }

  func testEveryStandInGivesTheOutcomesOfItsRowThroughTheAsyncStart() async throws {
    try await checkEveryRow(firstStart: .awaited)
  }

  private func checkEveryRow(firstStart: FirstStart) async throws {
    for row in try Table.load().rows {
      if row.helper == "real" && !standIns.hidesInput {
        try await checkTheRealHelperWhereItHasInput(row)
        continue
      }
      guard let helper = try standIns.make(row) else { continue }
      let began = ContinuousClock.now
      let restore = theApp(as: row)
      let got = try await reports(of: row, helper: helper, firstStart: firstStart)
      restore()
      let took = ContinuousClock.now - began
      let expected = row.reports.filter {
        !["stop", "start", "listen"].contains($0) && !$0.hasPrefix("wait ")
      }
      XCTAssertEqual(got.heard, row.heard, "\(row.name), as a stream made late heard it")
      XCTAssertEqual(got.handlers, expected, row.name)
      XCTAssertEqual(got.events, expected.filter { $0 != "refused" }, "\(row.name), as events")
      XCTAssertLessThan(took, .seconds(8), "\(row.name) took \(took)")
      XCTAssertEqual(standIns.running(row.name), [], "\(row.name): helpers left running")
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
    var outcome: FnKeyMonitor.StartOutcome?
    var ended: FnKeyMonitor.Exit?
    var levels: [String] = []
    let monitor = FnKeyMonitor(
      helper: helper,
      handlers: .init(
        outcome: { outcome = $0 }, pressed: { levels.append("pressed") },
        released: { levels.append("released") }, ended: { ended = $0 }))
    XCTAssertTrue(monitor.requestStart())
    let came = try await eventually { outcome != nil }
    XCTAssertTrue(came, row.name)
    XCTAssertTrue([.started, .noPermission, .tapFailed].contains(outcome), "\(outcome as Any)")
    let poster = ProcessInfo.processInfo.environment["FN_KEY_MONITOR_POSTER"]
    if outcome == .started, let poster {
      let post = try Process.run(URL(fileURLWithPath: poster), arguments: ["63:0x800000", "63:0"])
      let posted = try await eventually { !post.isRunning }
      XCTAssertTrue(posted && post.terminationStatus == 0, "\(row.name): the poster failed")
      let both = try await eventually { levels.count == 2 }
      XCTAssertTrue(both, row.name)
      XCTAssertEqual(levels, ["pressed", "released"], row.name)
    }
    if outcome == .started {
      await monitor.stop()
      let over = try await eventually { ended != nil }
      XCTAssertTrue(over, row.name)
      XCTAssertEqual(ended, .signal(SIGTERM), row.name)
    }
    XCTAssertEqual(standIns.running(row.name), [], "\(row.name): helpers left running")
  }

  // In the C library's words, as the other clients give them.
  func testAHelperThatCannotBeStartedGivesTheSystemsReason() async throws {
    let notExecutable = standIns.folder.appendingPathComponent("not-executable")
    try standIns.script("echo MONITORING_STARTED\n", to: notExecutable, executable: false)
    let cases: [(helper: URL?, code: Int32, reason: String)] = [
      (standIns.folder.appendingPathComponent("missing"), ENOENT, "No such file or directory"),
      (notExecutable, EACCES, "Permission denied"),
      (standIns.folder, EACCES, "Permission denied"),
      (URL(string: "file:"), ENOENT, "No such file or directory"),
      (URL(fileURLWithPath: notExecutable.path + "\0"), EINVAL, "Invalid argument"),
    ]
    for (helper, code, reason) in cases {
      let helper = try XCTUnwrap(helper)
      let monitor = FnKeyMonitor(helper: helper)
      let outcome = await monitor.start()
      XCTAssertEqual(outcome, .notStarted(reason: .init(code: code)), helper.lastPathComponent)
      guard case .notStarted(let error) = outcome else { continue }
      // As an app shows it, or throws it on.
      XCTAssertEqual("\(error)", reason)
      XCTAssertEqual(error.localizedDescription, reason)
      XCTAssertEqual((error as any Error as? FnKeyMonitor.StartError)?.code, code)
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
      XCTAssertTrue(monitor.requestStart())
      while outcomes.count < round { try await Task.sleep(for: .milliseconds(10)) }
      XCTAssertFalse(monitor.requestStart(), "a second helper while one runs")
      stopWithoutWaiting(monitor)
      while exits.count < round { try await Task.sleep(for: .milliseconds(10)) }
    }
    XCTAssertEqual(outcomes, [.started, .started])
    XCTAssertEqual(exits, [.signal(SIGTERM), .signal(SIGTERM)])
  }

  // stop() sends SIGTERM before it returns: an app that quits right after still ends it.
  func testStopHasSentSigtermWhenItReturns() async throws {
    let marker = standIns.folder.appendingPathComponent("terminated")
    let helper = standIns.folder.appendingPathComponent("records-sigterm")
    try standIns.script(
      """
      trap 'touch \(marker.path); exit 0' TERM
      echo MONITORING_STARTED
      i=0
      while [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done
      """, to: helper)
    var started = false
    var ended = false
    let monitor = FnKeyMonitor(
      helper: helper,
      handlers: .init(outcome: { started = $0 == .started }, ended: { _ in ended = true }))
    XCTAssertTrue(startWithoutWaiting(monitor))
    while !started { try await Task.sleep(for: .milliseconds(10)) }
    stopWithoutWaiting(monitor)
    // Blocking the main actor: nothing it would run could have sent the signal meanwhile.
    let deadline = Date().addingTimeInterval(5)
    while !FileManager.default.fileExists(atPath: marker.path) && Date() < deadline {
      usleep(10_000)
    }
    XCTAssertTrue(FileManager.default.fileExists(atPath: marker.path))
    while !ended { try await Task.sleep(for: .milliseconds(10)) }
  }
}
