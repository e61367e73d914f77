// What is left of a helper when the app ends without stop(), and how unref() and ref() let
// Node end: each app is a Node process of its own, its helper a stand-in that notes its process
// ID.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { makeHelper, stillRunning } = require('./stand-ins.js');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'app-ends-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));
// A shell's startup file that would end the shell before it runs anything.
const shellStartup = path.join(folder, 'shell-startup');
fs.writeFileSync(shellStartup, 'exit 7\n');
const client = path.join(__dirname, 'fn-key-monitor.js');

const helpers = {
  hangs: { says: ['MONITORING_STARTED'], then: 'hang' },
  'ignores SIGTERM': { ignores: 'TERM', says: ['MONITORING_STARTED'], then: 'hang' },
  'is silent': { says: [], then: 'hang' },
  'says something unexpected and ignores SIGTERM': {
    ignores: 'TERM',
    says: ['Segmentation fault'],
    then: 'hang',
  },
  'presses a second on': { says: ['MONITORING_STARTED'], then: 'sleep 1; echo FN_KEY_DOWN' },
  // It ends on SIGTERM once it has noted that it was given the time to.
  'ends a moment after SIGTERM': {
    says: [],
    then: `trap 'echo graced >"$0.graced"; exit 0' TERM; echo MONITORING_STARTED; sleep 30 & wait`,
  },
  // It notes which of the app's descriptors 23 and 24 it holds.
  'notes the descriptors it holds': {
    says: [],
    then: 'for fd in 23 24; do [ -e /proc/$$/fd/$fd ] && echo $fd; done >"$0.held"; '
      + 'echo MONITORING_STARTED',
  },
  // Its next line comes 3 seconds on, long after the app has gone.
  'speaks 3 seconds on': {
    says: ['MONITORING_STARTED'],
    then: 'sleep 3; echo FN_KEY_UP; exec sleep 30',
  },
};

// What every app begins with: a monitor of the helper given as its argument, `say`, which
// prints what it is told, and `onOutcome`, which runs a function once the start's outcome is
// said. Each ends with the start.
const prelude = `const { FnKeyMonitor } = require(${JSON.stringify(client)});
const monitor = new FnKeyMonitor(process.argv[2], { firstLineTimeout: 20000 });
const say = (text) => process.stdout.write(text + '\\n');
const afterOutcome = [];
const onOutcome = (then) => afterOutcome.push(then);
monitor.on('pressed', () => say('pressed'));
monitor.on('ended', (exit) => say('ended ' + exit));
`;
const start = "monitor.start().then(([kind]) => { say(kind); afterOutcome.forEach((then) => then()); });";

// Each of these ends an app whose helper has started, for either helper.
const endingsOfAStartedRun = [
  {
    name: 'an app that ends by process.exit()',
    app: "onOutcome(() => process.exit(3));",
    ends: { status: 3 },
  },
  {
    name: 'an app that ends by an uncaught throw',
    app: "onOutcome(() => setTimeout(() => { throw new Error('the app'); }));",
    ends: { status: 1 },
  },
  {
    name: 'an app that ends by an unhandled rejection',
    app: "onOutcome(() => Promise.reject(new Error('the app')));",
    ends: { status: 1 },
  },
  {
    name: 'an app that unref()s the monitor ends with its event loop',
    app: "onOutcome(() => monitor.unref());",
    ends: { status: 0 },
  },
  {
    name: 'an app that ends by process.exit() while stop() waits',
    app: "onOutcome(() => { monitor.stop(); process.exit(0); });",
    ends: { status: 0 },
  },
  {
    name: 'an app whose own SIGTERM handler calls process.exit()',
    app: "process.once('SIGTERM', () => process.exit(0));",
    signal: { to: 'process', name: 'SIGTERM' },
    ends: { status: 0 },
  },
];

// Each app, how it ends, what it says, and whether its helper is left when it has ended. A
// helper left must end at its next line; none other may outlive its app. 'signal' is sent once
// the app has said 'started': to the app's process alone, or to its process group, as Ctrl-C in
// a terminal does.
const cases = [];
for (const helper of ['hangs', 'ignores SIGTERM']) {
  for (const ending of endingsOfAStartedRun) cases.push({ ...ending, helper, says: ['started'] });
}
cases.push(
  {
    name: 'an app that unref()s before start(): the wait for the first line does not hold Node up',
    helper: 'is silent',
    // The app's own timer lets the helper note its ID.
    app: 'monitor.unref(); setTimeout(() => {}, 300);',
    ends: { status: 0 },
    says: [],
  },
  {
    name: 'an app that ref()s after unref() is held up until the end is told',
    helper: 'presses a second on',
    app: 'monitor.unref().ref();',
    ends: { status: 0 },
    says: ['started', 'pressed', 'ended exit 0'],
  },
  {
    name: 'an app that unref()s and awaits stop() is held up until it settles',
    helper: 'ignores SIGTERM',
    app: `onOutcome(async () => {
  monitor.unref();
  await monitor.stop();
  say('stop settled');
});`,
    ends: { status: 0 },
    says: ['started', 'ended signal 9', 'stop settled'],
  },
  {
    name: 'an app that unref()s and stops a start that is failing is held up until it settles',
    helper: 'says something unexpected and ignores SIGTERM',
    // The helper has been sent SIGTERM for its first line by the time stop() is called.
    app: `monitor.unref();
setTimeout(async () => {
  await monitor.stop();
  say('stop settled');
}, 300);`,
    ends: { status: 0 },
    says: ['unexpected-line', 'stop settled'],
  },
  {
    name: 'an app that ends by process.exit() gives its helper the grace',
    helper: 'ends a moment after SIGTERM',
    app: 'onOutcome(() => process.exit(0));',
    ends: { status: 0 },
    says: ['started'],
    graced: true,
  },
  {
    name: 'an app that holds descriptors without close-on-exec does not pass them on',
    helper: 'notes the descriptors it holds',
    // The app's own check that it holds them so, as an app started by a shell may.
    app: `for (const fd of [23, 24]) {
  const flags = require('fs').readFileSync('/proc/self/fdinfo/' + fd, 'utf8').match(/flags:\\s+(\\d+)/)[1];
  if ((parseInt(flags, 8) & 0o2000000) === 0) say('holds ' + fd);
}`,
    descriptors: [23, 24],
    ends: { status: 0 },
    says: ['holds 23', 'holds 24', 'started', 'ended exit 0'],
    held: '',
  },
  {
    // The step that closes them is a shell: what the app's environment asks of a shell must
    // change nothing of what it runs (a startup file, a function in place of a builtin).
    name: 'an app whose environment speaks to shells still starts its helper alone',
    helper: 'notes the descriptors it holds',
    app: '',
    descriptors: [23, 24],
    env: {
      BASH_ENV: shellStartup,
      ENV: shellStartup,
      'BASH_FUNC_exec%%': '() { echo MONITORING_STARTED; echo FN_KEY_DOWN; }',
    },
    ends: { status: 0 },
    says: ['started', 'ended exit 0'],
    held: '',
  },
  {
    name: 'an app that has no handler, sent SIGTERM',
    helper: 'speaks 3 seconds on',
    app: '',
    signal: { to: 'process', name: 'SIGTERM' },
    ends: { signal: 'SIGTERM' },
    says: ['started'],
    left: true,
  },
  {
    name: 'an app sent SIGINT with its process group',
    helper: 'hangs',
    app: '',
    signal: { to: 'group', name: 'SIGINT' },
    ends: { signal: 'SIGINT' },
    says: ['started'],
  },
);

// Runs the app in a process group of its own (its helper too), and gives how it ended and what
// it said. `signal` is sent once it has said 'started'.
// `descriptors` are numbers at which the app holds an open file of its own.
// `env` is added to the app's environment.
function runApp(file, helper, signal, descriptors = [], env = {}) {
  const stdio = ['ignore', 'pipe', 'pipe'];
  for (const fd of descriptors) stdio[fd] = fs.openSync(file, 'r');
  return new Promise((resolve, reject) => {
    const app = spawn(process.execPath, [file, helper], {
      stdio: Array.from(stdio, (how) => how ?? 'ignore'),
      env: { ...process.env, ...env },
      detached: true,
      timeout: 10000,
      killSignal: 'SIGKILL',
    });
    let said = '';
    let errors = '';
    app.stdout.on('data', (chunk) => {
      said += chunk;
      if (signal && said.split('\n').includes('started')) {
        process.kill(signal.to === 'group' ? -app.pid : app.pid, signal.name);
        signal = null;
      }
    });
    // Not 'close': a helper left holds the app's standard error.
    app.stderr.on('data', (chunk) => { errors += chunk; });
    app.on('error', reject);
    // The exit can be learnt before the last of the app's output is read; the helper holds
    // none of its standard output.
    const output = new Promise((ended) => app.stdout.on('end', ended));
    app.on('exit', async (status, exitSignal) => {
      await output;
      const ends = exitSignal === null ? { status } : { signal: exitSignal };
      resolve({ ends, says: said.split('\n').filter(Boolean), errors });
    });
  });
}

// The helper's processes that still run `ms` milliseconds on, or sooner once none does.
async function runningAfter(helper, ms) {
  const until = Date.now() + ms;
  while (stillRunning(helper).length > 0 && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return stillRunning(helper);
}

// Each app is a process of its own, with a helper of its own: they run at once.
test.describe('apps that end', { concurrency: 8 }, () => cases.forEach((row, index) => {
  test(`${row.name}, its helper ${row.helper}`, {
    timeout: 20000,
  }, async () => {
    const name = `app-${index}`;
    const helper = makeHelper(folder, { name, helper: 'script', ...helpers[row.helper] });
    const file = path.join(folder, `${name}.js`);
    fs.writeFileSync(file, `${prelude}${row.app}\n${start}\n`);
    try {
      const { ends, says, errors } = await runApp(file, helper, row.signal, row.descriptors,
        row.env);
      assert.deepEqual(ends, row.ends, errors);
      assert.deepEqual(says, row.says, errors);
      assert.ok(fs.existsSync(`${helper}.pids`), 'the helper ran');
      if (row.graced) assert.ok(fs.existsSync(`${helper}.graced`), 'killed before its grace');
      if (row.held !== undefined) assert.equal(fs.readFileSync(`${helper}.held`, 'utf8'), row.held);
      if (row.left) {
        assert.notDeepEqual(stillRunning(helper), [], 'the helper is left');
        assert.deepEqual(await runningAfter(helper, 6000), [], 'left after its next line');
      } else {
        assert.deepEqual(await runningAfter(helper, 1000), [], 'the helper outlives its app');
      }
    } finally {
      for (const pid of stillRunning(helper)) process.kill(pid, 'SIGKILL');
    }
  });
}));
