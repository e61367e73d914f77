// Runs fn-key-monitor from Node.js or Electron's main process and turns its lines into Fn
// presses and releases. An app adds it with npm (`npm install /path/to/clients/node`, or a
// "file:" dependency on that folder), or copies this file and fn-key-monitor.d.ts. Typical use:
//
//   const { once } = require('node:events');
//   const { FnKeyMonitor } = require('fn-key-monitor');
//   const monitor = new FnKeyMonitor('/path/to/fn-key-monitor', { signal });
//   monitor.start();                              // false when refused: a helper still runs
//   const [kind, detail] = await once(monitor, 'outcome');  // how the start went
//   monitor.on('pressed', startRecording);        // a press in the first line's chunk is heard
//   monitor.on('released', stopRecording);
//   monitor.on('ended', (exit) => {});            // after 'started', once, whatever ended it
//   ...
//   await monitor.stop();                         // when the app quits, or abort the signal
//
// An emitter does not replay what it has told, so a listener added late hears only what comes
// after it. What has been told is kept for the app to ask: `monitor.state` is the run as told so
// far, and two promises settle at once when what they wait for has been told already, and
// otherwise when it is (before any start: in the next run):
//   monitor.state        { phase: 'none' }               no start yet
//                        { phase: 'starting' }           started, its outcome not told yet
//                        { phase: 'running', fnDown }    after 'started', until 'ended'
//                        { phase: 'ended', exit }        after 'ended'
//                        { phase: 'failed', outcome }    after any outcome but 'started':
//                                                        outcome is [kind, detail]
//   monitor.outcome()    the run's outcome, as [kind, detail]
//   monitor.finished()   the run's last state: { phase: 'ended', exit } or { phase: 'failed', ...}
// So a part of the app that comes late reads the state (Fn may be down already, or the run
// over), listens, and awaits finished(), and misses nothing.
//
// The outcome's kind and detail:
//   'started'          the helper watches the keyboards; presses and releases follow
//   'no-permission'    it may not read input (on macOS: grant Accessibility to the app)
//   'tap-failed'       the system refused to let it watch input
//   'not-started'      it could not be started at all; detail: the system's error
//   'ended-early'      it ended before saying anything (killed at exec, say); detail: an exit
//   'unexpected-line'  its first line was none of the above; detail: the line (it is ended)
//   'timed-out'        it said nothing within the wait for its first line (it is ended): 5000
//                      ms, or new FnKeyMonitor(path, { firstLineTimeout: ms })
//   'stopped'          the app stopped it (stop(), or the signal aborted) before its first line
// Every outcome but 'started' comes once the helper has ended. What the helper says after its
// first line, in the same read, is told a turn of the event loop later, so that an app that
// awaits the outcome and then listens hears all of it. A line is the bytes before a line feed,
// as they are (a carriage return stays), read as UTF-8; a last one without its line feed
// counts. A line longer than 4096 bytes is unexpected: as the first line, its first 4096 bytes
// are the detail; later, the helper is ended. An exit is { status, signal }: the exit status,
// or the signal's name, the other null. A helper that ends while Fn is down gives 'released'
// before 'ended'. Nothing is thrown and no 'error' event is emitted, so no listener is needed
// to keep the app alive; what a listener throws reaches the app on the next tick, as a throw
// with no handler, once the monitor has gone on. Listeners run as the lines are read, so a
// listener that takes its time holds up the reading of the helper's output and nothing piles
// up here: the pipe fills, and the helper keeps only the newest level once it is full. After
// stop(), no press or release is told but the release of a held Fn. start() is refused until
// the last helper's end is told. stop() sends SIGTERM, and SIGKILL to a helper still there two seconds later; its
// promise settles once no helper is left and all of its run is told, so a start from there is
// not refused. An aborted `signal` stops the helper, and a start with it aborted already
// starts nothing: its outcome is 'stopped'. unref() lets Node end while a helper runs (as
// child_process's unref() does), ref() undoes it; a stop() under way holds Node up all the
// same, so that its promise settles.
//
// A helper file that is not a program (no '#!' line, no executable format of this system) is
// not run through /bin/sh, as an exec that fails with ENOEXEC would be: its outcome is
// 'not-started' with ENOEXEC, "Exec format error". The helper is started with no signal
// blocked and every signal at its default action, standard input from /dev/null.
//
// A helper that still runs when the process exits (process.exit(), an uncaught throw, the end of
// the event loop) is sent SIGTERM and SIGKILL at once then. No signal handler is installed, as
// one would change what SIGINT and SIGTERM do to the app: an app that ends by a signal leaves its
// helper to end at its next line, when the write to the closed pipe fails, unless the signal
// reached the helper too (Ctrl-C in a terminal reaches the whole process group).
//
// Electron: the helper must be a real file, outside the app's asar archive. List it in
// electron-builder's `asarUnpack` (or ship it as an extra resource), and find it from
// `process.resourcesPath`, for example
// path.join(process.resourcesPath, 'app.asar.unpacked', 'bin', 'fn-key-monitor').
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const { constants: { errno: ERRNO } } = require('node:os');

// The helper's first lines and their outcomes, as clients/PROTOCOL.md states them.
const START_LINES = {
  MONITORING_STARTED: 'started',
  ERROR_NO_ACCESSIBILITY_PERMISSION: 'no-permission',
  ERROR_EVENT_TAP_FAILED: 'tap-failed',
};
// How long a helper told to end may take before it is killed.
const GRACE_MS = 2000;
// The longest line heard. The helper's lines are a few dozen bytes; a longer one is unexpected.
const LINE_BOUND = 4096;
const LINE_FEED = 0x0a;

// The first bytes of the files that exec runs: a script's '#!', ELF, and Mach-O's thin (either
// byte order, 32 and 64 bits) and universal forms.
const PROGRAM_STARTS = [
  [0x23, 0x21],
  [0x7f, 0x45, 0x4c, 0x46],
  [0xfe, 0xed, 0xfa, 0xce], [0xfe, 0xed, 0xfa, 0xcf],
  [0xce, 0xfa, 0xed, 0xfe], [0xcf, 0xfa, 0xed, 0xfe],
  [0xca, 0xfe, 0xba, 0xbe], [0xca, 0xfe, 0xba, 0xbf],
];

// An ENOEXEC error for a file that exec would refuse, or null. Node's spawn falls back to
// running such a file with /bin/sh, as execvp does; the file's first bytes are looked at before,
// so that it is not. A file that cannot be read here is left to exec to judge.
function notAProgram(path) {
  const start = Buffer.alloc(4);
  let length;
  try {
    fs.accessSync(path, fs.constants.X_OK);
    const file = fs.openSync(path, 'r');
    try {
      length = fs.readSync(file, start, 0, start.length, 0);
    } finally {
      fs.closeSync(file);
    }
  } catch {
    return null;
  }
  const matches = (magic) => magic.length <= length && magic.every((byte, i) => start[i] === byte);
  if (PROGRAM_STARTS.some(matches)) return null;
  // Node's own table of system errors has no words for ENOEXEC: these are the C library's.
  const error = new Error('Exec format error');
  Object.assign(error, { errno: -ERRNO.ENOEXEC, code: 'ENOEXEC', syscall: `spawn ${path}`, path });
  return error;
}

// Calls `then` once the loop has polled for input again. A helper's exit can be learnt a turn
// of the loop before its last lines are read (when it is reaped with another child); by the end
// of the next turn, all that it wrote before it ended has been read.
function afterNextRead(then) {
  setImmediate(() => setImmediate(then));
}

// The helpers of every monitor that have not exited. Once the process exits nothing is left to
// give a helper that ignores SIGTERM its grace, or to read its lines, so each gets SIGKILL
// right after SIGTERM.
const running = new Set();

function endAtExit() {
  for (const child of running) {
    child.kill('SIGTERM');
    child.kill('SIGKILL');
  }
}

function track(child) {
  if (running.size === 0) process.on('exit', endAtExit);
  running.add(child);
}

function untrack(child) {
  running.delete(child);
  if (running.size === 0) process.off('exit', endAtExit);
}

// Cuts a helper's output into lines: the bytes before each line feed, nothing taken off them,
// read as UTF-8 (U+FFFD for bytes that are not). Holds at most LINE_BOUND bytes of a line; a
// line past it gives its first LINE_BOUND bytes to `onOverlong`, and nothing after it is heard.
// While held, the rest of the chunk under way waits for release().
class Lines {
  constructor(onLine, onOverlong) {
    this.onLine = onLine;
    this.onOverlong = onOverlong;
    this.pending = Buffer.alloc(LINE_BOUND);
    this.length = 0;
    this.overlong = false;
    this.holding = false;
    this.held = null;
  }

  add(chunk) {
    let from = 0;
    while (!this.overlong && !this.holding && from < chunk.length) {
      const feed = chunk.indexOf(LINE_FEED, from);
      const to = feed === -1 ? chunk.length : feed;
      const room = LINE_BOUND - this.length;
      this.length += chunk.copy(this.pending, this.length, from, Math.min(to, from + room));
      if (to - from > room) {
        this.overlong = true;
        this.onOverlong(this.pending.toString('utf8', 0, LINE_BOUND));
        return;
      }
      if (feed === -1) return;
      this.flush();
      from = feed + 1;
    }
    if (this.holding && from < chunk.length) this.held = chunk.subarray(from);
  }

  // Keeps the rest of the chunk under way, from within onLine.
  hold() {
    this.holding = true;
  }

  release() {
    const rest = this.held;
    this.holding = false;
    this.held = null;
    if (rest !== null) this.add(rest);
  }

  // The line under way, as a last line without its line feed.
  end() {
    if (!this.overlong && this.length > 0) this.flush();
  }

  flush() {
    const line = this.pending.toString('utf8', 0, this.length);
    this.length = 0;
    this.onLine(line);
  }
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

class FnKeyMonitor extends EventEmitter {
  constructor(path, { firstLineTimeout = 5000, signal } = {}) {
    super();
    if (signal !== undefined && !(signal instanceof AbortSignal)) {
      throw new TypeError('the signal option must be an AbortSignal');
    }
    this.path = path;
    this.firstLineTimeout = firstLineTimeout;
    this.signal = signal;
    // Whether a helper holds Node up; unref() and ref() set it.
    this.referenced = true;
    // The run under way: from start() until its last event is told, whatever it is. There is
    // at most one helper, the run's own.
    this.run = null;
    // What has been told of the last run; its outcome and its end once told, as promises
    // settled then, for outcome() and finished().
    this.told = { phase: 'none' };
    this.nextOutcome = waitable();
    this.nextEnd = waitable();
  }

  /** The run as told so far: see the top of this file. */
  get state() {
    return this.told;
  }

  /** The outcome of the run under way or the last one, once it is told, as [kind, detail]. */
  outcome() {
    return this.nextOutcome.promise;
  }

  /** The last state of the run under way or the last one, once its end is told. */
  finished() {
    return this.nextEnd.promise;
  }

  // Starts a helper; false, with nothing started, while the last one's end is not reported.
  start() {
    if (this.run !== null) return false;
    const run = {
      child: null,
      lines: null,
      outcome: null, // the start's outcome once known: { kind, detail }
      fnDown: false,
      exit: null, // how the helper ended, once it has
      stopping: false, // stop() waits for it
      waiting: null, // the wait for its first line
      killing: null, // the grace after SIGTERM
      abort: () => this.stop(),
      over: null, // settles once its last event is told
      settle: null,
    };
    run.over = new Promise((resolve) => { run.settle = resolve; });
    this.run = run;
    this.told = { phase: 'starting' };
    if (this.nextEnd.settled) {
      this.nextOutcome = waitable();
      this.nextEnd = waitable();
    }
    if (this.signal !== undefined) {
      if (this.signal.aborted) {
        run.outcome = { kind: 'stopped' };
        process.nextTick(() => this.failedOutcome(run, 'stopped', undefined));
        return true;
      }
      this.signal.addEventListener('abort', run.abort);
    }
    const refused = notAProgram(this.path);
    if (refused !== null) {
      process.nextTick(() => this.notStarted(run, refused));
      return true;
    }
    try {
      run.child = spawn(this.path, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    } catch (error) {
      // Some exec errors throw instead of coming as an 'error' event.
      process.nextTick(() => this.notStarted(run, error));
      return true;
    }
    const { child } = run;
    child.on('error', (error) => {
      // Missing, not executable, or not a program this machine runs; or a failed kill.
      if (child.pid === undefined && run.outcome === null) this.notStarted(run, error);
    });
    // No process: the 'error' event tells why.
    if (child.pid === undefined) return true;
    track(child);
    run.lines = new Lines((line) => this.received(run, line), (line) => this.overlong(run, line));
    child.stdout.on('data', (chunk) => run.lines.add(chunk));
    child.stdout.on('end', () => run.lines.end());
    child.on('exit', (status, signal) => {
      run.exit = { status, signal };
      untrack(child);
      clearTimeout(run.waiting);
      clearTimeout(run.killing);
      // The end is told once all that the helper wrote before it has been read, not when its
      // output closes, which a grandchild of its own may hold open.
      afterNextRead(() => this.finish(run));
    });
    run.waiting = setTimeout(() => this.failed(run, 'timed-out'), this.firstLineTimeout);
    this.holdUp(run);
    return true;
  }

  // Ends the helper, if one runs; settles once it has ended and all of its run is told.
  stop() {
    const { run } = this;
    if (run === null) return Promise.resolve();
    if (run.child !== null && run.child.pid !== undefined && run.exit === null) {
      if (run.outcome === null) {
        clearTimeout(run.waiting);
        run.outcome = { kind: 'stopped' };
      }
      run.stopping = true;
      // A failing start may have sent SIGTERM already, and ended unref()'d.
      this.holdUp(run);
      this.end(run);
    }
    return run.over;
  }

  // Lets Node end while a helper runs; the helper is ended when the process exits.
  unref() {
    this.referenced = false;
    if (this.run !== null) this.holdUp(this.run);
    return this;
  }

  ref() {
    this.referenced = true;
    if (this.run !== null) this.holdUp(this.run);
    return this;
  }

  // Refs or unrefs all that the run waits on: its process, its output and its timers.
  holdUp(run) {
    const { child } = run;
    if (child === null || child.pid === undefined || run.exit !== null) return;
    const how = this.referenced || run.stopping ? 'ref' : 'unref';
    child[how]();
    child.stdout[how]();
    for (const timer of [run.waiting, run.killing]) if (timer !== null) timer[how]();
  }

  // SIGTERM, and SIGKILL for a helper that is still there after the grace.
  end(run) {
    const { child } = run;
    if (run.killing !== null || run.exit !== null) return;
    child.kill('SIGTERM');
    run.killing = setTimeout(() => child.kill('SIGKILL'), GRACE_MS);
    this.holdUp(run);
  }

  received(run, line) {
    if (run.outcome === null) {
      clearTimeout(run.waiting);
      const kind = START_LINES[line];
      if (kind === 'started') {
        run.outcome = { kind };
        this.holdRest(run);
        this.told = { phase: 'running', fnDown: false };
        this.nextOutcome.settle([kind, undefined]);
        this.tell('outcome', kind, undefined);
      } else if (kind === undefined) {
        this.failed(run, 'unexpected-line', line);
      } else {
        this.failed(run, kind);
      }
      return;
    }
    if (run.outcome.kind !== 'started' || run.stopping) return;
    // The lines tell a level and repeat it for every other modifier change: an edge is a
    // change from the line before.
    if (line !== 'FN_KEY_DOWN' && line !== 'FN_KEY_UP') return;
    const down = line === 'FN_KEY_DOWN';
    if (down !== run.fnDown) this.edge(run, down);
  }

  // What came with the first line waits for a later turn of the loop than 'started': by then,
  // what awaited the outcome has gone on and listened.
  holdRest(run) {
    run.lines.hold();
    run.child.stdout.pause();
    setImmediate(() => {
      run.child.stdout.resume();
      run.lines.release();
    });
  }

  // A line past the bound: unexpected as the first line; later, it ends the helper all the
  // same. The helper is left to fill its pipe until it has ended.
  overlong(run, line) {
    run.child.stdout.pause();
    if (run.outcome === null) this.received(run, line);
    else this.end(run);
  }

  // A start that came to nothing: its helper is ended, and the outcome told once it has.
  failed(run, kind, detail) {
    run.outcome = { kind, detail };
    this.end(run);
  }

  // The helper has ended and all that it wrote has been read; what is held is waited for, and
  // what its release lets in.
  finish(run) {
    // A last line without its line feed can be the first line, and hold what comes after it.
    if (!run.lines.holding) run.lines.end();
    if (run.lines.holding) {
      afterNextRead(() => this.finish(run));
      return;
    }
    run.child.stdout.destroy();
    const { exit } = run;
    if (run.outcome === null) run.outcome = { kind: 'ended-early', detail: exit };
    const { kind, detail } = run.outcome;
    if (kind === 'started') {
      // A helper that ends while Fn is held must not leave the action running.
      if (run.fnDown) this.edge(run, false);
      this.told = { phase: 'ended', exit };
      this.over(run, 'ended', exit);
    } else {
      this.failedOutcome(run, kind, detail);
    }
  }

  edge(run, down) {
    run.fnDown = down;
    this.told = { phase: 'running', fnDown: down };
    this.tell(down ? 'pressed' : 'released');
  }

  notStarted(run, error) {
    run.outcome = { kind: 'not-started', detail: error };
    this.failedOutcome(run, 'not-started', error);
  }

  failedOutcome(run, kind, detail) {
    const outcome = [kind, detail];
    this.told = { phase: 'failed', outcome };
    this.nextOutcome.settle(outcome);
    this.over(run, 'outcome', kind, detail);
  }

  // The run's last event: a start from its listeners is not refused.
  over(run, event, ...args) {
    this.run = null;
    if (this.signal !== undefined) this.signal.removeEventListener('abort', run.abort);
    this.nextEnd.settle(this.told);
    this.tell(event, ...args);
    run.settle();
  }

  // Emits an event once the monitor's own state has moved on. What a listener throws is thrown
  // again on the next tick, so that it reaches the app as any throw with no handler does, and
  // the monitor goes on meanwhile.
  tell(event, ...args) {
    try {
      this.emit(event, ...args);
    } catch (error) {
      process.nextTick(() => { throw error; });
    }
  }
}

module.exports = { FnKeyMonitor };

// Prints what an app would be told, one line each, as the outcomes read: started,
// no-permission, tap-failed, not-started REASON, ended-early EXIT, unexpected-line LINE,
// timed-out, stopped, pressed, released, ended EXIT (EXIT is 'exit N' or 'signal N'). REASON is the
// system's message, in the C library's words, as the Python client prints it. Ends the helper
// on SIGTERM or SIGINT, and exits once the helper has ended: with 1 when it could not be
// started.
if (require.main === module) {
  const { constants } = require('node:os');
  const { getSystemErrorMap } = require('node:util');
  const reason = (error) => {
    const known = getSystemErrorMap().get(error.errno);
    if (known === undefined) return error.message;
    return known[1].charAt(0).toUpperCase() + known[1].slice(1);
  };
  const exitText = ({ status, signal }) =>
    signal !== null ? `signal ${constants.signals[signal]}` : `exit ${status}`;
  const monitor = new FnKeyMonitor(process.argv[2] || 'fn-key-monitor');
  const say = (text) => process.stdout.write(`${text}\n`);
  monitor.on('outcome', (kind, detail) => {
    if (kind === 'not-started') {
      say(`${kind} ${reason(detail)}`);
      process.exitCode = 1;
    } else if (kind === 'ended-early') {
      say(`${kind} ${exitText(detail)}`);
    } else {
      say(detail === undefined ? kind : `${kind} ${detail}`);
    }
  });
  monitor.on('pressed', () => say('pressed'));
  monitor.on('released', () => say('released'));
  monitor.on('ended', (exit) => say(`ended ${exitText(exit)}`));
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => monitor.stop());
  monitor.start();
}
