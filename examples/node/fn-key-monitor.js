// Runs fn-key-monitor from Node.js or Electron's main process and turns its lines into Fn
// presses and releases. Copy this file into your app. Typical use:
//
//   const monitor = new FnKeyMonitor('/path/to/fn-key-monitor');
//   monitor.on('started', () => {});
//   monitor.on('failed', (reason, error) => {});  // 'no-permission', 'tap-failed', or
//                                          // 'not-started' with the spawn error'
//   monitor.on('pressed', startRecording);
//   monitor.on('released', stopRecording);
//   monitor.on('ended', () => {});         // the helper went away while monitoring
//   monitor.start();
//   ...
//   monitor.stop();                        // when the app quits
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const readline = require('node:readline');

const START_LINES = {
  MONITORING_STARTED: 'started',
  ERROR_NO_ACCESSIBILITY_PERMISSION: 'no-permission',
  ERROR_EVENT_TAP_FAILED: 'tap-failed',
};

class FnKeyMonitor extends EventEmitter {
  constructor(path) {
    super();
    this.path = path;
    this.child = null;
    this.stopping = false;
  }

  start() {
    this.child = spawn(this.path, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    let outcome = null;
    let fnDown = false;
    this.child.on('error', (error) => {
      if (outcome !== null) {
        this.emit('error', error);
        return;
      }
      // Missing, not executable, or not a program this machine runs.
      outcome = 'not-started';
      this.emit('failed', outcome, error);
    });
    const lines = readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity });
    lines.on('line', (line) => {
      if (outcome === null) {
        outcome = START_LINES[line];
        if (outcome === undefined) {
          this.emit('error', new Error(`fn-key-monitor said ${JSON.stringify(line)}`));
          this.stop();
        } else if (outcome === 'started') {
          this.emit('started');
        } else {
          this.emit('failed', outcome);
        }
        return;
      }
      // The lines tell a level and repeat it for every other modifier change: an edge is a
      // change from the line before.
      const down = line === 'FN_KEY_DOWN';
      if (down !== fnDown) {
        fnDown = down;
        this.emit(down ? 'pressed' : 'released');
      }
    });
    this.child.on('close', () => {
      // A helper that ends while Fn is held must not leave the action running.
      if (fnDown) this.emit('released');
      fnDown = false;
      if (outcome === 'started' && !this.stopping) this.emit('ended');
      if (this.stopping) this.emit('stopped');
    });
  }

  stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.stopping = true;
      this.child.kill('SIGTERM');
    }
  }
}

module.exports = { FnKeyMonitor };

// Prints what an app would be told, one line each: started, no permission, tap failed, could
// not start, pressed, released, helper ended, stopped. Ends the helper on SIGTERM or SIGINT.
// Exits with 1 when the helper could not be started.
if (require.main === module) {
  const monitor = new FnKeyMonitor(process.argv[2] || 'fn-key-monitor');
  const say = (text) => process.stdout.write(`${text}\n`);
  monitor.on('started', () => say('started'));
  const failures = {
    'no-permission': 'no permission',
    'tap-failed': 'tap failed',
    'not-started': 'could not start',
  };
  monitor.on('failed', (reason) => {
    say(failures[reason]);
    if (reason === 'not-started') process.exit(1);
  });
  monitor.on('pressed', () => say('pressed'));
  monitor.on('released', () => say('released'));
  monitor.on('ended', () => {
    say('helper ended');
    process.exit(0);
  });
  monitor.on('stopped', () => {
    say('stopped');
    process.exit(0);
  });
  monitor.on('error', (error) => {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  });
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => monitor.stop());
  monitor.start();
}
