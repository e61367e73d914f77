// What an app's TypeScript may do with the client, and what the compiler must refuse: each
// line after a @ts-expect-error.
import { Exit, FnEvent, FnKeyMonitor } from './fn-key-monitor';

const controller = new AbortController();
const monitor = new FnKeyMonitor('/path/to/fn-key-monitor', {
  firstLineTimeout: 3000,
  signal: controller.signal,
});
// @ts-expect-error the wait is a number of milliseconds
new FnKeyMonitor('/path/to/fn-key-monitor', { firstLineTimeout: '3s' });
// @ts-expect-error the signal is an AbortSignal
new FnKeyMonitor('/path/to/fn-key-monitor', { signal: controller });

// The start's outcome, narrowed by its kind, and the run's events.
async function primary(): Promise<void> {
  const [kind, detail] = await monitor.start();
  if (kind === 'not-started') {
    const error: Error = detail;
  } else if (kind === 'ended-early') {
    const exit: Exit = detail;
    const signal: number | null = exit.signal;
    const text: string = exit.toString();
  } else if (kind === 'unexpected-line' || kind === 'no-permission') {
    const line: string = detail;
  } else if (kind === 'refused') {
    const none: undefined = detail;
  } else {
    const none: undefined = detail;
    // @ts-expect-error what is left has no detail
    const line: string = detail;
  }
  for await (const event of monitor.events()) {
    if (event.type === 'ended') {
      const exit: Exit = event.exit;
    } else {
      const type: 'pressed' | 'released' = event.type;
      // @ts-expect-error only the end has an exit
      const exit: Exit = event.exit;
    }
  }
  const events: AsyncIterableIterator<FnEvent> = monitor.events();
}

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
  monitor[add]('ended', (exit) => {
    const status: number | null = exit.status;
  });
  // @ts-expect-error 'ended' gives an exit
  monitor[add]('ended', (exit: string) => {});
  // @ts-expect-error no 'error' event is emitted
  monitor[add]('error', () => {});
  // @ts-expect-error the outcome is start()'s, not an event
  monitor[add]('outcome', () => {});
}
// @ts-expect-error and so off() takes only such a listener
monitor.off('ended', (exit: string) => {});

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
  // @ts-expect-error a run's outcome is never 'refused'
  if (kind === 'refused') return;
  const end = await monitor.finished();
  if (end.phase === 'failed') {
    const [failed] = end.outcome;
    // @ts-expect-error a run that ended after 'started' is not failed
    if (failed === 'started') return;
  }
}

const stopped: Promise<void> = monitor.stop();
const unreferenced: FnKeyMonitor = monitor.unref().ref();
