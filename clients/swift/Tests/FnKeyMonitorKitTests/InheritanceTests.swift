// The helper gets what a plain parent would give it, whatever the app has done to its own
// process: no descriptor of the app, no signal blocked, none of the stopping signals ignored.
import FnKeyMonitorKit
import Foundation
import XCTest

@MainActor
final class InheritanceTests: TimeLimitedTestCase {
  private var standIns: StandIns!

  override func setUp() async throws {
    standIns = try StandIns()
  }

  override func tearDown() async throws {
    standIns.remove()
  }

  // The first outcome of `helper`, in the table's words, its run cancelled once started.
  private func outcome(of helper: URL) async throws -> String? {
    let log = Log()
    let run = running(FnKeyMonitor(helper: helper), into: log)
    _ = try await eventually { !log.entries.isEmpty }
    run.cancel()
    await run.value
    return log.entries.first
  }

  func testTheHelperHasNoDescriptorOfTheApp() async throws {
    // Opened as an app's code may open a file: without close-on-exec. Its number is one the
    // shells keep their script at in none of their versions (dash: 10 on, bash: 255 down).
    let descriptor: Int32 = 50
    XCTAssertEqual(fcntl(descriptor, F_GETFD), -1, "descriptor \(descriptor) already open")
    let opened = open("/dev/null", O_RDONLY)
    XCTAssertEqual(dup2(opened, descriptor), descriptor)
    close(opened)
    defer { close(descriptor) }
    let helper = standIns.folder.appendingPathComponent("lists-descriptors")
    try standIns.script(
      """
      for fd in 3 4 5 6 7 8 9 \(descriptor); do
        [ -e /dev/fd/$fd ] && { echo "descriptor $fd is open"; exec sleep 30; }
      done
      echo MONITORING_STARTED
      exec sleep 30
      """, to: helper)
    let got = try await outcome(of: helper)
    XCTAssertEqual(got, "started")
  }

  func testTheHelperDiesOfTheSignalsThatTheAppBlocksOrIgnores() async throws {
    for number in [SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM] {
      let helper = standIns.folder.appendingPathComponent("signals-itself-\(number)")
      try standIns.script(
        "kill -\(number) $$\necho MONITORING_STARTED\nexec sleep 30\n", to: helper)
      // On the thread that starts the helper, as an app's code may have it.
      var blocked = sigset_t()
      sigemptyset(&blocked)
      sigaddset(&blocked, number)
      var mask = sigset_t()
      pthread_sigmask(SIG_BLOCK, &blocked, &mask)
      let disposition = signal(number, SIG_IGN)
      defer {
        _ = signal(number, disposition)
        pthread_sigmask(SIG_SETMASK, &mask, nil)
      }
      let got = try await outcome(of: helper)
      XCTAssertEqual(got, "ended-early signal \(number)")
    }
  }
}
