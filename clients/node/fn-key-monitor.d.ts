// Types for fn-key-monitor.js.
import { EventEmitter } from 'node:events';

/** How a helper ended: its exit status, or the number of the signal that ended it; never both. */
export declare class Exit {
  constructor(status: number | null, signal: number | null);
  readonly status: number | null;
  readonly signal: number | null;
  /** 'exit N' or 'signal N'. */
  toString(): string;
}

/**
 * How a start went, as start() and outcome() give it: [kind, detail], the detail decided by the
 * kind (the kinds are those of clients/PROTOCOL.md), so that destructuring narrows it.
 */
export type OutcomeArgs =
  | [kind: 'started', detail: undefined]
  | [kind: 'no-permission', whatToDo: string]
  | [kind: 'tap-failed', detail: undefined]
  | [kind: 'timed-out', detail: undefined]
  | [kind: 'stopped', detail: undefined]
  | [kind: 'refused', detail: undefined]
  | [kind: 'not-started', error: Error]
  | [kind: 'ended-early', exit: Exit]
  | [kind: 'unexpected-line', line: string];

export type Outcome = OutcomeArgs[0];

/** What events() gives. */
export type FnEvent =
  | { type: 'pressed' }
  | { type: 'released' }
  | { type: 'ended'; exit: Exit };

/** The run's end, as finished() gives it: after 'ended', or after an outcome but 'started'. */
export type Finished =
  | { phase: 'ended'; exit: Exit }
  | {
    phase: 'failed';
    outcome: Exclude<OutcomeArgs, [kind: 'started' | 'refused', detail: undefined]>;
  };

/** The run as told to the listeners so far, for a part of the app that comes late. */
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

/**
 * One helper at a time and what it says. Nothing is thrown (but a signal option that is not an
 * AbortSignal) and no 'error' event is emitted.
 */
export declare class FnKeyMonitor extends EventEmitter {
  /** @throws {TypeError} when options.signal is not an AbortSignal */
  constructor(path: string, options?: FnKeyMonitorOptions);
  /**
   * Starts a helper and gives the start's outcome: 'started' as soon as the helper says so,
   * 'refused' at once (nothing started) while the last helper's end is not yet told, any other
   * once that helper has ended. Never rejects.
   */
  start(): Promise<OutcomeArgs>;
  /**
   * Ends the helper, if one runs: SIGTERM, then SIGKILL 2 seconds on. Settles once it has ended
   * and its end is told, so that a start from there is not refused.
   */
  stop(): Promise<void>;
  /**
   * The presses, releases and end of the run under way, from now on ('pressed' first while Fn
   * is down); once a run has ended, its 'ended' alone; before any start, the next run's. A loop
   * that is behind hears at most one edge, toward the newest level, then the end. It ends with
   * nothing when the start fails; leaving it stops nothing.
   */
  events(): AsyncIterableIterator<FnEvent>;
  /** Lets Node end while a helper runs, as a child process's unref() does; it is ended then. */
  unref(): this;
  /** Undoes unref(). */
  ref(): this;
  /** The run under way, or the last one, as told to the listeners so far. */
  readonly state: State;
  /**
   * The outcome of the run under way or the last one, for a part of the app that did not start
   * it; settled at once when it has been told, and before any start, by the next one's.
   */
  outcome(): Promise<Exclude<OutcomeArgs, [kind: 'refused', detail: undefined]>>;
  /** The run's end: settled at once when it has been told, and before any start, by the next. */
  finished(): Promise<Finished>;

  // Listeners are called as each event is told, and not awaited: a listener that is behind
  // (still running, or its event loop turn not yet over) hears at most one edge toward the
  // newest level, then 'ended'. 'ended': after 'started', once, whatever ended the helper.
  // What a listener throws reaches the app on the next tick, once the monitor has gone on.
  on(event: 'pressed' | 'released', listener: () => void): this;
  on(event: 'ended', listener: (exit: Exit) => void): this;
  once(event: 'pressed' | 'released', listener: () => void): this;
  once(event: 'ended', listener: (exit: Exit) => void): this;
  addListener(event: 'pressed' | 'released', listener: () => void): this;
  addListener(event: 'ended', listener: (exit: Exit) => void): this;
  prependListener(event: 'pressed' | 'released', listener: () => void): this;
  prependListener(event: 'ended', listener: (exit: Exit) => void): this;
  prependOnceListener(event: 'pressed' | 'released', listener: () => void): this;
  prependOnceListener(event: 'ended', listener: (exit: Exit) => void): this;
  off(event: 'pressed' | 'released', listener: () => void): this;
  off(event: 'ended', listener: (exit: Exit) => void): this;
  removeListener(event: 'pressed' | 'released', listener: () => void): this;
  removeListener(event: 'ended', listener: (exit: Exit) => void): this;
}
