// The client as an app gets it: installed with npm, offline, into a project of its own, then
// required (and imported) there by the package's name, in the README's examples as they stand,
// run on a row of the shared table.
// Run as `node install.test.js`; exits with 77 when npm is not installed.
'use strict';

const { spawnSync } = require('node:child_process');

if (spawnSync('npm', ['--version']).error) {
  console.log('SKIPPED: npm is not installed');
  process.exit(77);
}

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { makeHelper, rows } = require('./stand-ins.js');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'installs-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));
const row = rows.find(({ name }) => name === 'levels-then-exit');
const helper = makeHelper(folder, row);
const shipped = JSON.parse(fs.readFileSync(path.join(__dirname, 'package.json'), 'utf8'));

// The README's two examples, as they stand: the first block after each file's name.
const readme = fs.readFileSync(path.join(__dirname, 'README.md'), 'utf8');
function example(file) {
  const after = readme.slice(readme.indexOf(`\`${file}\``));
  const block = after.match(/\n\n((?: {4}.*\n|\n)+)/)[1];
  return block.replace(/^ {4}/gm, '');
}
const apps = { 'app.js': example('app.js'), 'app.mjs': example('app.mjs') };
// What each prints of this row.
const printed = {
  'app.js': ['pressed: start recording', 'released: stop recording', 'helper ended: exit 0'],
  'app.mjs': ['pressed', 'released', 'ended'],
};

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8' });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

// A path is linked or copied, as asked; a file: dependency as this npm does by default.
for (const { name, dependencies, install } of [
  { name: 'a-path', install: [__dirname, '--install-links=false'] },
  { name: 'a-path-copied-as-packed', install: [__dirname, '--install-links'] },
  {
    name: 'a-file-dependency',
    dependencies: { 'fn-key-monitor': `file:${__dirname}` },
    install: [],
  },
]) {
  test(name, () => {
    const project = path.join(folder, name);
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'),
      JSON.stringify({ name: 'app', version: '1.0.0', private: true, dependencies }));
    const cache = path.join(project, '.npm');
    const quiet = ['--no-audit', '--no-fund'];
    run('npm', ['install', '--offline', ...quiet, '--cache', cache, ...install], project);

    const installed = path.join(project, 'node_modules', 'fn-key-monitor');
    if (fs.lstatSync(installed).isSymbolicLink()) {
      assert.equal(fs.realpathSync(installed), fs.realpathSync(__dirname));
    } else {
      // What the package ships, and nothing else of the folder.
      assert.deepEqual(fs.readdirSync(installed).sort(), ['package.json', ...shipped.files].sort());
    }
    assert.ok(fs.existsSync(path.join(installed, shipped.types)), 'the types are there');
    for (const [file, text] of Object.entries(apps)) {
      fs.writeFileSync(path.join(project, file), text);
      assert.deepEqual(run('node', [file, helper], project).trim().split('\n'), printed[file], file);
    }
  });
}
