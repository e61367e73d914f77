// The stand-in helpers of clients/stand-in-helpers.json, as the Node client's tests make them.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const table = path.join(__dirname, '..', 'stand-in-helpers.json');
const rows = JSON.parse(fs.readFileSync(table, 'utf8')).rows;
// Makes the stand-ins, for the three clients alike.
const maker = path.join(__dirname, '..', 'make-stand-in');

// The helper a row stands for, made in `folder`: `helper`, what start() is given, or `notHere`,
// why it cannot be had here. A script notes its process ID in `<path>.pids`.
function standIn(folder, row) {
  const made = spawnSync(maker, [folder, JSON.stringify(row)], { encoding: 'utf8' });
  if (made.status === 77) return { notHere: made.stderr.trim() };
  assert.equal(made.status, 0, `${maker}: ${made.stderr}`);
  const helper = made.stdout.slice(0, -1);
  return { helper: helper === '' ? null : helper };
}

// The helper of a row that can be had anywhere.
function makeHelper(folder, row) {
  const { helper, notHere } = standIn(folder, row);
  assert.equal(notHere, undefined);
  return helper;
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

module.exports = { makeHelper, rows, standIn, stillRunning };
