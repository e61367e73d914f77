// The stand-in helpers of clients/stand-in-helpers.json, as the Node client's tests make them.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const table = path.join(__dirname, '..', 'stand-in-helpers.json');
const rows = JSON.parse(fs.readFileSync(table, 'utf8')).rows;
// Make the stand-ins and judge what is left of them, for the three clients alike.
const maker = path.join(__dirname, '..', 'make-stand-in');
const judge = path.join(__dirname, '..', 'still-running');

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

// The processes of a script helper that still run, as still-running judges them for every
// client. A path with a NUL in it notes them where the part before the NUL would.
function stillRunning(helper) {
  if (typeof helper !== 'string') return [];
  const judged = spawnSync(judge, [`${helper.split('\0')[0]}.pids`], { encoding: 'utf8' });
  assert.equal(judged.status, 0, `${judge}: ${judged.stderr}`);
  return judged.stdout.split('\n').filter(Boolean).map(Number);
}

module.exports = { makeHelper, rows, standIn, stillRunning };
