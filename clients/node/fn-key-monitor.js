// Runs the fn-key-monitor helper from Node.js or Electron's main process and tells the app when
// Fn is pressed and released. How to use it: README.md beside this file. What the helper says,
// the outcomes of a start and the steps of a run: clients/PROTOCOL.md.
'use strict';

const { EventEmitter } = require('node:events');
const { constants: { signals: SIGNALS } } = require('node:os');

const { Lines } = require('./lines.js');
const { GRACE_MS, execError, spawnHelper, track, untrack } = require('./spawn-helper.js');

// The helper's first lines and their outcomes, as clients/PROTOCOL.md states them.
const START_LINES = {
  MONITORING_STARTED: 'started',
  ERROR_NO_ACCESSIBILITY_PERMISSION: 'no-permission',
  ERROR_EVENT_TAP_FAILED: 'tap-failed',
};

// What a user without the permission does about it: the detail of 'no-permission'.
const GRANT = process.platform === 'darwin'
  ? 'Allow this app in System Settings > Privacy & Security > Accessibility, then start again.'
  : 'Add the user to the input group (sudo usermod -aG input "$USER"), log in again, then start '
    + 'again.';

/** How a helper ended: its exit status, or the number of the signal that ended it; never both. */
class Exit {
  /**
   * @param {number | null} status the exit status, or null when a signal ended it
   * @param {number | null} signal the signal's number, or null when it exited
   */
  constructor(status, signal) {
    this.status = status;
    this.signal = signal;
    Object.freeze(this);
  }

  /** @returns {string} 'exit N' or 'signal N' */
  toString() {
    return this.signal !== null ? `signal ${this.signal}` : `exit ${this.status}`;
  }
}

// Calls `then` once the loop has polled for input again. A helper's exit can be learnt a turn
// of the loop before its last lines are read (when it is reaped with another child); by the end
// of the next turn, all that it wrote before it ended has been read.
function afterNextRead(then) {
  setImmediate(() => setImmediate(then));
}

// A promise and what settles it, and whether it has been.
function waitable() {
  const waiting = { settled: false };
  waiting.promise = new Promise((resolve) => {
    waiting.settle = (value) => {
      waiting.settled = true;
      resolve(value);
    };
  });
  return waiting;
}

// At most this many edges wait for an app that has not been handed any of them yet; past that,
// each new edge cancels the last one waiting, so that the newest level is always there.
const WAITING_BOUND = 64;

// The edges owed to one hearer of a run (the listeners, or one events() iterator), in order,
// each the level it goes to. A hearer is behind from the moment it is handed an event until it
// is back; an edge that comes meanwhile cancels the last one that came meanwhile, so that a
// hearer that is behind hears at most one edge, toward the newest level.
class Owed {
  constructor(edges) {
    this.edges = edges;
    this.behind = false;
    // Whether the last edge waiting came while the hearer was behind.
    this.fresh = false;
  }

  add(down) {
    if (this.behind ? this.fresh : this.edges.length >= WAITING_BOUND) {
      this.edges.pop();
      this.fresh = false;
      return;
    }
    this.edges.push(down);
    this.fresh = this.behind;
  }

  // The next edge, handed over: the hearer is behind from here. undefined when none waits.
  take() {
    if (this.edges.length === 0) return undefined;
    this.behind = true;
    if (this.edges.length === 1) this.fresh = false;
    return this.edges.shift();
  }

  back() {
    this.behind = false;
    this.fresh = false;
  }
}

// The next event owed to an events() iterator, or null while none is.
function owedTo(it) {
  const { run } = it;
  if (it.done) return { done: true, value: undefined };
  if (run === null || run.outcome === null) return null;
  if (run.outcome[0] === 'started') {
    const down = it.owed.take();
    if (down !== undefined) return { done: false, value: { type: down ? 'pressed' : 'released' } };
  }
  if (!run.finished) return null;
  it.done = true;
  if (run.outcome[0] !== 'started') return { done: true, value: undefined };
  return { done: false, value: { type: 'ended', exit: run.exit } };
}

/**
 * One helper at a time and what it says, as promises, an async iterator and an emitter of
 * 'pressed', 'released' and 'ended'. Nothing is thrown and no 'error' event is emitted.
 */
class FnKeyMonitor extends EventEmitter {
  #path;
  #firstLineTimeout;
  #signal;
  // Whether a helper holds Node up; unref() and ref() set it.
  #referenced = true;
  // The run under way, from start() until its last event is told to the listeners; the last
  // one, for events() made once it is over; and the iterators made before any start.
  #run = null;
  #lastRun = null;
  #waitingFollowers = new Set();
  // What the listeners have been told of the last run, and promises settled as they are.
  #state = { phase: 'none' };
  #nextOutcome = waitable();
  #nextEnd = waitable();

  /**
   * @param {string} path the helper's executable file
   * @param {{ firstLineTimeout?: number, signal?: AbortSignal }} [options] firstLineTimeout: ms
   *   to wait for the first line (5000); signal: aborting it stops the helper, as stop() does
   * @throws {TypeError} when the signal is not an AbortSignal
   */
  constructor(path, { firstLineTimeout = 5000, signal } = {}) {
    super();
    if (signal !== undefined && !(signal instanceof AbortSignal)) {
      throw new TypeError('the signal option must be an AbortSignal');
    }
    this.#path = path;
    this.#firstLineTimeout = firstLineTimeout;
    this.#signal = signal;
  }

  /**
   * The last run as told to the listeners so far: phase 'none', 'starting', 'running' (with
   * fnDown), 'ended' (with exit) or 'failed' (with outcome).
   */
  get state() {
    return this.#state;
  }

  /**
   * Starts a helper. Never rejects.
   * @returns {Promise<[string, unknown]>} the start's outcome, [kind, detail]: 'started' as soon as
   *   the helper says so; 'refused' at once, nothing started, while the last helper's end is not
   *   yet told; any other once that helper has ended
   */
  start() {
    if (this.#run !== null) return Promise.resolve(['refused', undefined]);
    const run = {
      child: null,
      lines: null,
      outcome: null, // [kind, detail] once settled
      level: false, // the newest level heard: whether Fn is down
      exit: null, // how the helper ended, once it has
      finished: false, // its end may be told
      stopping: false, // stop() waits for it
      waiting: null, // the wait for its first line
      killing: null, // the grace after SIGTERM
      told: { owed: new Owed([]), held: false }, // what the listeners are owed
      followers: this.#waitingFollowers,
      abort: () => this.stop(),
      started: waitable(),
      over: waitable(),
    };
    this.#waitingFollowers = new Set();
    for (const it of run.followers) it.run = run;
    this.#run = run;
    this.#state = { phase: 'starting' };
    if (this.#nextEnd.settled) {
      this.#nextOutcome = waitable();
      this.#nextEnd = waitable();
    }
    if (this.#signal?.aborted) {
      this.#settle(run, 'stopped');
      process.nextTick(() => this.#finish(run));
    } else {
      this.#signal?.addEventListener('abort', run.abort);
      this.#spawn(run);
    }
    return run.started.promise;
  }

  /**
   * Ends the helper, if one runs: SIGTERM, and SIGKILL to one still there 2 seconds later.
   * After it, no press or release is told but the release of a held Fn.
   * @returns {Promise<void>} settled once the helper has ended and its end is told, so that a
   *   start from there is not refused
   */
  stop() {
    const run = this.#run;
    if (run === null) return Promise.resolve();
    if (run.child !== null && run.child.pid !== undefined && run.exit === null) {
      this.#settle(run, 'stopped');
      run.stopping = true;
      // A failing start may have sent SIGTERM already, and ended unref()'d.
      this.#holdUp(run);
      this.#end(run);
    }
    return run.over.promise;
  }

  /**
   * The presses, releases and end of the run under way, from now on: { type: 'pressed' },
   * { type: 'released' }, then { type: 'ended', exit }. While the loop over it is behind, edges
   * that cancel out are dropped: it hears at most one edge, toward the newest level, then the
   * end. Made while Fn is down, it gives 'pressed' first; made once a run has ended, that run's
   * 'ended' alone; made before any start, the next run's. It ends with nothing when its run's
   * start fails. Leaving the loop stops nothing.
   * @returns {AsyncIterableIterator<{ type: string, exit?: Exit }>}
   */
  events() {
    const run = this.#run ?? this.#lastRun;
    // It starts where the listeners are, with 'pressed' first when Fn is down.
    const down = this.#state.phase === 'running' && this.#state.fnDown;
    const edges = run === null ? [] : [...(down ? [true] : []), ...run.told.owed.edges];
    const it = { run, owed: new Owed(edges), done: false, wake: null };
    if (run === null) this.#waitingFollowers.add(it);
    else run.followers.add(it);
    const leave = () => {
      it.done = true;
      (it.run === null ? this.#waitingFollowers : it.run.followers).delete(it);
    };
    return {
      next: () => new Promise((resolve) => {
        it.owed.back();
        it.wake = () => {
          const now = owedTo(it);
          if (now === null) return;
          it.wake = null;
          if (it.done) leave();
          resolve(now);
        };
        it.wake();
      }),
      return: () => {
        leave();
        if (it.wake !== null) it.wake();
        return Promise.resolve({ done: true, value: undefined });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  /**
   * The outcome of the run under way or the last one, for a part of the app that did not start
   * it; before any start, the next one's.
   * @returns {Promise<[string, unknown]>}
   */
  outcome() {
    return this.#nextOutcome.promise;
  }

  /**
   * The last state of the run under way or the last one, once its end is told: phase 'ended'
   * (with exit) or 'failed' (with outcome); before any start, the next one's.
   * @returns {Promise<object>}
   */
  finished() {
    return this.#nextEnd.promise;
  }

  /**
   * Lets Node end while a helper runs, as a child process's unref() does; it is ended at the
   * exit then. A stop() under way still holds Node up until it settles.
   * @returns {this}
   */
  unref() {
    this.#referenced = false;
    if (this.#run !== null) this.#holdUp(this.#run);
    return this;
  }

  /** Undoes unref(). @returns {this} */
  ref() {
    this.#referenced = true;
    if (this.#run !== null) this.#holdUp(this.#run);
    return this;
  }

  // Starts the helper, or settles the start as not started with the system's error.
  #spawn(run) {
    const { child, error } = spawnHelper(this.#path);
    if (error !== undefined) {
      this.#settle(run, 'not-started', error);
      process.nextTick(() => this.#finish(run));
      return;
    }
    run.child = child;
    child.on('error', (failure) => {
      // A failed exec has no process; a failed kill of one that has ended is of no interest.
      if (child.pid !== undefined || run.outcome !== null) return;
      this.#settle(run, 'not-started', execError(failure, this.#path));
      this.#finish(run);
    });
    if (child.pid === undefined) return;
    track(child);
    run.lines = new Lines((line) => this.#hear(run, line), (line) => this.#overlong(run, line));
    child.stdout.on('data', (chunk) => run.lines.add(chunk));
    child.on('exit', (status, signal) => {
      run.exit = new Exit(status, signal === null ? null : SIGNALS[signal]);
      untrack(child);
      clearTimeout(run.waiting);
      clearTimeout(run.killing);
      // The end is told once all that the helper wrote before it has been read, not when its
      // output closes, which a grandchild of its own may hold open.
      afterNextRead(() => this.#finish(run));
    });
    run.waiting = setTimeout(() => this.#settle(run, 'timed-out'), this.#firstLineTimeout);
    this.#holdUp(run);
  }

  // Gives the start its one outcome; every later cause is ignored. 'started' is told at once;
  // any other once the helper has ended, which is asked of a helper that runs.
  #settle(run, kind, detail) {
    if (run.outcome !== null) return;
    clearTimeout(run.waiting);
    run.outcome = [kind, detail];
    if (kind !== 'started') {
      if (run.child !== null) this.#end(run);
      return;
    }
    this.#state = { phase: 'running', fnDown: false };
    this.#nextOutcome.settle(run.outcome);
    run.started.settle(run.outcome);
    // What came with the first line is told a turn later, all of it: by then the app that
    // awaited the outcome has gone on and listened.
    run.told.held = true;
    setImmediate(() => {
      run.told.held = false;
      this.#tell(run);
    });
  }

  // Takes one line: the first settles the start; later, a level that changes is an edge.
  #hear(run, line) {
    if (run.outcome === null) {
      const kind = START_LINES[line];
      if (kind === undefined) this.#settle(run, 'unexpected-line', line);
      else this.#settle(run, kind, kind === 'no-permission' ? GRANT : undefined);
      return;
    }
    if (run.outcome[0] !== 'started' || run.stopping) return;
    if (line !== 'FN_KEY_DOWN' && line !== 'FN_KEY_UP') return;
    const down = line === 'FN_KEY_DOWN';
    if (down !== run.level) this.#edge(run, down);
  }

  // A line past the bound: unexpected as the first line; later, it ends the helper all the
  // same. The helper is left to fill its pipe until it has ended.
  #overlong(run, line) {
    run.child.stdout.pause();
    if (run.outcome === null) this.#hear(run, line);
    else this.#end(run);
  }

  // A change of level, owed to every hearer of the run.
  #edge(run, down) {
    run.level = down;
    run.told.owed.add(down);
    for (const it of run.followers) it.owed.add(down);
    this.#tell(run);
  }

  // Hands the listeners the next event they are owed: an edge, else the end. Once told, they
  // are behind until the loop has read what the helper wrote meanwhile. Iterators take theirs
  // when they ask.
  #tell(run) {
    for (const it of run.followers) if (it.wake !== null) it.wake();
    const { told } = run;
    if (told.held || told.owed.behind || this.#run !== run) return;
    const down = told.owed.take();
    if (down !== undefined) {
      this.#state = { phase: 'running', fnDown: down };
      this.#emit(down ? 'pressed' : 'released');
      setImmediate(() => {
        told.owed.back();
        this.#tell(run);
      });
    } else if (run.finished) {
      this.#over(run, { phase: 'ended', exit: run.exit });
      this.#emit('ended', run.exit);
      run.over.settle();
    }
  }

  // SIGTERM, and SIGKILL for a helper that is still there after the grace.
  #end(run) {
    const { child } = run;
    if (run.killing !== null || run.exit !== null) return;
    child.kill('SIGTERM');
    run.killing = setTimeout(() => child.kill('SIGKILL'), GRACE_MS);
    this.#holdUp(run);
  }

  // The helper has ended (or never ran) and all that it wrote has been read: its end is told
  // (released first if Fn was down), or the outcome of a start that came to nothing.
  #finish(run) {
    if (run.child !== null && run.child.pid !== undefined) {
      // A last line without its line feed counts, and can be the first line.
      run.lines.end();
      run.child.stdout.destroy();
    }
    if (run.outcome === null) this.#settle(run, 'ended-early', run.exit);
    run.finished = true;
    if (run.outcome[0] === 'started') {
      // A helper that ends while Fn is held must not leave the app's action running.
      if (run.level) this.#edge(run, false);
      this.#tell(run);
      return;
    }
    this.#nextOutcome.settle(run.outcome);
    this.#over(run, { phase: 'failed', outcome: run.outcome });
    run.started.settle(run.outcome);
    for (const it of run.followers) if (it.wake !== null) it.wake();
    run.over.settle();
  }

  // The run's last state: a start from here on is not refused.
  #over(run, last) {
    this.#run = null;
    this.#lastRun = run;
    this.#signal?.removeEventListener('abort', run.abort);
    this.#state = last;
    this.#nextEnd.settle(last);
  }

  // Emits an event once the monitor's own state has moved on. A listener is called, not
  // awaited. What it throws is thrown again on the next tick, so that it reaches the app as any
  // throw with no handler does, and the monitor goes on meanwhile.
  #emit(event, ...args) {
    try {
      this.emit(event, ...args);
    } catch (error) {
      process.nextTick(() => { throw error; });
    }
  }

  // Refs or unrefs all that the run waits on: its process, its output and its timers.
  #holdUp(run) {
    const { child } = run;
    if (child === null || child.pid === undefined || run.exit !== null) return;
    const how = this.#referenced || run.stopping ? 'ref' : 'unref';
    child[how]();
    child.stdout[how]();
    for (const timer of [run.waiting, run.killing]) if (timer !== null) timer[how]();
  }
}

module.exports = { Exit, FnKeyMonitor };

// Prints what an app is told, one line each: the outcome (with the system's error, the exit, or
// the line quoted so that its bytes show; what to do about no-permission on standard error),
// then pressed, released and 'ended EXIT'. Ends the helper on SIGTERM
// or SIGINT, and exits once the helper has ended: with 1 when it could not be started.
//   node fn-key-monitor.js [HELPER]
if (require.main === module) {
  const monitor = new FnKeyMonitor(process.argv[2] || 'fn-key-monitor');
  const say = (text) => process.stdout.write(`${text}\n`);
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => monitor.stop());
  (async () => {
    const [kind, detail] = await monitor.start();
    if (kind === 'not-started') process.exitCode = 1;
    if (kind === 'unexpected-line') say(`${kind} ${JSON.stringify(detail)}`);
    else if (kind === 'not-started' || kind === 'ended-early') say(`${kind} ${detail.message ?? detail}`);
    else say(kind);
    // What to do about it, for the user.
    if (kind === 'no-permission') process.stderr.write(`${detail}\n`);
    for await (const event of monitor.events()) {
      say(event.type === 'ended' ? `ended ${event.exit}` : event.type);
    }
  })();
}
