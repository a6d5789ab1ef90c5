// Lists every file of the built page with the sizes of its compressed copies (written by
// compress.mjs), and sums what the log-in screen fetches (index.html, the files it names,
// the favicon) and the whole page (every screen's file too, fetched when the screen is
// first opened): raw, over gzip, and over brotli, which browsers take where they can.
// Fails when the whole page gzipped is above the limit: it is often opened over a slow link.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const LIMIT = 100 * 1024;
const dir = process.argv[2] ?? 'dist';

function files(d) {
  return readdirSync(d).flatMap((name) => {
    const p = join(d, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

const size = (p) => (existsSync(p) ? statSync(p).size : undefined);
const rows = files(dir)
  .filter((p) => !/\.(gz|br)$/.test(p))
  .sort()
  .map((p) => {
    const raw = size(p);
    return { name: relative(dir, p), raw, gz: size(`${p}.gz`) ?? raw, br: size(`${p}.br`) ?? size(`${p}.gz`) ?? raw };
  });
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
console.log(`${'file'.padEnd(40)} ${'raw'.padStart(10)} ${'gzip'.padStart(10)} ${'brotli'.padStart(10)}`);
for (const r of rows) console.log(`${r.name.padEnd(40)} ${kb(r.raw).padStart(10)} ${kb(r.gz).padStart(10)} ${kb(r.br).padStart(10)}`);
const html = readFileSync(join(dir, 'index.html'), 'utf8');
const named = new Set(['index.html', 'favicon.svg', ...[...html.matchAll(/(?:src|href)="\/([^"]+)"/g)].map((m) => m[1])]);
const sum = (k, pick = () => true) => rows.filter(pick).reduce((s, r) => s + r[k], 0);
const line = (pick) => `${kb(sum('raw', pick))} raw, ${kb(sum('gz', pick))} gzip, ${kb(sum('br', pick))} brotli`;
console.log(`log-in screen: ${line((r) => named.has(r.name))}`);
console.log(`whole page: ${line()} (gzip at most ${kb(LIMIT)})`);
if (sum('gz') > LIMIT) {
  console.error(`size-report: the page is ${kb(sum('gz') - LIMIT)} over its limit`);
  process.exit(1);
}
