// The Swift side of the clients' benchmark: `client` runs the helper with the client and notes
// the monotonic clock as its loop over the run's events gets each. The floors run it with
// posix_spawn and the fastest read a Swift app would write, a dispatch read source on the pipe
// whose handler runs on the main queue: `bare` hands each line from there to a loop on the main
// actor through an AsyncStream, as the client's loop gets its events, and notes the clock in
// that loop; `bare-handler` notes it in the handler itself, for the cost of a loop at all.
// Each writes the readings to HEARD, one a line in ns, and acknowledges each on the FIFO ACK.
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

// Reads lines with a read source whose handler runs on the main queue; `line` is called with
// each, and the function returns once the output has closed.
@MainActor
func readLines(from output: Int32, _ line: @escaping @MainActor ([UInt8]) -> Void) async {
  _ = fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK)
  let source = DispatchSource.makeReadSource(fileDescriptor: output, queue: .main)
  var buffer = [UInt8](repeating: 0, count: 4096)
  var pending: [UInt8] = []
  await withCheckedContinuation { (closed: CheckedContinuation<Void, Never>) in
    source.setEventHandler {
      MainActor.assumeIsolated {
        let count = read(output, &buffer, buffer.count)
        guard count > 0 else {
          if count == 0 || errno != EAGAIN { source.cancel() }
          return
        }
        for byte in buffer[..<count] {
          if byte == UInt8(ascii: "\n") {
            line(pending)
            pending.removeAll(keepingCapacity: true)
          } else {
            pending.append(byte)
          }
        }
      }
    }
    source.setCancelHandler {
      close(output)
      closed.resume()
    }
    source.activate()
  }
}

@MainActor
func client(_ helper: String, ack: String) async -> [UInt64] {
  let readings = Readings()
  let monitor = FnKeyMonitor(helper: URL(fileURLWithPath: helper))
  do {
    try await monitor.run { events in
      readings.acks = open(ack, O_WRONLY)
      for await event in events where event != .ended(.status(0)) { readings.heard() }
    }
  } catch {
    fatalError("\(error)")
  }
  close(readings.acks)
  return readings.times
}

@MainActor
func bare(_ helper: String, ack: String, inALoop: Bool) async -> [UInt64] {
  let readings = Readings()
  let (output, pid) = spawnHelper(helper)
  var first = true
  let heard = {
    if first {
      first = false
      readings.acks = open(ack, O_WRONLY)
    } else {
      readings.heard()
    }
  }
  if inALoop {
    let (lines, handOver) = AsyncStream.makeStream(of: [UInt8].self)
    Task { @MainActor in
      await readLines(from: output) { handOver.yield($0) }
      handOver.finish()
    }
    for await _ in lines { heard() }
  } else {
    await readLines(from: output) { _ in heard() }
  }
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
  ? await client(helper, ack: arguments[3])
  : await bare(helper, ack: arguments[3], inALoop: mode == "bare")
try! times.map { "\($0)\n" }.joined().write(
  toFile: arguments[4], atomically: true, encoding: .utf8)
