// A test that hangs ends the run within its time, naming itself, in place of the build's
// timeout that would name only the whole suite.
import Foundation
import XCTest

class TimeLimitedTestCase: XCTestCase {
  // Past it, the test is taken to hang: the longest runs the table's rows, about 25 seconds.
  private static let limit: Double = 120

  override func invokeTest() {
    let done = DispatchSemaphore(value: 0)
    let name = self.name
    Thread.detachNewThread {
      guard done.wait(timeout: .now() + Self.limit) == .timedOut else { return }
      // Unbuffered, and straight to the descriptor: the test's output may be held in a buffer.
      let said = "\n\(name) did not finish within \(Int(Self.limit)) seconds\n"
      _ = said.withCString { write(STDERR_FILENO, $0, strlen($0)) }
      exit(1)
    }
    super.invokeTest()
    done.signal()
  }
}
