// One running helper: its lines, read on the main queue as they come, then its exit, once the
// process has ended and what the pipe held at that moment has been read. A thread of its own
// waits for the process, the same call on macOS and on Linux.
import FnKeyMonitorSystem
import Foundation
import Synchronization

final class HelperProcess: Sendable {
  enum News {
    case lines([LineSplitter.Piece])
    case exit(FnKeyMonitor.Exit)
  }

  static let lineBound = 4096
  // How long a helper has to end on SIGTERM before it is killed.
  static let grace = DispatchTimeInterval.seconds(2)

  private struct State {
    // Set once the process is collected: from then on its id may be another process's.
    var exit: FnKeyMonitor.Exit?
    // When SIGTERM has been sent: when SIGKILL is due.
    var killAt: DispatchTime?
  }

  private let pid: pid_t
  private let state = Mutex(State())
  // Signalled once the process is collected, for the wait at the app's exit.
  private let collected = DispatchSemaphore(value: 0)
  private let output: Output

  /// Spawns `helper`, or throws the system's error with nothing left open. `news` is called
  /// on the main actor with each read's lines, and last with the exit.
  init(spawning helper: URL, news: @escaping @MainActor (News) -> Void) throws(
    FnKeyMonitor.SpawnError
  ) {
    let path = helper.path(percentEncoded: false)
    func failure(_ code: Int32) -> FnKeyMonitor.SpawnError { .init(path: path, code: code) }
    // As execve says of an empty path.
    if path.isEmpty { throw failure(ENOENT) }
    // The C string would end at it, and another file would run.
    if path.contains("\0") { throw failure(EINVAL) }
    var ends: [Int32] = [-1, -1]
    let error = fn_key_monitor_pipe(&ends)
    guard error == 0 else { throw failure(error) }
    #if os(Linux)
      var wake: [Int32] = [-1, -1]
      let wakeError = fn_key_monitor_pipe(&wake)
      guard wakeError == 0 else {
        close(ends[0])
        close(ends[1])
        throw failure(wakeError)
      }
    #endif
    var pid: pid_t = 0
    let spawned = path.withCString { fn_key_monitor_spawn($0, ends[1], &pid) }
    close(ends[1])
    guard spawned == 0 else {
      close(ends[0])
      #if os(Linux)
        close(wake[0])
        close(wake[1])
      #endif
      // execve gives EACCES for a directory too, which would read as a matter of permission.
      var status = stat()
      let directory = spawned == EACCES && stat(path, &status) == 0 && status.st_mode & S_IFMT == S_IFDIR
      throw failure(directory ? EISDIR : spawned)
    }
    self.pid = pid
    #if os(Linux)
      output = MainActor.assumeIsolated { Output(descriptor: ends[0], wake: wake, news: news) }
    #else
      output = MainActor.assumeIsolated { Output(descriptor: ends[0], news: news) }
    #endif
    HelpersAtExit.add(self)
    // The thread keeps this object until it is done.
    Thread.detachNewThread { [self] in
      fn_key_monitor_name_this_thread("FnKeyMonitorEnd")
      waitForTheEnd()
    }
  }

  /// Whether end() has been called: nothing it says from then on is heard but its end.
  var isEnding: Bool { state.withLock { $0.killAt != nil } }

  /// Sends SIGTERM now, and SIGKILL after the grace if the helper is still there. Callable from
  /// any thread; only the first call does anything.
  func end() {
    let killAt = state.withLock { state -> DispatchTime? in
      guard state.exit == nil, state.killAt == nil else { return nil }
      state.killAt = .now() + Self.grace
      kill(pid, SIGTERM)
      return state.killAt
    }
    guard let killAt else { return }
    DispatchQueue.global().asyncAfter(deadline: killAt) { [self] in killIfStillThere() }
  }

  /// At the app's exit: ends the helper as end() does, and waits for it, at most until SIGKILL
  /// is due, which it then sends.
  func endAndWait() {
    end()
    guard let killAt = state.withLock({ $0.killAt }) else { return }
    if collected.wait(timeout: killAt) == .timedOut { killIfStillThere() }
  }

  private func killIfStillThere() {
    state.withLock { state in
      if state.exit == nil { kill(pid, SIGKILL) }
    }
  }

  private func waitForTheEnd() {
    var status: Int32 = 0
    var waited: pid_t
    repeat {
      waited = waitpid(pid, &status, 0)
    } while waited == -1 && errno == EINTR
    // The same encoding on macOS and Linux (WIFEXITED, WEXITSTATUS, WTERMSIG are macros that
    // Swift does not import). When the app ignores SIGCHLD or collected the process itself,
    // waitpid fails once it has ended, and how it ended cannot be known.
    let signal = status & 0x7f
    let exit: FnKeyMonitor.Exit =
      waited == pid && signal != 0 ? .signal(signal) : .status((status >> 8) & 0xff)
    // No signal is sent once this is set; only in the moment since waitpid returned could one
    // reach another process, had the system given it this id at once.
    state.withLock { $0.exit = exit }
    collected.signal()
    HelpersAtExit.remove(self)
    DispatchQueue.main.async { [output] in
      MainActor.assumeIsolated { output.finish(exit) }
    }
  }
}

// The read end of the helper's output, read on the main queue whenever it holds something.
// On macOS a dispatch read source says when. On Linux a thread of its own waits in poll and
// has the main queue read: libdispatch's epoll back end can crash its manager thread when many
// read sources are made and cancelled at once, as an app with several monitors may do.
@MainActor
private final class Output {
  private let descriptor: Int32
  private let news: @MainActor (HelperProcess.News) -> Void
  #if os(Linux)
    // Written once reading stops, so that the waiting thread ends and closes both.
    private let wake: [Int32]
  #else
    private let source: any DispatchSourceRead
  #endif
  private var splitter = LineSplitter(bound: HelperProcess.lineBound)
  private var buffer = [UInt8](repeating: 0, count: HelperProcess.lineBound)
  private var open = true
  // The most one turn of the main queue reads, so that a flood cannot hold it.
  private static let readsATurn = 16

  #if os(Linux)
    init(
      descriptor: Int32, wake: [Int32], news: @escaping @MainActor (HelperProcess.News) -> Void
    ) {
      self.descriptor = descriptor
      self.wake = wake
      self.news = news
      Output.readWithoutWaiting(descriptor)
      Thread.detachNewThread { [self, descriptor, wake] in
        fn_key_monitor_name_this_thread("FnKeyMonitorRead")
        var watched = [
          pollfd(fd: descriptor, events: Int16(POLLIN), revents: 0),
          pollfd(fd: wake[0], events: Int16(POLLIN), revents: 0),
        ]
        while true {
          let ready = poll(&watched, 2, -1)
          if ready < 0 && errno == EINTR { continue }
          if ready < 0 || watched[1].revents != 0 { break }
          // Read on the main queue before waiting again, so that the same bytes wake it once.
          DispatchQueue.main.sync {
            MainActor.assumeIsolated {
              self.readWhatIsThere(atMost: Output.readsATurn * HelperProcess.lineBound)
            }
          }
        }
        close(descriptor)
        close(wake[0])
        close(wake[1])
      }
    }
  #else
    init(descriptor: Int32, news: @escaping @MainActor (HelperProcess.News) -> Void) {
      self.descriptor = descriptor
      self.news = news
      Output.readWithoutWaiting(descriptor)
      source = DispatchSource.makeReadSource(fileDescriptor: descriptor, queue: .main)
      source.setCancelHandler { close(descriptor) }
      source.setEventHandler { [weak self] in
        MainActor.assumeIsolated {
          self?.readWhatIsThere(atMost: Output.readsATurn * HelperProcess.lineBound)
        }
      }
      source.activate()
    }
  #endif

  // Read without waiting, so that at the end what the pipe holds can be taken even while a
  // process the helper left behind keeps it open.
  private static func readWithoutWaiting(_ descriptor: Int32) {
    _ = fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK)
  }

  // Reads until the pipe is empty or `limit` bytes are read, and tells the lines at once: a
  // loop that is waiting wakes to the newest level of all of them.
  private func readWhatIsThere(atMost limit: Int) {
    var pieces: [LineSplitter.Piece] = []
    var left = limit
    while open && left > 0 {
      let count = read(descriptor, &buffer, min(buffer.count, left))
      if count > 0 {
        pieces += splitter.pieces(of: buffer[..<count])
        left -= count
        if count < buffer.count { break }
      } else if count == 0 || (errno != EAGAIN && errno != EINTR) {
        // The end of the output, or nothing more can be read; the exit still comes.
        stopReading()
      } else if errno == EAGAIN {
        break
      }
    }
    if !pieces.isEmpty { news(.lines(pieces)) }
  }

  private func stopReading() {
    guard open else { return }
    open = false
    #if os(Linux)
      var byte: UInt8 = 0
      _ = write(wake[1], &byte, 1)
    #else
      source.cancel()
    #endif
  }

  // What the pipe held at the exit, its last line even without a line feed, then the exit.
  func finish(_ exit: FnKeyMonitor.Exit) {
    if open { readWhatIsThere(atMost: Int(fn_key_monitor_bytes_waiting(descriptor))) }
    stopReading()
    let rest = splitter.rest()
    if !rest.isEmpty { news(.lines(rest)) }
    news(.exit(exit))
  }
}
