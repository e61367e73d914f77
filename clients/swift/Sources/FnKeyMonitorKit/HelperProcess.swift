// One running helper: its lines as they come, then its end once the process has ended and
// what the pipe held at that moment has been read; all on the main actor, in that order. Two
// threads of its own do the waiting, the same calls on macOS and on Linux: one polls the pipe,
// one waits for the process.
import FnKeyMonitorSystem
import Foundation
import Synchronization

final class HelperProcess: Sendable {
  enum News: Sendable {
    case line(String)
    /// The first `lineBound` bytes of a longer line; the rest of that line is not told.
    case overlong(String)
    case exit(FnKeyMonitor.Exit)
  }

  static let lineBound = 4096
  // How long a helper has to end on SIGTERM before it is killed.
  private static let grace: Duration = .seconds(2)

  private struct State {
    // Set once the process is collected: from then on its id may be another process's.
    var exit: FnKeyMonitor.Exit?
    var ending = false
    var killAt: ContinuousClock.Instant?
    // Lines handed to the main actor and not yet told: nothing more is read meanwhile, so a
    // helper that writes faster than the app takes its lines holds up only itself.
    var linesInFlight = false
    // News that the main actor has put off, until tellHeldNews().
    var held: (news: [News], thenReadOn: Bool)?
  }

  private let pid: pid_t
  private let output: Int32
  private let wake: (read: Int32, write: Int32)
  private let state = Mutex(State())
  // True when the next news may follow at once; false holds the rest until tellHeldNews().
  private let news: @MainActor @Sendable (HelperProcess, News) -> Bool

  /// Runs `helper`, or throws the system's error with nothing left open.
  init(running helper: URL, news: @escaping @MainActor @Sendable (HelperProcess, News) -> Bool)
    throws(FnKeyMonitor.StartError)
  {
    let path = helper.path(percentEncoded: false)
    // As execve says of an empty path.
    if path.isEmpty { throw FnKeyMonitor.StartError(code: ENOENT) }
    // The C string would end at it, and another file would run.
    if path.contains("\0") { throw FnKeyMonitor.StartError(code: EINVAL) }
    let output = try Self.pipe()
    let wake: (read: Int32, write: Int32)
    do {
      wake = try Self.pipe()
    } catch {
      close(output.read)
      close(output.write)
      throw error
    }
    var pid: pid_t = 0
    let error = path.withCString { fn_key_monitor_spawn($0, output.write, &pid) }
    close(output.write)
    guard error == 0 else {
      for descriptor in [output.read, wake.read, wake.write] { close(descriptor) }
      throw FnKeyMonitor.StartError(code: error)
    }
    // Read without waiting, so that at the end what the pipe holds can be taken even while a
    // process the helper left behind keeps it open; the wake-up pipe is written without waiting.
    for descriptor in [output.read, wake.read, wake.write] {
      _ = fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK)
    }
    self.pid = pid
    self.output = output.read
    self.wake = wake
    self.news = news
    HelpersAtExit.add(self)
    // Each thread keeps this object until it is done.
    Self.thread(named: "FnKeyMonitorEnd") { [self] in waitForTheEnd() }
    Self.thread(named: "FnKeyMonitorOut") { [self] in readUntilTheEnd() }
  }

  // Named, within Linux's 15 bytes, so that a debugger or a test can tell them.
  private static func thread(named name: String, _ body: @escaping @Sendable () -> Void) {
    Thread.detachNewThread {
      fn_key_monitor_name_this_thread(name)
      body()
    }
  }

  private static func pipe() throws(FnKeyMonitor.StartError) -> (read: Int32, write: Int32) {
    var ends: [Int32] = [-1, -1]
    let error = fn_key_monitor_pipe(&ends)
    guard error == 0 else { throw FnKeyMonitor.StartError(code: error) }
    return (ends[0], ends[1])
  }

  // The writers of the wake-up pipe all hold this object, so none can write to a number that
  // has been reused.
  deinit {
    close(wake.read)
    close(wake.write)
  }

  /// Sends SIGTERM now, and SIGKILL after a grace period if the helper is still there.
  func end() {
    let sent = state.withLock { state in
      guard state.exit == nil, !state.ending else { return false }
      state.ending = true
      state.killAt = .now + Self.grace
      kill(pid, SIGTERM)
      return true
    }
    if sent { wakeTheReader() }
  }

  /// As the app exits: SIGTERM, or SIGKILL when SIGTERM was sent already, as no grace can be
  /// kept once the app is gone.
  func endAtExit() {
    state.withLock { state in
      guard state.exit == nil else { return }
      kill(pid, state.ending ? SIGKILL : SIGTERM)
      state.ending = true
    }
  }

  private func waitForTheEnd() {
    var status: Int32 = 0
    var collected: pid_t
    repeat {
      collected = waitpid(pid, &status, 0)
    } while collected == -1 && errno == EINTR
    // The same encoding on macOS and Linux (WIFEXITED, WEXITSTATUS, WTERMSIG are macros that
    // Swift does not import). When the app ignores SIGCHLD or collected the process itself,
    // waitpid fails once it has ended, and how it ended cannot be known.
    let signal = status & 0x7f
    let exit: FnKeyMonitor.Exit =
      collected == pid && signal != 0 ? .signal(signal) : .status((status >> 8) & 0xff)
    // No signal is sent once this is set; only in the moment since waitpid returned could one
    // reach another process, had the system given it this id at once.
    state.withLock { $0.exit = exit }
    HelpersAtExit.remove(self)
    wakeTheReader()
  }

  private func readUntilTheEnd() {
    var splitter = LineSplitter(bound: Self.lineBound)
    var buffer = [UInt8](repeating: 0, count: Self.lineBound)
    var outputOpen = true
    // Once the end is known: how much of what the pipe held then is still to be read.
    var leftAtTheEnd: Int?
    while true {
      let now = state.withLock { $0 }
      if let exit = now.exit {
        if leftAtTheEnd == nil {
          leftAtTheEnd = outputOpen ? Int(fn_key_monitor_bytes_waiting(output)) : 0
        }
        if !now.linesInFlight && (leftAtTheEnd == 0 || !outputOpen) {
          deliver(splitter.rest().map(News.init) + [.exit(exit)], thenReadOn: false)
          break
        }
      }
      let reading = outputOpen && !now.linesInFlight
      var descriptors = [pollfd(fd: wake.read, events: Int16(POLLIN), revents: 0)]
      if reading { descriptors.append(pollfd(fd: output, events: Int16(POLLIN), revents: 0)) }
      let timeout = now.exit == nil ? now.killAt.map(Self.milliseconds(until:)) ?? -1 : -1
      guard poll(&descriptors, nfds_t(descriptors.count), timeout) >= 0 else { continue }
      if descriptors[0].revents != 0 { drainTheWakeUps() }
      if now.killAt != nil { killIfDue() }
      guard reading, descriptors[1].revents != 0 else { continue }
      let count = read(output, &buffer, min(buffer.count, leftAtTheEnd ?? buffer.count))
      if count > 0 {
        if let left = leftAtTheEnd { leftAtTheEnd = left - count }
        let lines = splitter.pieces(of: buffer[..<count]).map(News.init)
        if !lines.isEmpty {
          state.withLock { $0.linesInFlight = true }
          deliver(lines, thenReadOn: true)
        }
      } else if count == 0 || (errno != EAGAIN && errno != EINTR) {
        // The end of the output, or nothing more can be read; the end still comes with the
        // process's.
        outputOpen = false
      }
    }
    close(output)
  }

  private func killIfDue() {
    state.withLock { state in
      guard state.exit == nil, let killAt = state.killAt, ContinuousClock.now >= killAt else {
        return
      }
      state.killAt = nil
      kill(pid, SIGKILL)
    }
  }

  private static func milliseconds(until instant: ContinuousClock.Instant) -> Int32 {
    let left = ContinuousClock.now.duration(to: instant).components
    guard left.seconds >= 0 else { return 0 }
    // Rounded up, so that the poll does not end just before the instant.
    let attosecondsPerMillisecond: Int64 = 1_000_000_000_000_000
    return Int32(
      clamping: left.seconds * 1000
        + (left.attoseconds + attosecondsPerMillisecond - 1) / attosecondsPerMillisecond)
  }

  private func wakeTheReader() {
    var byte: UInt8 = 0
    // A full pipe already wakes it.
    _ = write(wake.write, &byte, 1)
  }

  private func drainTheWakeUps() {
    var bytes = [UInt8](repeating: 0, count: 64)
    while read(wake.read, &bytes, bytes.count) > 0 {}
  }

  /// Tells what news was held, in a later turn of the main queue than the caller's.
  func tellHeldNews() {
    let held = state.withLock { state in
      defer { state.held = nil }
      return state.held
    }
    if let held { deliver(held.news, thenReadOn: held.thenReadOn) }
  }

  private func deliver(_ batch: [News], thenReadOn: Bool) {
    DispatchQueue.main.async { @Sendable [self] in
      // The news after which telling must wait, if any: what follows it, in this batch or in
      // the next read, is held until tellHeldNews(), even when the batch ends with it.
      let waitAfter = MainActor.assumeIsolated { batch.firstIndex { !news(self, $0) } }
      if let waitAfter {
        return state.withLock { $0.held = (Array(batch.dropFirst(waitAfter + 1)), thenReadOn) }
      }
      if thenReadOn {
        state.withLock { $0.linesInFlight = false }
        wakeTheReader()
      }
    }
  }
}

extension HelperProcess.News {
  fileprivate init(_ piece: LineSplitter.Piece) {
    switch piece {
    case .line(let line): self = .line(line)
    case .overlong(let start): self = .overlong(start)
    }
  }
}
