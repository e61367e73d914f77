// The Swift side of the clients' benchmark: `client` runs the helper with the client and notes
// the monotonic clock in its handlers; `bare` runs it with posix_spawn and a plain read loop
// on a thread that hands each line to the main actor, as the client does, and notes the clock
// there. Each writes the readings to HEARD, one a line in ns, and acknowledges each on the FIFO
// ACK.
//   FnKeyMonitorBench MODE HELPER ACK HEARD
import FnKeyMonitorKit
import Foundation

func now() -> UInt64 {
  var time = timespec()
  clock_gettime(CLOCK_MONOTONIC, &time)
  return UInt64(time.tv_sec) * 1_000_000_000 + UInt64(time.tv_nsec)
}

@MainActor final class Readings {
  var times: [UInt64] = []
  var acks: Int32 = -1

  func heard() {
    times.append(now())
    var byte = UInt8(ascii: ".")
    _ = write(acks, &byte, 1)
  }
}

// Runs `helper` with its output on a pipe; the read end and the process id.
func spawnHelper(_ helper: String) -> (output: Int32, pid: pid_t) {
  var ends: [Int32] = [-1, -1]
  precondition(pipe(&ends) == 0)
  var actions = posix_spawn_file_actions_t()
  posix_spawn_file_actions_init(&actions)
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1)
  posix_spawn_file_actions_addclose(&actions, ends[0])
  var pid: pid_t = 0
  let arguments = [strdup(helper), nil]
  precondition(posix_spawn(&pid, helper, &actions, nil, arguments, environ) == 0)
  close(ends[1])
  return (ends[0], pid)
}

// Reads lines on a thread of its own and hands each to the main actor; `lines` is called there
// with each, and `ended` once the output has closed.
func readLines(
  from output: Int32, _ lines: @escaping @MainActor @Sendable (Substring) -> Void,
  ended: @escaping @MainActor @Sendable () -> Void
) {
  Thread.detachNewThread {
    var buffer = [UInt8](repeating: 0, count: 4096)
    var pending = ""
    while true {
      let count = read(output, &buffer, buffer.count)
      guard count > 0 else { break }
      pending += String(decoding: buffer[..<count], as: UTF8.self)
      while let feed = pending.firstIndex(of: "\n") {
        let line = pending[..<feed]
        pending = String(pending[pending.index(after: feed)...])
        DispatchQueue.main.async { MainActor.assumeIsolated { lines(line) } }
      }
    }
    close(output)
    DispatchQueue.main.async { MainActor.assumeIsolated { ended() } }
  }
}

@MainActor
func client(_ helper: String, ack: String) async -> [UInt64] {
  let readings = Readings()
  var ended = false
  let monitor = FnKeyMonitor(
    helper: URL(fileURLWithPath: helper),
    handlers: .init(
      pressed: { readings.heard() }, released: { readings.heard() }, ended: { _ in ended = true }))
  guard await monitor.start() == .started else { fatalError("not started") }
  readings.acks = open(ack, O_WRONLY)
  while !ended { try? await Task.sleep(for: .milliseconds(10)) }
  close(readings.acks)
  return readings.times
}

@MainActor
func bare(_ helper: String, ack: String) async -> [UInt64] {
  let readings = Readings()
  let (output, pid) = spawnHelper(helper)
  var first = true
  var ended = false
  readLines(from: output) { _ in
    if first {
      first = false
      readings.acks = open(ack, O_WRONLY)
    } else {
      readings.heard()
    }
  } ended: {
    ended = true
  }
  while !ended { try? await Task.sleep(for: .milliseconds(10)) }
  close(readings.acks)
  var status: Int32 = 0
  waitpid(pid, &status, 0)
  return readings.times
}

let arguments = CommandLine.arguments
let mode = arguments[1]
let helper = arguments[2]
let times =
  mode == "client"
  ? await client(helper, ack: arguments[3]) : await bare(helper, ack: arguments[3])
try! times.map { "\($0)\n" }.joined().write(
  toFile: arguments[4], atomically: true, encoding: .utf8)
