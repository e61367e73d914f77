// The client against the stand-in helpers that the three clients' tests share: every way a
// helper can start, run and end, and what the client must report of it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { spawn } = require('node:child_process');

const { Exit, FnKeyMonitor } = require('./fn-key-monitor.js');
const { makeHelper, rows, standIn, stillRunning } = require('./stand-ins.js');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'stand-ins-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));

// The table's words for a detail: one longer than 40 characters as its first 40, '...' and its
// length.
function detailText(detail) {
  const characters = [...detail];
  if (characters.length <= 40) return detail;
  return `${characters.slice(0, 40).join('')}... (${characters.length})`;
}

// The C library's words for a system error, as the client's own message begins with them.
function reason(error) {
  const known = require('node:util').getSystemErrorMap().get(error.errno);
  const words = known === undefined ? error.message : known[1];
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The words of the table for an outcome; a system error's reason where the row words one.
function outcomeText(kind, detail, row) {
  if (kind === 'not-started') {
    assert.ok(detail instanceof Error, 'the system error is given');
    if (typeof detail.path === 'string') assert.match(detail.message, /: /, 'its path is said');
    const worded = row.reports.some((entry) => entry.startsWith('not-started '));
    return worded ? `${kind} ${detail.message.split(': ')[0]}` : kind;
  }
  if (kind === 'ended-early') return `${kind} ${detail}`;
  if (kind === 'no-permission') {
    assert.match(detail, /input group|Accessibility/, 'it says what to do');
    return kind;
  }
  return detail === undefined ? kind : `${kind} ${detailText(detail)}`;
}

const isCall = (entry) => ['stop', 'start', 'listen'].includes(entry) || /^wait /.test(entry);
const eventText = (event) => (event.type === 'ended' ? `ended ${event.exit}` : event.type);

// What the end that finished() gives, in the table's words.
function finishedText(end, row) {
  return end.phase === 'ended' ? `ended ${end.exit}` : outcomeText(...end.outcome, row);
}

// Parts of the app that come late, each giving all that it heard, its end included. One reads
// the state, listens, and awaits finished(); the other loops over events() and then reads the
// state.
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

async function loopLate(monitor, row) {
  const heard = [];
  for await (const event of monitor.events()) heard.push(eventText(event));
  const { state } = monitor;
  if (state.phase === 'failed') heard.push(outcomeText(...state.outcome, row));
  return heard;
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

// Runs `monitor` as the row's reports say, in the client's primary form (each start awaited,
// the run's events looped over), and gives what it reported, in the table's words: the app's
// calls ('stop', 'start', 'wait N') where it made them.
function reportsOf(row, monitor) {
  const expected = row.reports;
  const late = [];
  const reports = new Promise((resolve, reject) => {
    const reports = [];
    const timer = setTimeout(() => reject(new Error(`only ${reports.join(', ')}`)), 10000);
    let waiting = false;
    const report = (text) => {
      reports.push(text);
      if (!waiting) call();
    };
    const loop = async () => {
      for await (const event of monitor.events()) report(eventText(event));
    };
    const start = () => monitor.start().then(([kind, detail]) => {
      report(outcomeText(kind, detail, row));
      if (kind === 'started') loop();
    });
    // The app's calls that come next, each at once after the entry before it.
    function call() {
      for (let next = expected[reports.length]; isCall(next); next = expected[reports.length]) {
        reports.push(next);
        if (next === 'stop') {
          monitor.stop();
        } else if (next === 'listen') {
          late.push(listenLate(monitor, row), loopLate(monitor, row));
        } else if (next === 'start') {
          start();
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
    }
    start();
    call();
  });
  return reports.then(async (told) => ({ told, heard: late.length ? await Promise.all(late) : null }));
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

// The table's rows share nothing but this process, and run at once.
test.describe('the shared table', { concurrency: 8 }, () => {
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
        const expected = row.heard === undefined ? null : [row.heard, row.heard];
        assert.deepEqual(heard, expected, 'what the late parts heard');
        assert.deepEqual(stillRunning(helper), [], 'a helper of the row still runs');
      } finally {
        await monitor.stop();
        for (const pid of stillRunning(helper)) process.kill(pid, 'SIGKILL');
      }
    });
  }
});

test.describe('starts and stops', { concurrency: true }, () => {
  test('a start while a helper runs is refused, and one after its end is not', async () => {
    const row = { name: 'hangs', helper: 'script', says: ['MONITORING_STARTED'], then: 'hang' };
    const monitor = new FnKeyMonitor(makeHelper(folder, row));
    for (let round = 0; round < 2; round += 1) {
      assert.deepEqual(await monitor.start(), ['started', undefined]);
      assert.deepEqual(await monitor.start(), ['refused', undefined]);
      const events = monitor.events();
      monitor.stop();
      const { value } = await events.next();
      assert.ok(value.exit instanceof Exit);
      assert.deepEqual([value.type, value.exit.status, value.exit.signal], ['ended', null, 15]);
      assert.equal(String(value.exit), 'signal 15');
    }
  });

  test('no listener is needed for a failed start', async () => {
    const monitor = new FnKeyMonitor(path.join(folder, 'nothing-here'));
    monitor.start();
    await monitor.finished();
    const [kind] = await monitor.start();
    assert.equal(kind, 'not-started', 'the failed run is over');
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

  // Each says what it is, with the path.
  test('a helper that cannot be run says why, with its path', async () => {
    const directory = fs.mkdtempSync(path.join(folder, 'a-directory-'));
    for (const [helper, words] of [
      [directory, 'Is a directory'],
      [path.join(folder, 'nothing-here'), 'No such file or directory'],
      [path.join(__filename, 'fn-key-monitor'), 'Not a directory'],
    ]) {
      const [kind, error] = await new FnKeyMonitor(helper).start();
      assert.equal(kind, 'not-started');
      assert.equal(error.message, `${words}: ${helper}`);
    }
  });

  test('a helper that never speaks is timed out after a few seconds by default', {
    timeout: 15000,
  }, async () => {
    const helper = makeHelper(folder, { name: 'silent', helper: 'script', then: 'hang' });
    const monitor = new FnKeyMonitor(helper);
    const began = Date.now();
    assert.deepEqual(await monitor.start(), ['timed-out', undefined]);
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
      await monitor.start();
      await monitor.stop();
      assert.equal(reported, ended);
      assert.ok(fs.existsSync(`${helper}.pids`), 'the helper ran');
      assert.deepEqual(stillRunning(helper), []);
      monitor.start();
      assert.equal(monitor.state.phase, 'starting', 'a start from there is not refused');
      await monitor.stop();
    });
  }

  test('stop() settles when no helper ran', { timeout: 10000 }, async () => {
    const monitor = new FnKeyMonitor(path.join(folder, 'nothing-here'));
    await monitor.stop();
    const [kind] = await monitor.start();
    assert.equal(kind, 'not-started');
    await monitor.stop();
  });
});
