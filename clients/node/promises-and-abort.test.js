// The monitor as an app that awaits it uses it: the start's outcome awaited and then listened
// to, an AbortSignal that stops it, and no listener left behind on the process or the signal.
'use strict';

const assert = require('node:assert/strict');
const events = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { FnKeyMonitor } = require('./fn-key-monitor.js');
const { makeHelper, stillRunning } = require('./stand-ins.js');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'promises-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));

// A stand-in whose first line and the lines after it come in one write.
function saysInOneWrite(name, lines, then) {
  const printf = `printf '${lines.map((line) => `${line}\\n`).join('')}'`;
  return makeHelper(folder, { name, helper: 'script', then: `${printf}\n${then}` });
}

// What the monitor tells from here on, in order, until `last`.
function reportsUntil(monitor, last) {
  const reports = [];
  return new Promise((resolve) => {
    const report = (text) => {
      reports.push(text);
      if (text === last) resolve(reports);
    };
    monitor.on('pressed', () => report('pressed'));
    monitor.on('released', () => report('released'));
    monitor.on('ended', (exit) => report(`ended ${exit}`));
  });
}

// Ways of awaiting the outcome before listening, the second through an async function of the
// app's own.
const awaits = {
  'start()': async (monitor) => (await monitor.start())[0],
  'an async function that awaits start()': async (monitor) => {
    const starting = async () => {
      const [kind] = await monitor.start();
      await null;
      return kind;
    };
    return starting();
  },
};

for (const [way, outcomeOf] of Object.entries(awaits)) {
  test(`presses in the first line's write are heard by listeners added after ${way}`, {
    timeout: 10000,
  }, async () => {
    const lines = ['MONITORING_STARTED', 'FN_KEY_DOWN', 'FN_KEY_UP', 'FN_KEY_DOWN'];
    const monitor = new FnKeyMonitor(saysInOneWrite('one-write', lines, 'exec sleep 30'));
    assert.equal(await outcomeOf(monitor), 'started');
    const pressed = events.on(monitor, 'pressed');
    const reports = reportsUntil(monitor, 'ended signal 15');
    await pressed.next();
    await pressed.next();
    await monitor.stop();
    assert.deepEqual(await reports,
      ['pressed', 'released', 'pressed', 'released', 'ended signal 15']);
  });
}

// A helper that ends in the write of its first line: what comes after the outcome, its end
// included, is heard by listeners added once it is in.
for (const { name, then, grandchild, reports } of [
  { name: 'presses-and-ends', then: "printf 'MONITORING_STARTED\\nFN_KEY_DOWN\\n'; exit 4",
    reports: ['pressed', 'released', 'ended exit 4'] },
  // Its output stays open: the line is heard once its end is.
  { name: 'says-a-first-line-without-a-line-feed-and-ends', then: 'printf MONITORING_STARTED',
    grandchild: true, reports: ['ended exit 0'] },
]) {
  test(`listeners added after the awaited outcome: ${name}`, { timeout: 10000 }, async () => {
    const row = { name, helper: 'script', then, grandchild };
    const monitor = new FnKeyMonitor(makeHelper(folder, row));
    assert.equal(await awaits['start()'](monitor), 'started');
    assert.deepEqual(await reportsUntil(monitor, reports.at(-1)), reports);
  });
}

const hangs = makeHelper(folder, {
  name: 'hangs', helper: 'script', says: ['MONITORING_STARTED'], then: 'hang',
});
const silent = makeHelper(folder, { name: 'silent', helper: 'script', then: 'hang' });

test('aborting the signal stops a helper that has started, as stop() does', {
  timeout: 10000,
}, async () => {
  const controller = new AbortController();
  const monitor = new FnKeyMonitor(hangs, { signal: controller.signal });
  for (let round = 0; round < 2; round += 1) {
    assert.deepEqual(await monitor.start(), ['started', undefined]);
    assert.equal(events.getEventListeners(controller.signal, 'abort').length, 1);
    const ended = events.once(monitor, 'ended');
    if (round === 0) await monitor.stop();
    else controller.abort();
    assert.equal(String((await ended)[0]), 'signal 15');
    assert.equal(events.getEventListeners(controller.signal, 'abort').length, 0,
      'a listener is left');
  }
  assert.deepEqual(stillRunning(hangs), []);
});

test("aborting the signal before the helper's first line: 'stopped'", {
  timeout: 10000,
}, async () => {
  const controller = new AbortController();
  const monitor = new FnKeyMonitor(silent, { signal: controller.signal });
  const outcome = monitor.start();
  // Once the helper has noted its ID, it runs.
  while (!fs.existsSync(`${silent}.pids`)) await new Promise((resolve) => setTimeout(resolve, 10));
  controller.abort();
  assert.deepEqual(await outcome, ['stopped', undefined]);
  assert.deepEqual(stillRunning(silent), []);
});

test('a signal aborted already: each start starts nothing, and is told stopped after it returns', {
  timeout: 10000,
}, async () => {
  const helper = makeHelper(folder, {
    name: 'never-run', helper: 'script', says: ['MONITORING_STARTED'], then: 'hang',
  });
  const monitor = new FnKeyMonitor(helper, { signal: AbortSignal.abort() });
  for (let round = 0; round < 2; round += 1) {
    const outcome = monitor.start();
    assert.deepEqual(await monitor.start(), ['refused', undefined], 'a start before the last is told');
    assert.deepEqual(await outcome, ['stopped', undefined]);
  }
  assert.equal(fs.existsSync(`${helper}.pids`), false, 'a helper was started');
});

test("the monitor's listener of the process's exit is there only while a helper runs", {
  timeout: 10000,
}, async () => {
  const before = process.listenerCount('exit');
  const first = new FnKeyMonitor(hangs);
  const second = new FnKeyMonitor(hangs);
  for (const monitor of [first, second]) await monitor.start();
  assert.equal(process.listenerCount('exit'), before + 1);
  await first.stop();
  assert.equal(process.listenerCount('exit'), before + 1, 'a helper still runs');
  await second.stop();
  assert.equal(process.listenerCount('exit'), before);
});
