// Runs fn-key-monitor from Node.js or Electron's main process and turns its lines into Fn
// presses and releases. An app adds it with npm (`npm install /path/to/clients/node`, or a
// "file:" dependency on that folder), or copies this file and fn-key-monitor.d.ts. Typical use:
//
//   const { FnKeyMonitor } = require('fn-key-monitor');
//   const monitor = new FnKeyMonitor('/path/to/fn-key-monitor');
//   monitor.on('outcome', (kind, detail) => {});  // how the start went, once per start()
//   monitor.on('pressed', startRecording);
//   monitor.on('released', stopRecording);
//   monitor.on('ended', (exit) => {});            // after 'started', once, whatever ended it
//   monitor.start();                              // false when refused: a helper still runs
//   ...
//   await monitor.stop();                         // when the app quits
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
// Every outcome but 'started' comes once the helper has ended. A line is the bytes before a
// line feed, as they are (a carriage return stays), read as UTF-8; a last one without its line
// feed counts. A line longer than 4096 bytes is unexpected: as the first line, its first 4096
// bytes are the detail; later, the helper is ended. An exit is { status, signal }: the exit
// status, or the signal's name, the other null. A helper that ends while Fn is down gives
// 'released' before 'ended'. Nothing is thrown and no 'error' event is emitted, so no listener
// is needed to keep the app alive; what a listener throws reaches the app on the next tick, as
// a throw with no handler, once the monitor has gone on. start() is refused until the last
// helper's end is told. stop() sends SIGTERM, and SIGKILL to a helper still there two seconds
// later; its promise settles once no helper is left and all of its run is told, so a start
// from there is not refused.
//
// Electron: the helper must be a real file, outside the app's asar archive. List it in
// electron-builder's `asarUnpack` (or ship it as an extra resource), and find it from
// `process.resourcesPath`, for example
// path.join(process.resourcesPath, 'app.asar.unpacked', 'bin', 'fn-key-monitor').
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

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

// Calls `then` once the loop has polled for input again. A helper's exit can be learnt a turn
// of the loop before its last lines are read (when it is reaped with another child); by the end
// of the next turn, all that it wrote before it ended has been read.
function afterNextRead(then) {
  setImmediate(() => setImmediate(then));
}

// Cuts a helper's output into lines: the bytes before each line feed, nothing taken off them,
// read as UTF-8 (U+FFFD for bytes that are not). Holds at most LINE_BOUND bytes; a line past it
// gives its first LINE_BOUND bytes to `onOverlong`, and nothing after it is heard.
class Lines {
  constructor(onLine, onOverlong) {
    this.onLine = onLine;
    this.onOverlong = onOverlong;
    this.pending = Buffer.alloc(LINE_BOUND);
    this.length = 0;
    this.overlong = false;
  }

  add(chunk) {
    let from = 0;
    while (!this.overlong && from < chunk.length) {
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

class FnKeyMonitor extends EventEmitter {
  constructor(path, { firstLineTimeout = 5000 } = {}) {
    super();
    this.path = path;
    this.firstLineTimeout = firstLineTimeout;
    // The run under way: from start() until its last event is told, whatever it is. There is
    // at most one helper, the run's own.
    this.run = null;
  }

  // Starts a helper; false, with nothing started, while the last one's end is not reported.
  start() {
    if (this.run !== null) return false;
    const run = {
      child: null,
      lines: null,
      outcome: null, // the start's outcome once known: { kind, detail }
      fnDown: false,
      exited: false,
      waiting: null, // the wait for its first line
      killing: null, // the grace after SIGTERM
      over: null, // settles once its last event is told
      settle: null,
    };
    run.over = new Promise((resolve) => { run.settle = resolve; });
    this.run = run;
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
    run.lines = new Lines((line) => this.received(run, line), (line) => this.overlong(run, line));
    child.stdout.on('data', (chunk) => run.lines.add(chunk));
    child.stdout.on('end', () => run.lines.end());
    child.on('exit', (status, signal) => {
      run.exited = true;
      clearTimeout(run.waiting);
      clearTimeout(run.killing);
      // The end is told once all that the helper wrote before it has been read, not when its
      // output closes, which a grandchild of its own may hold open.
      afterNextRead(() => {
        run.lines.end();
        child.stdout.destroy();
        this.exited(run, { status, signal });
      });
    });
    run.waiting = setTimeout(() => this.failed(run, 'timed-out'), this.firstLineTimeout);
    return true;
  }

  // Ends the helper, if one runs; settles once it has ended and all of its run is told.
  stop() {
    const { run } = this;
    if (run === null) return Promise.resolve();
    if (run.child !== null && run.child.pid !== undefined) this.end(run);
    return run.over;
  }

  // SIGTERM, and SIGKILL for a helper that is still there after the grace.
  end(run) {
    const { child } = run;
    if (run.killing !== null || run.exited) return;
    child.kill('SIGTERM');
    run.killing = setTimeout(() => child.kill('SIGKILL'), GRACE_MS);
  }

  received(run, line) {
    if (run.outcome === null) {
      clearTimeout(run.waiting);
      const kind = START_LINES[line];
      if (kind === 'started') {
        run.outcome = { kind };
        this.tell('outcome', kind);
      } else if (kind === undefined) {
        this.failed(run, 'unexpected-line', line);
      } else {
        this.failed(run, kind);
      }
      return;
    }
    if (run.outcome.kind !== 'started') return;
    // The lines tell a level and repeat it for every other modifier change: an edge is a
    // change from the line before.
    if (line !== 'FN_KEY_DOWN' && line !== 'FN_KEY_UP') return;
    const down = line === 'FN_KEY_DOWN';
    if (down !== run.fnDown) {
      run.fnDown = down;
      this.tell(down ? 'pressed' : 'released');
    }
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

  exited(run, exit) {
    if (run.outcome === null) run.outcome = { kind: 'ended-early', detail: exit };
    const { kind, detail } = run.outcome;
    if (kind === 'started') {
      // A helper that ends while Fn is held must not leave the action running.
      if (run.fnDown) this.tell('released');
      this.run = null;
      this.tell('ended', exit);
    } else {
      this.run = null;
      this.tell('outcome', kind, detail);
    }
    run.settle();
  }

  notStarted(run, error) {
    run.outcome = { kind: 'not-started', detail: error };
    this.run = null;
    this.tell('outcome', 'not-started', error);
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
// timed-out, pressed, released, ended EXIT (EXIT is 'exit N' or 'signal N'). REASON is the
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
