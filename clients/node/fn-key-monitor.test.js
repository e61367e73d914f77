// The client against the stand-in helpers that the three clients' tests share: every way a
// helper can start, run and end, and what the client must report of it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { FnKeyMonitor } = require('./fn-key-monitor.js');

const table = path.join(__dirname, '..', 'stand-in-helpers.json');
const rows = JSON.parse(fs.readFileSync(table, 'utf8')).rows;
// Set by the build's test; without it the row of the real helper is left out.
const realHelper = process.env.FN_KEY_MONITOR_HELPER;
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'stand-ins-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));

// The helper a row stands for, as a path; null when it cannot be had here.
function makeHelper(row) {
  const file = path.join(folder, row.name);
  let body;
  if (row.helper === 'missing') return file;
  if (row.helper === 'real') {
    if (!realHelper) return null;
    if (fs.existsSync('/dev/input')) {
      if (process.getuid() !== 0) return null;
      // Hides this machine's keyboards in a mount namespace of the helper's own.
      body = `exec unshare -m sh -c 'mount -t tmpfs none /dev && exec "$0"' ${realHelper}\n`;
    } else {
      body = `exec ${realHelper}\n`;
    }
  } else {
    body = (row.says || []).map((line) => `printf '%s\\n' '${line}'\n`).join('');
    const then = row.then || 'exit 0';
    if (then === 'hang') body += 'exec sleep 600\n';
    else if (then.startsWith('kill ')) body += `kill -${then.split(' ')[1]} $$\n`;
    else body += `${then}\n`;
  }
  fs.writeFileSync(file, `#!/bin/sh\n${body}`);
  fs.chmodSync(file, row.helper === 'not-executable' ? 0o644 : 0o755);
  return file;
}

const exitText = ({ status, signal }) =>
  signal !== null ? `signal ${os.constants.signals[signal]}` : `exit ${status}`;

// Runs the client on `helper` and gives what it reported, as the table words it.
function reportsOf(row, helper) {
  return new Promise((resolve, reject) => {
    const reports = [];
    const monitor = new FnKeyMonitor(helper);
    const before = row.reports.indexOf('stop');
    const report = (text) => {
      reports.push(text);
      if (reports.length === before) monitor.stop();
    };
    const timer = setTimeout(() => reject(new Error(`only ${reports.join(', ')}`)), 10000);
    const end = () => {
      clearTimeout(timer);
      // Late news of a run that has ended would show here.
      setTimeout(() => resolve(reports), 50);
    };
    monitor.on('outcome', (kind, detail) => {
      if (kind === 'not-started') {
        assert.ok(detail instanceof Error, 'the system error is given');
        report(kind);
      } else if (kind === 'ended-early') {
        report(`${kind} ${exitText(detail)}`);
      } else {
        report(detail === undefined ? kind : `${kind} ${detail}`);
      }
      if (kind !== 'started') end();
    });
    monitor.on('pressed', () => report('pressed'));
    monitor.on('released', () => report('released'));
    monitor.on('ended', (exit) => {
      report(`ended ${exitText(exit)}`);
      end();
    });
    assert.equal(monitor.start(), true);
  });
}

for (const row of rows) {
  const helper = makeHelper(row);
  test(row.name, { skip: helper === null && 'not here' }, async () => {
    assert.deepEqual(
      await reportsOf(row, helper),
      row.reports.filter((report) => report !== 'stop'),
    );
  });
}

test('a start while a helper runs is refused, and one after its end is not', async () => {
  const helper = makeHelper({ name: 'hangs', helper: 'script', says: ['MONITORING_STARTED'], then: 'hang' });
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
    assert.deepEqual(await reportsOf({ reports: ['not-started'] }, helper), ['not-started']);
  });
}
