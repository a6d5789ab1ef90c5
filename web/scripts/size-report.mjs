// Sums the gzipped size of every file of the built page (what a first load fetches) and
// fails when it is above the limit: the page is often opened over a slow link.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

const LIMIT = 100 * 1024;
const dir = process.argv[2] ?? 'dist';

function files(d) {
  return readdirSync(d).flatMap((name) => {
    const p = join(d, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

const rows = files(dir)
  .sort()
  .map((p) => {
    const raw = readFileSync(p);
    return { name: relative(dir, p), raw: raw.length, gz: gzipSync(raw, { level: 9 }).length };
  });
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
for (const r of rows) console.log(`${r.name.padEnd(40)} ${kb(r.raw).padStart(10)} ${kb(r.gz).padStart(10)} gzip`);
const total = rows.reduce((s, r) => s + r.gz, 0);
console.log(`first load, gzipped: ${kb(total)} of at most ${kb(LIMIT)}`);
if (total > LIMIT) {
  console.error(`size-report: the page is ${kb(total - LIMIT)} over its limit`);
  process.exit(1);
}
