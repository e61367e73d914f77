// The Node side of the clients' benchmark: `client` runs the helper with the client and notes
// the clock in its loop over events(); `bare` runs it with child_process.spawn and readline over its
// output, and notes the clock at each 'line'. Each writes the readings to HEARD, one a line,
// and acknowledges each on the FIFO ACK. `start-client` and `start-bare` time a start to its
// first line instead, ROUNDS times, and print the readings in ns.
//   node-app.js MODE HELPER [ACK HEARD]
'use strict';

const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const { FnKeyMonitor } = require(path.join(__dirname, '..', '..', 'clients', 'node',
  'fn-key-monitor.js'));

const ROUNDS = 50;
const now = () => process.hrtime.bigint();

async function client(helper, ack) {
  const times = [];
  const monitor = new FnKeyMonitor(helper);
  const [kind] = await monitor.start();
  if (kind !== 'started') throw new Error(kind);
  const acks = fs.openSync(ack, 'w');
  for await (const event of monitor.events()) {
    if (event.type === 'ended') break;
    times.push(now());
    fs.writeSync(acks, '.');
  }
  fs.closeSync(acks);
  return times;
}

async function bare(helper, ack) {
  const times = [];
  const child = spawn(helper, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  let acks = null;
  lines.on('line', () => {
    if (acks === null) {
      acks = fs.openSync(ack, 'w');
      return;
    }
    times.push(now());
    fs.writeSync(acks, '.');
  });
  await once(lines, 'close');
  fs.closeSync(acks);
  return times;
}

async function startClient(helper) {
  const readings = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const monitor = new FnKeyMonitor(helper);
    const began = now();
    const [kind] = await monitor.start();
    readings.push(now() - began);
    if (kind !== 'started') throw new Error(kind);
    await monitor.stop();
  }
  return readings;
}

async function startBare(helper) {
  const readings = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const began = now();
    const child = spawn(helper, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout });
    await once(lines, 'line');
    readings.push(now() - began);
    child.kill();
    await once(child, 'exit');
  }
  return readings;
}

async function main() {
  const [mode, helper, ack, heard] = process.argv.slice(2);
  if (mode.startsWith('start-')) {
    const readings = await (mode === 'start-client' ? startClient : startBare)(helper);
    process.stdout.write(readings.map((ns) => `${ns}\n`).join(''));
    return;
  }
  const times = await (mode === 'client' ? client : bare)(helper, ack);
  fs.writeFileSync(heard, times.map((ns) => `${ns}\n`).join(''));
}

main();
