// How a start went, and the errors that carry it: nested in FnKeyMonitor, so that no name here
// can clash with an app's own.
import Foundation

extension FnKeyMonitor {
  /// How a start went: its one outcome, as clients/PROTOCOL.md names them. Only `.started` is
  /// followed by events; any other is given once that helper has ended. Its `description` is a
  /// sentence an app can show, saying what to do where there is something to do.
  public enum StartOutcome: Equatable, Sendable, CustomStringConvertible {
    /// The helper watches the keyboards.
    case started
    /// It may not read input: on macOS, Accessibility is not granted to the app; on Linux, the
    /// user may not read /dev/input.
    case noPermission
    /// The system refused to let it watch input.
    case tapFailed
    /// It could not be started at all: the system's error, with the path.
    case notStarted(SpawnError)
    /// It ended before its first line (an invalid signature is killed at exec, for one).
    case endedEarly(Exit)
    /// Its first line was none of the three, or longer than 4096 bytes (then its first 4096,
    /// read as UTF-8); it has been ended.
    case unexpectedLine(String)
    /// It said nothing within the wait for its first line; it has been ended.
    case timedOut
    /// The app stopped it (cancelled the run's task) before its first line.
    case stopped
    /// Nothing was started: a run was under way, its end not yet told.
    case refused

    public var description: String {
      switch self {
      case .started: "the helper started"
      case .noPermission: Self.whatToDoWithoutPermission
      case .tapFailed: "the system refused to let the helper watch input"
      case .notStarted(let error): "\(error)"
      case .endedEarly(let exit): "the helper ended before its first line (\(exit))"
      // Escaped, so that a carriage return or a control character shows.
      case .unexpectedLine(let line): "the helper's first line was unexpected: \(line.debugDescription)"
      case .timedOut: "the helper said nothing within the wait for its first line"
      case .stopped: "stopped before the helper's first line"
      case .refused: "refused: the last run's end has not been told yet"
      }
    }

    #if os(macOS)
      private static let whatToDoWithoutPermission =
        "the app may not watch the keyboard: grant it Accessibility in System Settings > "
        + "Privacy & Security > Accessibility, then start again"
    #else
      private static let whatToDoWithoutPermission =
        "the user may not read /dev/input: add them to the input group "
        + "(sudo usermod -aG input USER), log in again, then start again"
    #endif
  }

  /// Why a helper could not be started: the system's error number for its path.
  public struct SpawnError: Error, LocalizedError, Equatable, Sendable, CustomStringConvertible {
    /// The path as the system was given it.
    public let path: String
    /// The errno value: ENOENT for no file there (or no path at all), EACCES for a file that
    /// may not be run, EISDIR for a directory, EINVAL for a path with a NUL character in it.
    public let code: Int32

    public init(path: String, code: Int32) {
      self.path = path
      self.code = code
    }

    /// The C library's words for `code` (strerror's).
    public var reason: String { String(cString: strerror(code)) }
    /// "could not start PATH: REASON".
    public var description: String { "could not start \(path): \(reason)" }
    public var errorDescription: String? { description }
  }

  /// What `run` throws when the start's outcome is not `.started`, once that helper has ended.
  public struct StartError: Error, LocalizedError, Equatable, Sendable, CustomStringConvertible {
    /// How the start went instead.
    public let outcome: StartOutcome

    public init(_ outcome: StartOutcome) { self.outcome = outcome }

    public var description: String { outcome.description }
    public var errorDescription: String? { description }
  }
}
