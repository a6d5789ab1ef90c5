// What a live log view keeps and shows: the last lines received (a bounded window), the
// ones a text filter lets through, and the text of a download of what is shown.

/** Lines a view keeps; older ones make room. */
export const KEPT_LINES = 2000;

export class LineWindow {
  private lines: string[] = [];
  /** Lines dropped to stay within the window. */
  dropped = 0;

  constructor(private readonly limit = KEPT_LINES) {}

  push(line: string): void {
    this.lines.push(line);
    if (this.lines.length > this.limit) {
      const over = this.lines.length - this.limit;
      this.lines.splice(0, over);
      this.dropped += over;
    }
  }

  clear(): void {
    this.lines = [];
    this.dropped = 0;
  }

  all(): readonly string[] {
    return this.lines;
  }
}

/** The lines that hold the filter text, in any letter case; all of them for an empty filter. */
export function filterLines(lines: readonly string[], filter: string): string[] {
  const f = filter.trim().toLowerCase();
  if (f === '') return [...lines];
  return lines.filter((l) => l.toLowerCase().includes(f));
}

/** A file name for a download of the view, with the time it was taken. */
export function downloadName(what: string, at: Date = new Date()): string {
  const stamp = at.toISOString().replace(/[:]/g, '-').replace(/\..*$/, '');
  return `${what.replace(/[^A-Za-z0-9_-]+/g, '-')}-${stamp}.log`;
}
