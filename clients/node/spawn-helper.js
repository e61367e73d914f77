// The spawn step of clients/PROTOCOL.md: starts a helper with its output on a pipe, input from
// /dev/null, no descriptor of the app's but those three, and every signal at its default and
// unblocked (Node's spawn resets them in the child). Also ends the helpers left at the app's exit.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { constants: { errno: ERRNO } } = require('node:os');
const { getSystemErrorMap } = require('node:util');

// How long a helper told to end may take before it is killed.
const GRACE_MS = 2000;

// The first bytes of the files that exec runs: a script's '#!', ELF, and Mach-O's thin (either
// byte order, 32 and 64 bits) and universal forms.
const PROGRAM_STARTS = [
  [0x23, 0x21],
  [0x7f, 0x45, 0x4c, 0x46],
  [0xfe, 0xed, 0xfa, 0xce], [0xfe, 0xed, 0xfa, 0xcf],
  [0xce, 0xfa, 0xed, 0xfe], [0xcf, 0xfa, 0xed, 0xfe],
  [0xca, 0xfe, 0xba, 0xbe], [0xca, 0xfe, 0xba, 0xbf],
];

// The C library's words where Node's table has none or its own.
const WORDS = { ENOEXEC: 'Exec format error', EISDIR: 'Is a directory' };

// An Error for a system error code, in the C library's words and with the path: what exec
// would say of it.
function systemError(code, path) {
  const errno = -ERRNO[code];
  const known = getSystemErrorMap().get(errno);
  const lower = WORDS[code] ?? (known === undefined ? code : known[1]);
  const words = lower.charAt(0).toUpperCase() + lower.slice(1);
  const error = new Error(`${words}: ${path}`);
  return Object.assign(error, { errno, code, syscall: 'spawn', path });
}

// Why exec would refuse the file, or null. What exec judges from the path is judged here first,
// so that a directory says so, and a file that is not a program is not handed to /bin/sh as
// Node's spawn would (an execvp falls back to it on ENOEXEC). Anything else is left to exec.
function refusal(path) {
  if (typeof path !== 'string' || path === '' || path.includes('\0')) return null;
  const start = Buffer.alloc(4);
  let length;
  try {
    fs.accessSync(path, fs.constants.X_OK);
    const file = fs.openSync(path, 'r');
    try {
      length = fs.readSync(file, start, 0, start.length, 0);
    } finally {
      fs.closeSync(file);
    }
  } catch (error) {
    return error.code in ERRNO ? systemError(error.code, path) : null;
  }
  const matches = (magic) => magic.length <= length && magic.every((byte, i) => start[i] === byte);
  return PROGRAM_STARTS.some(matches) ? null : systemError('ENOEXEC', path);
}

// Linux's O_CLOEXEC, as /proc/self/fdinfo shows a descriptor's flags (octal).
const O_CLOEXEC = 0o2000000;

// The app's descriptors above the three that a child started now would hold. macOS's spawn
// (posix_spawn with POSIX_SPAWN_CLOEXEC_DEFAULT) hands a child none; Linux's (fork and exec)
// hands it every one without close-on-exec, which JavaScript cannot set.
function inheritedDescriptors() {
  if (process.platform !== 'linux') return [];
  return fs.readdirSync('/proc/self/fd').map(Number).filter((fd) => {
    if (fd <= 2) return false;
    try {
      const flags = /^flags:\s+([0-7]+)$/m.exec(fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8'));
      return (parseInt(flags[1], 8) & O_CLOEXEC) === 0;
    } catch {
      // The listing's own descriptor, closed since.
      return false;
    }
  });
}

// A step that closes those descriptors and then becomes the helper, in the same process. It is
// bash because it names any descriptor (dash, Debian's /bin/sh, takes 0 to 9 only), started as
// `sh` so that it runs in POSIX mode: neither BASH_ENV nor a function in the app's environment
// (one named `exec`, say) then has any say in what it runs.
const CLOSING_STEP = ['/bin/bash', '/usr/bin/bash'].find((file) => fs.existsSync(file));
const CLOSE_THEN_EXEC = 'for fd; do eval "exec $fd>&-"; done; exec -- "$0"';

// Starts the helper at `path`: { child } once a process runs, with its 'error' event for a
// failed exec, or { error } when none was started, the system's error.
function spawnHelper(path) {
  const refused = refusal(path);
  if (refused !== null) return { error: refused };
  // A path that spawn() refuses is given to it as it is, to be refused.
  const inherited = typeof path === 'string' && !path.includes('\0') ? inheritedDescriptors() : [];
  const [file, args] = inherited.length === 0 || CLOSING_STEP === undefined
    ? [path, []]
    : [CLOSING_STEP, ['-c', CLOSE_THEN_EXEC, path, ...inherited]];
  try {
    const argv0 = file === path ? path : 'sh';
    return { child: spawn(file, args, { argv0, stdio: ['ignore', 'pipe', 'inherit'] }) };
  } catch (error) {
    // A path no system call can take throws here.
    return { error };
  }
}

// Exec's own error for a helper that could not be run, with the path.
function execError(error, path) {
  return error.code in ERRNO ? systemError(error.code, path) : error;
}

// Whether a child of this process has ended (it stays a zombie until it is reaped).
function hasEnded(pid) {
  if (process.platform === 'linux') {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return /^[ZX]/.test(stat.slice(stat.lastIndexOf(')') + 2));
    } catch {
      return true;
    }
  }
  const seen = spawnSync('ps', ['-o', 'stat=', '-p', String(pid)], { encoding: 'utf8' });
  return seen.stdout.trim() === '' || seen.stdout.trim().startsWith('Z');
}

const pause = new Int32Array(new SharedArrayBuffer(4));

// The helpers of every monitor that have not exited. When the process exits, each is ended as
// stop() ends it, SIGTERM and SIGKILL after the grace, with the exit held up meanwhile: nothing
// runs after the 'exit' event, so the wait is here. A zombie gets SIGKILL harmlessly: it is
// still this process's child, its process ID not yet free for another.
const running = new Set();

function endAtExit() {
  for (const child of running) child.kill('SIGTERM');
  const until = Date.now() + GRACE_MS;
  let left = [...running];
  while (left.length > 0 && Date.now() < until) {
    Atomics.wait(pause, 0, 0, 10);
    left = left.filter((child) => !hasEnded(child.pid));
  }
  for (const child of left) child.kill('SIGKILL');
}

function track(child) {
  if (running.size === 0) process.on('exit', endAtExit);
  running.add(child);
}

function untrack(child) {
  running.delete(child);
  if (running.size === 0) process.off('exit', endAtExit);
}

module.exports = { GRACE_MS, execError, spawnHelper, track, untrack };
