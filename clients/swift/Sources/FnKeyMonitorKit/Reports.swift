// What the monitor tells an app, nested in FnKeyMonitor so that no name here can clash with an
// app's own: the module has the class's name, so a clash could not be settled by qualifying.
import Foundation

extension FnKeyMonitor {
  /// How a helper ended: its exit status, or the signal that ended it.
  public enum Exit: Equatable, Sendable, CustomStringConvertible {
    case status(Int32)
    case signal(Int32)

    public var description: String {
      switch self {
      case .status(let status): "exit \(status)"
      case .signal(let signal): "signal \(signal)"
      }
    }
  }

  /// Why a helper could not be started: the system's error number and the C library's words
  /// for it (strerror's), which `description` and `localizedDescription` give.
  public struct StartError: Error, LocalizedError, Equatable, Sendable, CustomStringConvertible {
    /// The errno value: ENOENT for no file there (or no path at all), EACCES for a file that
    /// may not be run, EINVAL for a path with a NUL character in it, and so on.
    public let code: Int32

    public init(code: Int32) { self.code = code }

    public var description: String { String(cString: strerror(code)) }
    public var errorDescription: String? { description }
  }

  /// How a start went. Only after `.started` do presses, releases and an end follow; any other
  /// outcome is told once the helper has ended. clients/PROTOCOL.md states the outcomes and the
  /// helper's first lines that give them.
  public enum StartOutcome: Equatable, Sendable {
    /// The helper watches the keyboards.
    case started
    /// It may not read input: Accessibility is not granted to the app.
    case noPermission
    /// The system refused to let it watch input.
    case tapFailed
    /// It could not be started at all (no file there, not executable, ...): the system's error,
    /// which prints in the C library's words.
    case notStarted(reason: StartError)
    /// It ended before saying anything (an invalid signature is killed at exec, for one).
    case endedEarly(Exit)
    /// Its first line was none of the above, or longer than 4096 bytes (then its first 4096,
    /// read as UTF-8); it has been ended.
    case unexpectedLine(String)
    /// It said nothing within the wait for its first line; it has been ended.
    case timedOut
    /// The app stopped it before its first line came.
    case stopped
    /// Only the `async` start() and run() give this, and nothing else is told of it: nothing
    /// was started, as the last helper's end has not been reported yet.
    case refused
  }

  /// Everything the handlers are told, in the same order, for `events()` and `run()`.
  public enum Event: Equatable, Sendable {
    case outcome(StartOutcome)
    case pressed
    case released
    case ended(Exit)
  }

  /// Called on the main actor, in the order of the helper's lines.
  public struct Handlers {
    public var outcome: @MainActor (StartOutcome) -> Void
    public var pressed: @MainActor () -> Void
    public var released: @MainActor () -> Void
    /// After `.started`, once, whatever ended the helper.
    public var ended: @MainActor (Exit) -> Void

    public init(
      outcome: @escaping @MainActor (StartOutcome) -> Void = { _ in },
      pressed: @escaping @MainActor () -> Void = {},
      released: @escaping @MainActor () -> Void = {},
      ended: @escaping @MainActor (Exit) -> Void = { _ in }
    ) {
      self.outcome = outcome
      self.pressed = pressed
      self.released = released
      self.ended = ended
    }
  }
}
