// Types for fn-key-monitor.js.
import { EventEmitter } from 'node:events';

/** How a helper ended: its exit status, or the name of the signal that ended it. */
export interface Exit {
  status: number | null;
  signal: NodeJS.Signals | null;
}

/**
 * What the 'outcome' event gives: how a start went, and a detail that the kind decides (the
 * kinds are those of clients/PROTOCOL.md). Every form has two places, so that a listener of
 * (kind, detail) has its detail narrowed by kind.
 */
export type OutcomeArgs =
  | [kind: 'started', detail: undefined]
  | [kind: 'no-permission', detail: undefined]
  | [kind: 'tap-failed', detail: undefined]
  | [kind: 'timed-out', detail: undefined]
  | [kind: 'stopped', detail: undefined]
  | [kind: 'not-started', error: Error]
  | [kind: 'ended-early', exit: Exit]
  | [kind: 'unexpected-line', line: string];

export type Outcome = OutcomeArgs[0];

/** The run's end, as finished() gives it: after 'ended', or after an outcome but 'started'. */
export type Finished =
  | { phase: 'ended'; exit: Exit }
  | { phase: 'failed'; outcome: Exclude<OutcomeArgs, [kind: 'started', detail: undefined]> };

/** The run as told so far, for a part of the app that listens late. */
export type State =
  | { phase: 'none' }
  | { phase: 'starting' }
  | { phase: 'running'; fnDown: boolean }
  | Finished;

export interface FnKeyMonitorOptions {
  /**
   * How long to wait for the helper's first line, in milliseconds; past it the helper is ended
   * and the outcome is 'timed-out'. 5000 unless given.
   */
  firstLineTimeout?: number;
  /**
   * Aborting it stops the helper, as stop() does; a start with it aborted already starts
   * nothing, and its outcome is 'stopped'.
   */
  signal?: AbortSignal;
}

export declare class FnKeyMonitor extends EventEmitter {
  constructor(path: string, options?: FnKeyMonitorOptions);
  /** Starts a helper; false, with nothing started, while the last one's end is not reported. */
  start(): boolean;
  /** Ends the helper, if one runs; settles once it has ended and all of its run is told. */
  stop(): Promise<void>;
  /** Lets Node end while a helper runs, as a child process's unref() does; it is ended then. */
  unref(): this;
  /** Undoes unref(). */
  ref(): this;
  /** The run under way, or the last one, as told so far. */
  readonly state: State;
  /**
   * The outcome of the run under way or the last one, as [kind, detail]; settled at once when
   * it has been told, and before any start, by the next one's.
   */
  outcome(): Promise<OutcomeArgs>;
  /** The run's end: settled at once when it has been told, and before any start, by the next. */
  finished(): Promise<Finished>;

  // 'outcome': once per start; any but 'started' once the helper has ended. 'ended': after
  // 'started', once, whatever ended the helper. What a listener throws reaches the app on the
  // next tick, once the monitor has gone on.
  on(event: 'outcome', listener: (...outcome: OutcomeArgs) => void): this;
  on(event: 'outcome', listener: (kind: Outcome) => void): this;
  on(event: 'pressed' | 'released', listener: () => void): this;
  on(event: 'ended', listener: (exit: Exit) => void): this;
  once(event: 'outcome', listener: (...outcome: OutcomeArgs) => void): this;
  once(event: 'outcome', listener: (kind: Outcome) => void): this;
  once(event: 'pressed' | 'released', listener: () => void): this;
  once(event: 'ended', listener: (exit: Exit) => void): this;
  addListener(event: 'outcome', listener: (...outcome: OutcomeArgs) => void): this;
  addListener(event: 'outcome', listener: (kind: Outcome) => void): this;
  addListener(event: 'pressed' | 'released', listener: () => void): this;
  addListener(event: 'ended', listener: (exit: Exit) => void): this;
  prependListener(event: 'outcome', listener: (...outcome: OutcomeArgs) => void): this;
  prependListener(event: 'outcome', listener: (kind: Outcome) => void): this;
  prependListener(event: 'pressed' | 'released', listener: () => void): this;
  prependListener(event: 'ended', listener: (exit: Exit) => void): this;
  prependOnceListener(event: 'outcome', listener: (...outcome: OutcomeArgs) => void): this;
  prependOnceListener(event: 'outcome', listener: (kind: Outcome) => void): this;
  prependOnceListener(event: 'pressed' | 'released', listener: () => void): this;
  prependOnceListener(event: 'ended', listener: (exit: Exit) => void): this;
  off(event: 'outcome', listener: (...outcome: OutcomeArgs) => void): this;
  off(event: 'outcome', listener: (kind: Outcome) => void): this;
  off(event: 'pressed' | 'released', listener: () => void): this;
  off(event: 'ended', listener: (exit: Exit) => void): this;
  removeListener(event: 'outcome', listener: (...outcome: OutcomeArgs) => void): this;
  removeListener(event: 'outcome', listener: (kind: Outcome) => void): this;
  removeListener(event: 'pressed' | 'released', listener: () => void): this;
  removeListener(event: 'ended', listener: (exit: Exit) => void): this;
}
