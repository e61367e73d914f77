// The stand-in helpers of clients/stand-in-helpers.json, as the Node client's tests make them.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const table = path.join(__dirname, '..', 'stand-in-helpers.json');
const rows = JSON.parse(fs.readFileSync(table, 'utf8')).rows;
// Set by the build's test; without it the row of the real helper is left out.
const realHelper = process.env.FN_KEY_MONITOR_HELPER;

// Stops itself, and is killed 30 seconds on if nothing has ended it, so that a test that fails
// leaves nothing for ever; the watch holds none of the helper's output.
const STOPS_ITSELF = '(sleep 30; kill -KILL $$) >/dev/null 2>&1 &\nkill -STOP $$\n';

// Why a row's helper cannot be had here, or false.
function notHere(row) {
  if (row.helper !== 'real') return false;
  if (!realHelper) return 'no built helper';
  if (fs.existsSync('/dev/input') && process.getuid() !== 0) return 'keyboards here, and not root';
  return false;
}

// The helper a row stands for, made in `folder`, as what start() is given. A script notes its
// process ID in `<path>.pids`.
function makeHelper(folder, row) {
  const file = path.join(folder, row.name);
  let body = '';
  if (row.helper === 'missing') return file;
  if (row.helper === 'path-with-nul') return `${file}\0`;
  if (row.helper === 'no-path') return null;
  if (row.helper === 'not-a-program') {
    fs.writeFileSync(file, 'echo MONITORING_STARTED; exec sleep 30\n');
    fs.chmodSync(file, 0o755);
    return file;
  }
  if (row.helper === 'real') {
    body = 'echo $$ >>"$0.pids"\n';
    // Hides this machine's keyboards in a mount namespace of the helper's own.
    body += fs.existsSync('/dev/input')
      ? `exec unshare -m sh -c 'mount -t tmpfs none /dev && exec "$0"' ${realHelper}\n`
      : `exec ${realHelper}\n`;
  } else {
    if (row.ignores) body += `trap '' ${row.ignores}\n`;
    body += 'echo $$ >>"$0.pids"\n';
    // Its error output goes nowhere: it holds the helper's output, not the test's.
    if (row.grandchild) body += 'sleep 30 2>/dev/null &\n';
    body += (row.says || []).map((line) => `printf '%s\\n' '${line}'\n`).join('');
    const then = row.then || 'exit 0';
    if (then === 'hang') body += 'exec sleep 30\n';
    else if (then === 'stop-self') body += STOPS_ITSELF;
    else if (then === 'flood') body += "exec tr '\\0' x </dev/zero\n";
    else if (then.startsWith('kill ')) body += `kill -${then.split(' ')[1]} $$\n`;
    else body += `${then}\n`;
  }
  fs.writeFileSync(file, `#!/bin/sh\n${body}`);
  fs.chmodSync(file, row.helper === 'not-executable' ? 0o644 : 0o755);
  return file;
}

// Whether a process runs. One that has ended but waits to be reaped does not: an orphan's new
// parent may be slow to reap it, or never do so.
function isRunning(pid) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    return error.code !== 'ESRCH';
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    // No /proc here: the orphan is counted until reaped.
    return true;
  }
}

// The processes of a script helper that still run.
function stillRunning(helper) {
  const file = `${helper}.pids`;
  if (typeof helper !== 'string' || !fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(Number).filter(isRunning);
}

module.exports = { makeHelper, notHere, rows, stillRunning, STOPS_ITSELF };
