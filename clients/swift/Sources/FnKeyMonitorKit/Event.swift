// What a run tells an app once it has started, and how its helper ended.
extension FnKeyMonitor {
  /// One event of a started run: an edge of Fn, or the run's end, which comes last and once.
  public enum Event: Equatable, Sendable {
    case pressed
    case released
    /// The helper has ended and its output is read: its exit. A release comes first if Fn was
    /// down.
    case ended(Exit)
  }

  /// How a helper ended: its exit status, or the number of the signal that ended it.
  public enum Exit: Equatable, Sendable, CustomStringConvertible {
    case status(Int32)
    case signal(Int32)

    /// "exit N" or "signal N".
    public var description: String {
      switch self {
      case .status(let status): "exit \(status)"
      case .signal(let signal): "signal \(signal)"
      }
    }
  }

  /// What has been told of the run under way, or of the last one.
  public enum State: Equatable, Sendable {
    /// No start yet.
    case none
    /// A helper runs; its outcome has not been told.
    case starting
    /// After `.started`, until the end has been told.
    case running(fnDown: Bool)
    /// After `.started`, the end told.
    case ended(Exit)
    /// A start whose outcome was not `.started`.
    case failed(StartOutcome)
  }
}
