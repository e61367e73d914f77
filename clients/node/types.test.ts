// What an app's TypeScript may do with the client, and what the compiler must refuse: each
// line after a @ts-expect-error.
import { once } from 'node:events';
import { Exit, FnKeyMonitor, OutcomeArgs } from './fn-key-monitor';

const controller = new AbortController();
const monitor = new FnKeyMonitor('/path/to/fn-key-monitor', {
  firstLineTimeout: 3000,
  signal: controller.signal,
});
// @ts-expect-error the wait is a number of milliseconds
new FnKeyMonitor('/path/to/fn-key-monitor', { firstLineTimeout: '3s' });
// @ts-expect-error the signal is an AbortSignal
new FnKeyMonitor('/path/to/fn-key-monitor', { signal: controller });

// The detail is the kind's own.
monitor.on('outcome', (kind, detail) => {
  if (kind === 'not-started') {
    const error: Error = detail;
  } else if (kind === 'ended-early') {
    const exit: Exit = detail;
  } else if (kind === 'unexpected-line') {
    const line: string = detail;
  } else {
    const none: undefined = detail;
  }
  // @ts-expect-error before the kind is known, so is not the detail
  const line: string = detail;
});
monitor.once('outcome', (kind) => {
  // @ts-expect-error 'refused' is start() giving false, not an outcome
  if (kind === 'refused') return;
});

// Every way of adding a listener is typed alike, and returns the monitor.
const pressed = (): void => {};
const chained: FnKeyMonitor = monitor
  .on('pressed', pressed)
  .once('released', pressed)
  .addListener('pressed', pressed)
  .prependListener('released', pressed)
  .prependOnceListener('pressed', pressed)
  .off('pressed', pressed)
  .removeListener('released', pressed);
const adders = ['on', 'once', 'addListener', 'prependListener', 'prependOnceListener'] as const;
for (const add of adders) {
  monitor[add]('outcome', (kind, detail) => {
    if (kind === 'unexpected-line') {
      const line: string = detail;
    }
  });
  monitor[add]('ended', (exit) => {
    const status: number | null = exit.status;
  });
  // @ts-expect-error 'ended' gives an exit
  monitor[add]('ended', (exit: string) => {});
  // @ts-expect-error no 'error' event is emitted
  monitor[add]('error', () => {});
}
// @ts-expect-error 'ended' gives an exit
monitor.prependOnceListener('ended', (exit: string) => {});
// @ts-expect-error and so off() takes only such a listener
monitor.off('ended', (exit: string) => {});

// The app stopped the helper before its first line.
monitor.once('outcome', (kind) => {
  if (kind === 'stopped') return;
});

async function awaited(): Promise<void> {
  const [kind, detail] = (await once(monitor, 'outcome')) as OutcomeArgs;
  if (kind === 'ended-early') {
    const exit: Exit = detail;
  }
}

// What a late part of the app asks, narrowed by the phase.
async function late(): Promise<void> {
  const { state } = monitor;
  if (state.phase === 'running') {
    const down: boolean = state.fnDown;
  } else if (state.phase === 'ended') {
    const exit: Exit = state.exit;
  }
  // @ts-expect-error only a running state has the level
  const level: boolean = state.fnDown;
  const [kind, detail] = await monitor.outcome();
  if (kind === 'not-started') {
    const error: Error = detail;
  }
  const end = await monitor.finished();
  if (end.phase === 'failed') {
    const [failed] = end.outcome;
    // @ts-expect-error a run that ended after 'started' is not failed
    if (failed === 'started') return;
  }
}

const started: boolean = monitor.start();
const stopped: Promise<void> = monitor.stop();
const unreferenced: FnKeyMonitor = monitor.unref().ref();
