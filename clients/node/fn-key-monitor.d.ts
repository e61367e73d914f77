// Types for fn-key-monitor.js.
import { EventEmitter } from 'node:events';

/** How a helper ended: its exit status, or the name of the signal that ended it. */
export interface Exit {
  status: number | null;
  signal: NodeJS.Signals | null;
}

export type Outcome =
  | 'started'
  | 'no-permission'
  | 'tap-failed'
  | 'not-started'
  | 'ended-early'
  | 'unexpected-line';

export declare class FnKeyMonitor extends EventEmitter {
  constructor(path: string);
  /** Starts a helper; false, with nothing started, while the last one's end is not reported. */
  start(): boolean;
  /** Ends the helper; its end is reported as for any other. */
  stop(): void;

  /**
   * Once per start: how it went. The detail is the Error for 'not-started', the Exit for
   * 'ended-early', the line for 'unexpected-line', and undefined otherwise.
   */
  on(event: 'outcome', listener: (kind: Outcome, detail?: Error | Exit | string) => void): this;
  on(event: 'pressed' | 'released', listener: () => void): this;
  /** After 'started', once, whatever ended the helper (stop() included). */
  on(event: 'ended', listener: (exit: Exit) => void): this;
}
