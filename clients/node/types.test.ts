// What an app's TypeScript may do with the client, and what the compiler must refuse: each
// line after a @ts-expect-error.
import { Exit, FnKeyMonitor } from './fn-key-monitor';

const monitor = new FnKeyMonitor('/path/to/fn-key-monitor', { firstLineTimeout: 3000 });
// @ts-expect-error the wait is a number of milliseconds
new FnKeyMonitor('/path/to/fn-key-monitor', { firstLineTimeout: '3s' });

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

const pressed = (): void => {};
monitor.on('pressed', pressed);
monitor.once('released', pressed);
monitor.off('pressed', pressed);
monitor.once('ended', (exit) => {
  const status: number | null = exit.status;
});
// @ts-expect-error 'ended' gives an exit
monitor.once('ended', (exit: string) => {});
// @ts-expect-error and so off() takes only such a listener
monitor.off('ended', (exit: string) => {});
// @ts-expect-error no 'error' event is emitted
monitor.on('error', () => {});

const started: boolean = monitor.start();
const stopped: Promise<void> = monitor.stop();
