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
// An exit is { status, signal }: the exit status, or the signal's name, the other null. A
// helper that ends while Fn is down gives 'released' before 'ended'. Nothing is thrown and no
// 'error' event is emitted, so no listener is needed to keep the app alive. stop() sends
// SIGTERM, and SIGKILL to a helper still there two seconds later; its promise settles once no
// helper is left and any end is reported, so a start from there is not refused.
//
// Electron: the helper must be a real file, outside the app's asar archive. List it in
// electron-builder's `asarUnpack` (or ship it as an extra resource), and find it from
// `process.resourcesPath`, for example
// path.join(process.resourcesPath, 'app.asar.unpacked', 'bin', 'fn-key-monitor').
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const readline = require('node:readline');

const START_LINES = {
  MONITORING_STARTED: 'started',
  ERROR_NO_ACCESSIBILITY_PERMISSION: 'no-permission',
  ERROR_EVENT_TAP_FAILED: 'tap-failed',
};
// How long a helper told to end may take before it is killed.
const GRACE_MS = 2000;

// Calls `then` once the loop has polled for input again. A helper's exit can be learnt a turn
// of the loop before its last lines are read (when it is reaped with another child); by the end
// of the next turn, all that it wrote before it ended has been read.
function afterNextRead(then) {
  setImmediate(() => setImmediate(then));
}

class FnKeyMonitor extends EventEmitter {
  constructor(path, { firstLineTimeout = 5000 } = {}) {
    super();
    this.path = path;
    this.firstLineTimeout = firstLineTimeout;
    // The run under way: from start() until its last event, whatever it is.
    this.run = null;
    // Runs whose helper has not ended yet, the run under way and any told to end before.
    this.running = new Set();
  }

  // Starts a helper; false, with nothing started, while the last one's end is not reported.
  start() {
    if (this.run !== null) return false;
    const run = {
      child: null,
      outcome: null,
      fnDown: false,
      done: false,
      waiting: null, // the wait for its first line
      killing: null, // the grace after SIGTERM
      over: null, // settles once the helper has ended and that is reported
    };
    this.run = run;
    try {
      run.child = spawn(this.path, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    } catch (error) {
      // Some exec errors throw instead of coming as an 'error' event.
      process.nextTick(() => this.finish(run, 'not-started', error));
      return true;
    }
    const { child } = run;
    child.on('error', (error) => {
      // Missing, not executable, or not a program this machine runs; or a failed kill.
      if (run.outcome === null && !run.done) this.finish(run, 'not-started', error);
    });
    // No process: the 'error' event tells why.
    if (child.pid === undefined) return true;
    this.running.add(run);
    run.over = new Promise((resolve) => {
      child.on('exit', (status, signal) => {
        clearTimeout(run.waiting);
        clearTimeout(run.killing);
        // The end is told once all that the helper wrote before it has been read, not when its
        // output closes, which a grandchild of its own may hold open.
        afterNextRead(() => {
          child.stdout.destroy();
          this.running.delete(run);
          this.exited(run, { status, signal });
          resolve();
        });
      });
    });
    const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    lines.on('line', (line) => this.received(run, line));
    run.waiting = setTimeout(() => {
      this.end(run);
      this.finish(run, 'timed-out');
    }, this.firstLineTimeout);
    return true;
  }

  // Ends every helper still running; settles once they have ended and their ends are reported.
  stop() {
    const runs = [...this.running];
    runs.forEach((run) => this.end(run));
    return Promise.all(runs.map((run) => run.over)).then(() => {});
  }

  // SIGTERM, and SIGKILL for a helper that is still there after the grace.
  end(run) {
    const { child } = run;
    if (run.killing || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    run.killing = setTimeout(() => child.kill('SIGKILL'), GRACE_MS);
  }

  received(run, line) {
    if (run.done) return;
    if (run.outcome === null) {
      clearTimeout(run.waiting);
      const kind = START_LINES[line];
      if (kind === undefined) {
        this.end(run);
        this.finish(run, 'unexpected-line', line);
      } else if (kind === 'started') {
        run.outcome = kind;
        this.emit('outcome', kind);
      } else {
        this.finish(run, kind);
      }
      return;
    }
    // The lines tell a level and repeat it for every other modifier change: an edge is a
    // change from the line before.
    if (line !== 'FN_KEY_DOWN' && line !== 'FN_KEY_UP') return;
    const down = line === 'FN_KEY_DOWN';
    if (down !== run.fnDown) {
      run.fnDown = down;
      this.emit(down ? 'pressed' : 'released');
    }
  }

  exited(run, exit) {
    if (run.done) return;
    if (run.outcome === null) {
      this.finish(run, 'ended-early', exit);
      return;
    }
    // A helper that ends while Fn is held must not leave the action running.
    if (run.fnDown) this.emit('released');
    run.done = true;
    this.run = null;
    this.emit('ended', exit);
  }

  // A start that came to nothing: its one outcome, and nothing more of that run.
  finish(run, kind, detail) {
    run.done = true;
    if (this.run === run) this.run = null;
    this.emit('outcome', kind, detail);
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
