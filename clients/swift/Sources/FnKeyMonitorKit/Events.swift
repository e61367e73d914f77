// The events of one run as an app's loop takes them. A loop that falls behind holds no backlog:
// each stream keeps the level the loop took, one edge that came while it waited, the newest
// level and the end, so once the loop is back it gets at most one edge, toward the newest
// level, then the end.
import Synchronization

extension FnKeyMonitor {
  /// The events of one run, for one loop: `for await event in events`. The sequence finishes
  /// after `.ended`, or at once when the run it follows does not start. While the loop is
  /// busy, edges that cancel out are dropped: it next gets at most one edge, toward the newest
  /// level, then the end. A stream of `events()` also finishes when its loop's task is
  /// cancelled; the stream `run` gives its body goes on to the end, which the cancellation
  /// brings about.
  public struct Events: AsyncSequence, Sendable {
    public typealias Element = Event
    public typealias Failure = Never

    let listener: Listener

    public func makeAsyncIterator() -> Iterator { Iterator(listener: listener) }

    public struct Iterator: AsyncIteratorProtocol {
      let listener: Listener

      public mutating func next() async -> Event? { await listener.next(isolation: nil) }

      public mutating func next(isolation actor: isolated (any Actor)?) async -> Event? {
        await listener.next(isolation: actor)
      }
    }
  }
}

// One stream's state, told on the main actor and taken by its loop wherever that runs. An edge
// that comes while the loop waits is kept for it; while it is busy with an event, only the
// newest level is, so that edges that cancel out are dropped.
final class Listener: Sendable {
  private struct State {
    // The level the loop has taken, the edge kept for it, and the newest level told.
    var taken = false
    var kept: Bool?
    var newest = false
    // Between the loop's taking an event and its asking for the next.
    var busy = false
    var end: FnKeyMonitor.Exit?
    var endTaken = false
    // No more: the run did not start, the monitor has gone, or the loop's task was cancelled.
    var closed = false
    var waiting: CheckedContinuation<Void, Never>?

    var hasNews: Bool { kept != nil || newest != taken || (end != nil && !endTaken) || closed }
  }

  // Whether cancelling the loop's task closes the stream: not for the body of run, whose
  // cancellation ends the helper and so brings the end.
  private let closesOnCancel: Bool
  private let state = Mutex(State())

  init(closesOnCancel: Bool) { self.closesOnCancel = closesOnCancel }

  func tell(fnDown: Bool) {
    update { state in
      if !state.busy && state.kept == nil && fnDown != state.taken { state.kept = fnDown }
      state.newest = fnDown
    }
  }

  /// The run's end, after which the stream finishes; the level is up by then.
  func tell(end: FnKeyMonitor.Exit) {
    update {
      $0.newest = false
      $0.end = end
    }
  }

  /// Finishes the stream with nothing more.
  func close() {
    update { $0.closed = true }
  }

  private func update(_ change: (inout State) -> Void) {
    let waiting = state.withLock { state in
      change(&state)
      defer { state.waiting = nil }
      return state.waiting
    }
    waiting?.resume()
  }

  private enum Taken {
    case event(FnKeyMonitor.Event)
    case done
    case nothingYet
  }

  private func take() -> Taken {
    state.withLock { state in
      state.busy = false
      if state.closed { return .done }
      if let level = state.kept ?? (state.newest != state.taken ? state.newest : nil) {
        state.kept = nil
        state.taken = level
        state.busy = true
        return .event(level ? .pressed : .released)
      }
      if let end = state.end, !state.endTaken {
        state.endTaken = true
        return .event(.ended(end))
      }
      return state.endTaken ? .done : .nothingYet
    }
  }

  func next(isolation actor: isolated (any Actor)?) async -> FnKeyMonitor.Event? {
    while true {
      switch take() {
      case .event(let event): return event
      case .done: return nil
      case .nothingYet: break
      }
      await withTaskCancellationHandler {
        await withCheckedContinuation(isolation: actor) { continuation in
          let ready = state.withLock { state in
            let ready = state.hasNews || (closesOnCancel && Task.isCancelled)
            if !ready { state.waiting = continuation }
            return ready
          }
          if ready { continuation.resume() }
        }
      } onCancel: {
        if closesOnCancel { close() }
      }
    }
  }
}
