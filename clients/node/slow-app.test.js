// An app that is slow, busy or throws, with the listeners and with events(): it hears the
// newest level, not a replay; one that keeps up hears every edge; a throw does not wedge the
// monitor. These hold the event loop up, so they run one at a time.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { FnKeyMonitor } = require('./fn-key-monitor.js');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'slow-app-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));

// A shell script in the test's folder.
function script(name, body) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}`);
  fs.chmodSync(file, 0o755);
  return file;
}

// A FIFO in the test's folder, by which a stand-in and the test say when each is ready.
function fifo(name) {
  const file = path.join(folder, name);
  execFileSync('mkfifo', [file]);
  return file;
}

// Sleeps on this thread, the event loop held up.
function pause(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Gives `word` to the stand-in that reads the FIFO at `file`, once it is there to read it; no
// reader within 10 seconds (a stand-in that has died) fails the test instead of hanging it.
function sayThrough(file, word) {
  for (const until = Date.now() + 10000; ;) {
    let fd;
    try {
      fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    } catch (error) {
      if (error.code !== 'ENXIO' || Date.now() > until) throw error;
      pause(1);
      continue;
    }
    try {
      fs.writeSync(fd, `${word}\n`);
    } finally {
      fs.closeSync(fd);
    }
    return;
  }
}

// Waits for the stand-in to make the file at `file`, for 10 seconds at most.
function awaitFile(file) {
  for (const until = Date.now() + 10000; !fs.existsSync(file); pause(1)) {
    if (Date.now() > until) throw new Error(`no ${file} within 10 seconds`);
  }
}

// Holds the event loop up, as a listener that takes its time does.
function busy(ms) {
  for (const until = Date.now() + ms; Date.now() < until;);
}

// A helper that presses, waits for the app's word on `go`, then changes the level 2 x COUNT
// times, ending up, and makes the file `done` once all of it is written; then it hangs.
function burster(name, count) {
  const go = fifo(`${name}.go`);
  const done = path.join(folder, `${name}.done`);
  const helper = script(name, `echo MONITORING_STARTED
echo FN_KEY_DOWN
timeout 10 head -n 1 "${go}" >/dev/null || exit 3
i=0
while [ $i -lt ${count} ]; do echo FN_KEY_UP; echo FN_KEY_DOWN; i=$((i + 1)); done
echo FN_KEY_UP
: >"${done}"
exec sleep 30
`);
  // Tells the helper to burst, and returns once all of the burst is in the pipe.
  const burst = () => {
    sayThrough(go, 'go');
    awaitFile(done);
  };
  return { helper, burst };
}

// The app is busy in its 'pressed' listener while the helper changes the level 201 times: back,
// it hears one release, not 200 edges first.
test('a listener that is behind hears the newest level, then the end', { timeout: 10000 }, async () => {
  const { helper, burst } = burster('burst-to-listeners', 100);
  const monitor = new FnKeyMonitor(helper);
  const heard = [];
  monitor.on('pressed', () => {
    heard.push('pressed');
    if (heard.length === 1) {
      burst();
      busy(100);
    }
  });
  monitor.on('released', () => {
    heard.push('released');
    monitor.stop();
  });
  monitor.on('ended', (exit) => heard.push(`ended ${exit}`));
  assert.equal((await monitor.start())[0], 'started');
  await monitor.finished();
  assert.deepEqual(heard, ['pressed', 'released', 'ended signal 15']);
});

// The same with a loop over events() whose body awaits: the loop goes on reading meanwhile,
// and the iterator keeps only what it owes.
test('a loop over events() that is behind hears the newest level, then the end', {
  timeout: 10000,
}, async () => {
  const { helper, burst } = burster('burst-to-a-loop', 100);
  const monitor = new FnKeyMonitor(helper);
  assert.equal((await monitor.start())[0], 'started');
  const heard = [];
  for await (const event of monitor.events()) {
    heard.push(event.type === 'ended' ? `ended ${event.exit}` : event.type);
    if (heard.length === 1) {
      burst();
      // The app's own timer runs while it is behind.
      await new Promise((resolve) => setTimeout(resolve, 100));
    } else if (event.type === 'released') {
      monitor.stop();
    }
  }
  assert.deepEqual(heard, ['pressed', 'released', 'ended signal 15']);
});

// An app that keeps up: the helper writes each level once the app has heard the last.
test('an app that keeps up hears every edge', { timeout: 10000 }, async () => {
  const heard = fifo('keeps-up.heard');
  const levels = ['FN_KEY_DOWN', 'FN_KEY_UP', 'FN_KEY_DOWN', 'FN_KEY_UP'];
  const helper = script('keeps-up', `echo MONITORING_STARTED
for level in ${levels.join(' ')}; do
  echo $level
  timeout 10 head -n 1 "${heard}" >/dev/null || exit 3
done
exit 0
`);
  for (const form of ['listeners', 'events()']) {
    const monitor = new FnKeyMonitor(helper);
    const told = [];
    const hear = (type) => {
      told.push(type);
      if (type !== 'ended') sayThrough(heard, 'heard');
    };
    if (form === 'listeners') {
      monitor.on('pressed', () => hear('pressed'));
      monitor.on('released', () => hear('released'));
      monitor.on('ended', () => hear('ended'));
      await monitor.start();
      await monitor.finished();
    } else {
      await monitor.start();
      for await (const event of monitor.events()) hear(event.type);
    }
    assert.deepEqual(told, ['pressed', 'released', 'pressed', 'released', 'ended'], form);
  }
});

// The loop learns of the first helper's start and end together, and the app takes a second
// over the first outcome; meanwhile the second helper speaks and ends, and is reaped with the
// first, before its lines have been read.
test('lines just before an end are reported when another end is learnt first', async () => {
  const quick = new FnKeyMonitor(script('quick', 'echo MONITORING_STARTED\n'));
  const late = new FnKeyMonitor(script('late', `sleep 1
printf 'MONITORING_STARTED\\nFN_KEY_DOWN\\n'
exit 2
`));
  const run = async (monitor, slow) => {
    const [kind] = await monitor.start();
    if (slow) busy(1000);
    const told = [kind];
    for await (const event of monitor.events()) {
      told.push(event.type === 'ended' ? `ended ${event.exit}` : event.type);
    }
    return told;
  };
  const reports = Promise.all([run(quick, true), run(late, false)]);
  busy(500);
  assert.deepEqual(await reports,
    [['started', 'ended exit 0'], ['started', 'pressed', 'released', 'ended exit 2']]);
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
for (const event of ['pressed', 'released', 'ended']) {
  test(`a listener of '${event}' that throws does not wedge the monitor`, {
    timeout: 10000,
  }, async () => {
    const monitor = new FnKeyMonitor(script(`throws-in-${event}`, PRESSED_THEN_HANGS));
    const fault = new Error(`the app's ${event} listener`);
    const reports = [];
    for (const name of ['pressed', 'released', 'ended']) {
      monitor.on(name, () => reports.push(name));
    }
    const pressed = new Promise((resolve) => monitor.once('pressed', resolve));
    // After the others: a listener that throws keeps the ones after it from hearing the event.
    monitor.once(event, () => { throw fault; });
    const caught = await uncaughtDuring(async () => {
      assert.equal((await monitor.start())[0], 'started');
      await pressed;
      await monitor.stop();
      assert.deepEqual(reports, ['pressed', 'released', 'ended']);
      assert.equal((await monitor.start())[0], 'started', 'the next start is refused');
      await monitor.stop();
    });
    assert.deepEqual(caught, [fault]);
  });
}

// A loop over events() whose body throws leaves it; the monitor runs on, and stops.
test('a loop over events() that throws does not wedge the monitor', { timeout: 10000 }, async () => {
  const monitor = new FnKeyMonitor(script('loop-throws', PRESSED_THEN_HANGS));
  const fault = new Error("the app's loop");
  assert.equal((await monitor.start())[0], 'started');
  await assert.rejects((async () => {
    for await (const event of monitor.events()) if (event.type === 'pressed') throw fault;
  })(), fault);
  assert.equal(monitor.state.phase, 'running');
  await monitor.stop();
  assert.equal((await monitor.start())[0], 'started', 'the next start is refused');
  await monitor.stop();
});

// An app that stops the monitor from one of its listeners: stop() settles, the end is told,
// and the next start starts.
test('stop() from a listener of the monitor', { timeout: 10000 }, async () => {
  const monitor = new FnKeyMonitor(script('stopped-from-pressed', PRESSED_THEN_HANGS));
  const reports = [];
  let stopping = null;
  monitor.on('pressed', () => {
    reports.push('pressed');
    if (stopping === null) stopping = monitor.stop();
  });
  monitor.on('released', () => reports.push('released'));
  const ended = new Promise((resolve) => monitor.once('ended', resolve));
  assert.equal((await monitor.start())[0], 'started');
  assert.equal(String(await ended), 'signal 15');
  await stopping;
  assert.deepEqual(reports, ['pressed', 'released']);
  const next = new Promise((resolve) => monitor.once('pressed', resolve));
  assert.equal((await monitor.start())[0], 'started');
  await next;
  await monitor.stop();
  assert.deepEqual(reports, ['pressed', 'released', 'pressed', 'released']);
});
