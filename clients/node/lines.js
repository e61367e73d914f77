// Cuts a helper's output into lines, as clients/PROTOCOL.md defines them.
'use strict';

// The longest line heard. The helper's lines are a few dozen bytes; a longer one is unexpected.
const LINE_BOUND = 4096;
const LINE_FEED = 0x0a;

// The bytes before each line feed, nothing taken off them, read as UTF-8 (U+FFFD for bytes that
// are not), each given to `onLine`. Holds at most LINE_BOUND bytes of a line; a line past it
// gives its first LINE_BOUND bytes to `onOverlong`, and nothing after it is heard.
class Lines {
  constructor(onLine, onOverlong) {
    this.onLine = onLine;
    this.onOverlong = onOverlong;
    this.pending = Buffer.alloc(LINE_BOUND);
    this.length = 0;
    this.overlong = false;
  }

  add(chunk) {
    let from = 0;
    while (!this.overlong && from < chunk.length) {
      const feed = chunk.indexOf(LINE_FEED, from);
      const to = feed === -1 ? chunk.length : feed;
      const room = LINE_BOUND - this.length;
      this.length += chunk.copy(this.pending, this.length, from, Math.min(to, from + room));
      if (to - from > room) {
        this.overlong = true;
        this.onOverlong(this.pending.toString('utf8', 0, LINE_BOUND));
        return;
      }
      if (feed === -1) return;
      this.flush();
      from = feed + 1;
    }
  }

  // The line under way, as a last line without its line feed.
  end() {
    if (!this.overlong && this.length > 0) this.flush();
  }

  flush() {
    const line = this.pending.toString('utf8', 0, this.length);
    this.length = 0;
    this.onLine(line);
  }
}

module.exports = { Lines };
