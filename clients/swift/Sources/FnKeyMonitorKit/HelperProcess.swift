// One running helper, off the main actor: its output as it comes, then its end once the
// process has ended, after everything it wrote before; both on the main actor, in that order.
import Foundation

final class HelperProcess: @unchecked Sendable {
  enum News: Sendable {
    case output(Data)
    case exit(FnKeyMonitor.Exit)
  }

  // How long a helper has to end on SIGTERM before it is killed.
  private static let grace: DispatchTimeInterval = .seconds(2)

  // Unchecked: Process is asked isRunning and sent signals from any thread, as it allows; the
  // rest is touched on `queue` only.
  private let process = Process()
  private let output: FileHandle
  private let queue = DispatchQueue(label: "FnKeyMonitor.output")
  private let source: DispatchSourceRead
  private let news: @MainActor @Sendable (HelperProcess, News) -> Void
  private var exit: FnKeyMonitor.Exit?
  private var closed = false

  /// Runs `helper`, or throws the system's reason with nothing left open.
  init(running helper: URL, news: @escaping @MainActor @Sendable (HelperProcess, News) -> Void)
    throws
  {
    try Self.check(helper)
    let pipe = Pipe()
    output = pipe.fileHandleForReading
    // Read without waiting, so that what a helper wrote before its end can be taken at its end,
    // even while a process it left behind holds the pipe open.
    _ = fcntl(output.fileDescriptor, F_SETFL, fcntl(output.fileDescriptor, F_GETFL) | O_NONBLOCK)
    source = DispatchSource.makeReadSource(fileDescriptor: output.fileDescriptor, queue: queue)
    self.news = news
    process.executableURL = helper
    process.standardInput = FileHandle.nullDevice
    process.standardOutput = pipe
    source.setEventHandler { @Sendable [self] in readAll() }
    source.setCancelHandler { @Sendable [self] in
      try? output.close()
      closed = true
      if let exit { deliver(.exit(exit)) }
    }
    // Keeps this object until the helper's end, when it is let go of.
    process.terminationHandler = { @Sendable [self] process in
      let exit: FnKeyMonitor.Exit =
        process.terminationReason == .uncaughtSignal
        ? .signal(process.terminationStatus) : .status(process.terminationStatus)
      queue.async { @Sendable [self] in ended(exit) }
    }
    source.resume()
    do {
      try process.run()
    } catch {
      process.terminationHandler = nil
      try? pipe.fileHandleForWriting.close()
      source.cancel()
      throw error
    }
    #if os(Linux)
      waitForTheEnd()
    #endif
  }

  // Paths that Process would not refuse itself: an empty one, and one with a NUL in it, which
  // it would run as a file named with "%00" instead.
  private static func check(_ helper: URL) throws {
    let path = helper.path(percentEncoded: false)
    if path.isEmpty { throw UnusablePath(errorDescription: "No path to the helper.") }
    if path.contains("\0") {
      throw UnusablePath(errorDescription: "The path to the helper has a NUL character in it.")
    }
  }

  private struct UnusablePath: LocalizedError {
    let errorDescription: String?
  }

  /// Sends SIGTERM now, and SIGKILL after a grace period if the helper is still there.
  func end() {
    guard process.isRunning else { return }
    process.terminate()
    DispatchQueue.global().asyncAfter(deadline: .now() + Self.grace) { @Sendable [self] in
      if process.isRunning { kill(process.processIdentifier, SIGKILL) }
    }
  }

  #if os(Linux)
    // swift-corelibs-foundation learns of the end only once every copy of a socket it gives the
    // helper is closed, and a process the helper leaves behind keeps one. Waits for the helper
    // itself instead, leaving it for Process to collect.
    private func waitForTheEnd() {
      let pid = id_t(process.processIdentifier)
      Thread.detachNewThread { @Sendable [self] in
        var info = siginfo_t()
        var result: Int32
        repeat {
          result = waitid(P_PID, pid, &info, WEXITED | WNOWAIT)
        } while result == -1 && errno == EINTR
        // Otherwise Process has collected it already, and its handler tells the end.
        guard result == 0 else { return }
        let status = info._sifields._sigchld.si_status
        let exit: FnKeyMonitor.Exit =
          info.si_code == CLD_EXITED ? .status(status) : .signal(status)
        queue.async { @Sendable [self] in ended(exit) }
      }
    }
  #endif

  // The first news of the end, from whichever way learnt it first.
  private func ended(_ exit: FnKeyMonitor.Exit) {
    guard self.exit == nil else { return }
    process.terminationHandler = nil
    self.exit = exit
    if closed {
      deliver(.exit(exit))
    } else {
      if !source.isCancelled { readAll() }
      source.cancel()
    }
  }

  private func readAll() {
    do {
      while let data = try readNow() {
        guard !data.isEmpty else { return source.cancel() }
        deliver(.output(data))
      }
    } catch {
      // Nothing more can be read; the end still comes with the process's.
      source.cancel()
    }
  }

  // What the pipe holds now: nil when it is empty, no bytes at the end of the output.
  private func readNow() throws -> Data? {
    var buffer = [UInt8](repeating: 0, count: 4096)
    while true {
      let count = read(output.fileDescriptor, &buffer, buffer.count)
      if count >= 0 { return Data(buffer[..<count]) }
      switch errno {
      case EINTR: continue
      case EAGAIN, EWOULDBLOCK: return nil
      default: throw POSIXError(POSIXErrorCode(rawValue: errno) ?? .EIO)
      }
    }
  }

  private func deliver(_ item: News) {
    DispatchQueue.main.async { @Sendable [self] in
      MainActor.assumeIsolated { news(self, item) }
    }
  }
}
