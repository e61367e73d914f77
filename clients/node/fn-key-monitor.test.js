// The client against the stand-in helpers that the three clients' tests share: every way a
// helper can start, run and end, and what the client must report of it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { spawn } = require('node:child_process');

const { FnKeyMonitor } = require('./fn-key-monitor.js');
const { makeHelper, rows, standIn, stillRunning } = require('./stand-ins.js');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'stand-ins-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));

const exitText = ({ status, signal }) =>
  signal !== null ? `signal ${os.constants.signals[signal]}` : `exit ${status}`;

// The table's words for a detail: one longer than 40 characters as its first 40, '...' and its
// length.
function detailText(detail) {
  const characters = [...detail];
  if (characters.length <= 40) return detail;
  return `${characters.slice(0, 40).join('')}... (${characters.length})`;
}

// The C library's words for a system error, as the client's command line prints them.
function reason(error) {
  const known = require('node:util').getSystemErrorMap().get(error.errno);
  const words = known === undefined ? error.message : known[1];
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The words of the table for an outcome; a system error's reason where the row words one.
function outcomeText(kind, detail, row) {
  if (kind === 'not-started') {
    assert.ok(detail instanceof Error, 'the system error is given');
    const worded = row.reports.some((entry) => entry.startsWith('not-started '));
    return worded ? `${kind} ${reason(detail)}` : kind;
  }
  if (kind === 'ended-early') return `${kind} ${exitText(detail)}`;
  return detail === undefined ? kind : `${kind} ${detailText(detail)}`;
}

const isCall = (entry) => ['stop', 'start', 'listen'].includes(entry) || /^wait /.test(entry);

// What the end that finished() gives, in the table's words.
function finishedText(end, row) {
  return end.phase === 'ended' ? `ended ${exitText(end.exit)}` : outcomeText(...end.outcome, row);
}

// A part of the app that comes late: it reads the state, listens, and awaits finished(); gives
// all that it heard, its end included.
function listenLate(monitor, row) {
  const heard = [];
  const { state } = monitor;
  if (state.phase === 'running' && state.fnDown) heard.push('pressed');
  if (state.phase === 'running' || state.phase === 'starting') {
    monitor.on('pressed', () => heard.push('pressed'));
    monitor.on('released', () => heard.push('released'));
  }
  return monitor.finished().then((end) => [...heard, finishedText(end, row)]);
}

// Runs the row with the app's signals as it says: Node resets what it is handed at its own
// start and blocks nothing, so an app can only handle a signal, as this one does meanwhile.
async function withTheAppsSignals(row, body) {
  const signals = [row.appIgnores, row.appBlocks].filter(Boolean).map((name) => `SIG${name}`);
  const handle = () => {};
  for (const signal of signals) process.on(signal, handle);
  try {
    return await body();
  } finally {
    for (const signal of signals) process.off(signal, handle);
  }
}

// Runs `monitor` as the row's reports say, and gives what it reported, in the table's words:
// the app's calls ('stop', 'start', 'wait N' and, when start() gives false, 'refused') where it
// made them.
function reportsOf(row, monitor) {
  const expected = row.reports;
  let late = Promise.resolve(null);
  const reports = new Promise((resolve, reject) => {
    const reports = [];
    const timer = setTimeout(() => reject(new Error(`only ${reports.join(', ')}`)), 10000);
    let waiting = false;
    // The app's calls that come next, each at once after the entry before it.
    const call = () => {
      for (let next = expected[reports.length]; isCall(next); next = expected[reports.length]) {
        reports.push(next);
        if (next === 'stop') {
          monitor.stop();
        } else if (next === 'listen') {
          late = listenLate(monitor, row);
        } else if (next === 'start') {
          if (!monitor.start()) reports.push('refused');
        } else {
          waiting = true;
          setTimeout(() => { waiting = false; call(); }, Number(next.split(' ')[1]) * 1000);
          return;
        }
      }
      if (reports.length === expected.length) {
        clearTimeout(timer);
        // Late news of a run that has ended would show here.
        setTimeout(() => resolve(reports), 50);
      }
    };
    const report = (text) => {
      reports.push(text);
      if (!waiting) call();
    };
    monitor.on('outcome', (kind, detail) => report(outcomeText(kind, detail, row)));
    monitor.on('pressed', () => report('pressed'));
    monitor.on('released', () => report('released'));
    monitor.on('ended', (exit) => report(`ended ${exitText(exit)}`));
    assert.equal(monitor.start(), true);
    call();
  });
  return reports.then(async (told) => ({ told, heard: await late }));
}

// The row run by the client's command line, as an app of its own whose standard input is a
// pipe that holds the row's line and stays open: what it prints, one report a line.
function reportsOfAnApp(row, helper) {
  const app = spawn(process.execPath, [path.join(__dirname, 'fn-key-monitor.js'), helper],
    { stdio: ['pipe', 'pipe', 'inherit'], timeout: 10000 });
  app.stdin.write(`${row.appStdin}\n`);
  let printed = '';
  app.stdout.setEncoding('utf8').on('data', (text) => { printed += text; });
  return new Promise((resolve) => app.on('close', () => {
    app.stdin.destroy();
    resolve(printed.split('\n').filter(Boolean));
  }));
}

// The row's monitor, with its wait for the first line when it sets one.
function monitorFor(row, helper) {
  if (row.firstLineTimeout === undefined) return new FnKeyMonitor(helper);
  return new FnKeyMonitor(helper, { firstLineTimeout: row.firstLineTimeout * 1000 });
}

for (const row of rows) {
  const { helper, notHere } = standIn(folder, row);
  test(row.name, { skip: notHere ?? false, timeout: 15000 }, async () => {
    const monitor = monitorFor(row, helper);
    try {
      if (row.appStdin !== undefined) {
        assert.deepEqual(await reportsOfAnApp(row, helper), row.reports);
        return;
      }
      const { told, heard } = await withTheAppsSignals(row, () => reportsOf(row, monitor));
      assert.deepEqual(told, row.reports);
      assert.deepEqual(heard, row.heard ?? null, 'what the late listener heard');
      assert.deepEqual(stillRunning(helper), [], 'a helper of the row still runs');
    } finally {
      await monitor.stop();
      for (const pid of stillRunning(helper)) process.kill(pid, 'SIGKILL');
    }
  });
}

test('a start while a helper runs is refused, and one after its end is not', async () => {
  const row = { name: 'hangs', helper: 'script', says: ['MONITORING_STARTED'], then: 'hang' };
  const helper = makeHelper(folder, row);
  const monitor = new FnKeyMonitor(helper);
  const next = (event) => new Promise((resolve) => monitor.once(event, resolve));
  for (let round = 0; round < 2; round += 1) {
    assert.equal(monitor.start(), true);
    assert.equal(await next('outcome'), 'started');
    assert.equal(monitor.start(), false);
    monitor.stop();
    assert.deepEqual(await next('ended'), { status: null, signal: 'SIGTERM' });
  }
});

test('no listener is needed for a failed start', async () => {
  const monitor = new FnKeyMonitor(path.join(folder, 'nothing-here'));
  assert.equal(monitor.start(), true);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(monitor.start(), true, 'the failed run is over');
  await new Promise((resolve) => setTimeout(resolve, 200));
});

// Paths that some Node versions reject by throwing from spawn(), not with an 'error' event: a
// path through a file (an Electron app's helper left inside its asar archive) and a path that
// no system call can take.
for (const [name, helper] of [
  ['a-path-through-a-file', path.join(__filename, 'fn-key-monitor')],
  ['a-path-with-a-nul', 'fn-key-monitor\0'],
]) {
  test(name, async () => {
    const row = { reports: ['not-started'] };
    assert.deepEqual((await reportsOf(row, new FnKeyMonitor(helper))).told, row.reports);
  });
}

// A shell script in the test's folder.
function script(name, body) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}`);
  fs.chmodSync(file, 0o755);
  return file;
}

// Holds the event loop up, as a listener that takes its time does.
function busy(ms) {
  for (const until = Date.now() + ms; Date.now() < until;);
}

// The loop learns of the first helper's start and end together, and its listener takes a
// second; meanwhile the second helper speaks and ends, and is reaped with the first, before
// its lines have been read.
test('lines just before an end are reported when another end is learnt first', async () => {
  const first = { reports: ['started', 'ended exit 0'] };
  const second = { reports: ['started', 'pressed', 'released', 'ended exit 2'] };
  const quick = new FnKeyMonitor(script('quick', 'echo MONITORING_STARTED\n'));
  const late = new FnKeyMonitor(script('late', `sleep 1
printf 'MONITORING_STARTED\\nFN_KEY_DOWN\\n'
exit 2
`));
  quick.once('outcome', () => busy(1000));
  const reports = Promise.all([reportsOf(first, quick), reportsOf(second, late)]
    .map(async (reported) => (await reported).told));
  busy(500);
  assert.deepEqual(await reports, [first.reports, second.reports]);
});

test('a helper that never speaks is timed out after a few seconds by default', {
  timeout: 15000,
}, async () => {
  const helper = makeHelper(folder, { name: 'silent', helper: 'script', then: 'hang' });
  const monitor = new FnKeyMonitor(helper);
  const began = Date.now();
  const outcome = new Promise((resolve) => monitor.once('outcome', resolve));
  assert.equal(monitor.start(), true);
  assert.equal(await outcome, 'timed-out');
  assert.ok(Date.now() - began >= 2000, `timed out after ${Date.now() - began} ms`);
  await monitor.stop();
});

// stop() settles once no helper of the monitor is left, whatever it does with SIGTERM and
// whatever the app was told of it; where its end is reported, that comes first.
for (const { name, helper: stands, options, ended } of [
  { name: 'started', helper: { says: ['MONITORING_STARTED'], then: 'hang' }, ended: true },
  {
    name: 'started-and-ignores-sigterm',
    helper: { ignores: 'TERM', says: ['MONITORING_STARTED'], then: 'hang' },
    ended: true,
  },
  {
    name: 'said-something-unexpected-and-ignores-sigterm',
    helper: { ignores: 'TERM', says: ['Segmentation fault'], then: 'hang' },
    ended: false,
  },
  {
    name: 'timed-out-while-stopped',
    helper: { then: 'stop-self' },
    options: { firstLineTimeout: 100 },
    ended: false,
  },
]) {
  test(`stop() settles once the helper is gone: ${name}`, { timeout: 10000 }, async () => {
    const helper = makeHelper(folder, { name, helper: 'script', ...stands });
    const monitor = new FnKeyMonitor(helper, options);
    let reported = false;
    monitor.on('ended', () => { reported = true; });
    const outcome = new Promise((resolve) => monitor.once('outcome', resolve));
    assert.equal(monitor.start(), true);
    await outcome;
    await monitor.stop();
    assert.equal(reported, ended);
    assert.ok(fs.existsSync(`${helper}.pids`), 'the helper ran');
    assert.deepEqual(stillRunning(helper), []);
    assert.equal(monitor.start(), true, 'a start from there is not refused');
    await monitor.stop();
  });
}

test('stop() settles when no helper ran', { timeout: 10000 }, async () => {
  const monitor = new FnKeyMonitor(path.join(folder, 'nothing-here'));
  const outcome = new Promise((resolve) => monitor.once('outcome', resolve));
  await monitor.stop();
  assert.equal(monitor.start(), true);
  assert.equal(await outcome, 'not-started');
  await monitor.stop();
});

const PRESSED_THEN_HANGS = 'echo MONITORING_STARTED\necho FN_KEY_DOWN\nexec sleep 30\n';

// Collects what reaches the process as uncaught while `body` runs, in place of the test
// runner's own handler.
async function uncaughtDuring(body) {
  const runners = process.listeners('uncaughtException');
  const caught = [];
  const collect = (error) => caught.push(error);
  process.removeAllListeners('uncaughtException');
  process.on('uncaughtException', collect);
  try {
    await body();
    // A throw passed on to the app comes on a later tick.
    await new Promise((resolve) => setImmediate(resolve));
  } finally {
    process.off('uncaughtException', collect);
    runners.forEach((runner) => process.on('uncaughtException', runner));
  }
  return caught;
}

// A listener that throws, on each event: the monitor tells the rest of the run, stop() settles,
// the next start is accepted, and the throw still reaches the app, once.
for (const event of ['outcome', 'pressed', 'released', 'ended']) {
  test(`a listener of '${event}' that throws does not wedge the monitor`, {
    timeout: 10000,
  }, async () => {
    const monitor = new FnKeyMonitor(script(`throws-in-${event}`, PRESSED_THEN_HANGS));
    const fault = new Error(`the app's ${event} listener`);
    const reports = [];
    for (const name of ['outcome', 'pressed', 'released', 'ended']) {
      monitor.on(name, () => reports.push(name));
    }
    const pressed = new Promise((resolve) => monitor.once('pressed', resolve));
    // After the others: a listener that throws keeps the ones after it from hearing the event.
    monitor.once(event, () => { throw fault; });
    const caught = await uncaughtDuring(async () => {
      assert.equal(monitor.start(), true);
      await pressed;
      await monitor.stop();
      assert.deepEqual(reports, ['outcome', 'pressed', 'released', 'ended']);
      assert.equal(monitor.start(), true, 'the next start is refused');
      await monitor.stop();
    });
    assert.deepEqual(caught, [fault]);
  });
}

// An app that stops the monitor from one of its listeners: stop() settles, the end is told,
// and the next start starts.
test('stop() from a listener of the monitor', { timeout: 10000 }, async () => {
  const monitor = new FnKeyMonitor(script('stopped-from-pressed', PRESSED_THEN_HANGS));
  const reports = [];
  let stopping = null;
  monitor.on('outcome', (kind) => reports.push(kind));
  monitor.on('pressed', () => {
    reports.push('pressed');
    if (stopping === null) stopping = monitor.stop();
  });
  monitor.on('released', () => reports.push('released'));
  const ended = new Promise((resolve) => monitor.once('ended', resolve));
  assert.equal(monitor.start(), true);
  assert.deepEqual(await ended, { status: null, signal: 'SIGTERM' });
  await stopping;
  assert.deepEqual(reports, ['started', 'pressed', 'released']);
  const next = new Promise((resolve) => monitor.once('pressed', resolve));
  assert.equal(monitor.start(), true);
  await next;
  await monitor.stop();
  assert.deepEqual(reports, ['started', 'pressed', 'released', 'started', 'pressed', 'released']);
});
