// Writes the compressed copies that the service sends to browsers that accept them:
// name.br (brotli, best quality) and name.gz (gzip, level 9) next to every text file of
// the built page, each only when it is smaller than the file. A copy carries the file's
// modification time, because the service uses a copy only while it is not older than
// its file (so that a file changed by hand is never shadowed by a stale copy). Every
// copy is decoded again and compared with its file before it is kept.
import { readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { brotliCompressSync, brotliDecompressSync, constants, gunzipSync, gzipSync } from 'node:zlib';

const TEXT = new Set(['.html', '.js', '.mjs', '.css', '.svg', '.json', '.map', '.txt', '.xml']);
const dir = process.argv[2] ?? 'dist';

function files(d) {
  return readdirSync(d).flatMap((name) => {
    const p = join(d, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

const codings = [
  {
    suffix: '.br',
    encode: (raw) =>
      brotliCompressSync(raw, {
        params: {
          [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
          [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
          [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
        },
      }),
    decode: brotliDecompressSync,
  },
  { suffix: '.gz', encode: (raw) => gzipSync(raw, { level: 9 }), decode: gunzipSync },
];

for (const p of files(dir)) {
  if (!TEXT.has(extname(p))) continue;
  const raw = readFileSync(p);
  const { atime, mtime } = statSync(p);
  for (const c of codings) {
    const copy = p + c.suffix;
    const packed = c.encode(raw);
    if (!c.decode(packed).equals(raw)) throw new Error(`compress: ${copy} does not decode to ${p}`);
    if (packed.length >= raw.length) {
      rmSync(copy, { force: true });
      continue;
    }
    writeFileSync(copy, packed);
    utimesSync(copy, atime, mtime);
  }
}
