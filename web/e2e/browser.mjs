// What the browser runs share: Debian's headless Chromium driven by playwright-core (no
// browser is downloaded), a page that may ask nothing of anyone but the gateway, and the
// tally of checks with its closing line.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { chromium } from 'playwright-core';

/** The viewport of every run and screenshot: a laptop screen. */
export const VIEWPORT = { width: 1280, height: 800 };

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  // Containers often give /dev/shm only 64 MB.
  '--disable-dev-shm-usage',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--font-render-hinting=none',
];
const executablePath = () => process.env.CHROMIUM ?? '/usr/bin/chromium';

/**
 * Opens Chromium on a fresh profile with one page on `base`. Requests outside the page's
 * origin are refused and counted as problems, as are script errors.
 */
export async function openBrowser(base) {
  const profile = mkdtempSync(join(tmpdir(), 'tarvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: executablePath(),
    headless: true,
    viewport: VIEWPORT,
    args: ARGS,
  });
  const problems = [];
  const origin = new URL(base).origin;
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin) || url.startsWith('data:')) return route.continue();
    problems.push(`request outside the gateway: ${url}`);
    return route.abort();
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(10_000);
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  return {
    page,
    problems,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Thrown by a check that cannot run here; the check counts as skipped. */
export class Skip extends Error {}

/**
 * The tally: `check(name, steps)` runs one check and prints "ok", "FAIL" or "skip";
 * `summary()` prints the closing line "e2e: N passed, M failed, K skipped".
 */
export function tally({ onFailure } = {}) {
  const counts = { passed: 0, failed: 0, skipped: 0 };
  return {
    counts,
    async check(name, steps) {
      try {
        await steps();
        counts.passed++;
        console.log(`ok   ${name}`);
      } catch (e) {
        if (e instanceof Skip) {
          counts.skipped++;
          console.log(`skip ${name}: ${e.message}`);
          return;
        }
        counts.failed++;
        console.log(`FAIL ${name}: ${e instanceof Error ? e.message.split('\n')[0] : e}`);
        await onFailure?.(name);
      }
    },
    summary() {
      console.log(`e2e: ${counts.passed} passed, ${counts.failed} failed, ${counts.skipped} skipped`);
      return counts.failed === 0;
    },
  };
}

/** Waits until no read or action of the screen is running. */
export async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 20_000 });
  // Let the last answer's rendering land.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/** What axe-core finds on the page as it is now, one line per element: "rule (impact): target". */
export async function axeFindings(page) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  return violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')}`));
}

/**
 * The page's files as a browser fetches them on a first visit and on a repeat visit, in a
 * fresh browser whose cache works (request interception, as in openBrowser, turns the
 * cache off). Each visit opens `base`, runs `afterOpen(page)` (say, a log-in) and waits
 * until the network is quiet. Counts the bytes received for every response that is not a
 * call of the API: headers and body as they came over the wire (compressed where the
 * service compressed them), the status as sent (304 where the browser revalidated), and
 * whether the browser took it from its cache. `acceptEncoding` replaces the browser's own
 * Accept-Encoding (Chromium offers brotli to loopback, but only gzip to a gateway's plain
 * http address on the network).
 */
export async function measureVisits(base, afterOpen = async () => {}, { acceptEncoding } = {}) {
  const browser = await chromium.launch({ executablePath: executablePath(), headless: true, args: ARGS });
  try {
    const context = await browser.newContext({
      viewport: VIEWPORT,
      extraHTTPHeaders: acceptEncoding ? { 'Accept-Encoding': acceptEncoding } : {},
    });
    const page = await context.newPage();
    page.setDefaultTimeout(10_000);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    let seen = new Map();
    const entry = (id) => seen.get(id) ?? seen.set(id, { url: '', status: 0, bytes: 0, cached: false, encoding: '' }).get(id);
    cdp.on('Network.requestWillBeSent', (e) => (entry(e.requestId).url = e.request.url));
    cdp.on('Network.requestServedFromCache', (e) => (entry(e.requestId).cached = true));
    cdp.on('Network.responseReceived', (e) => {
      const r = entry(e.requestId);
      r.status ||= e.response.status;
      r.cached ||= e.response.fromDiskCache === true;
      const h = Object.entries(e.response.headers).find(([k]) => k.toLowerCase() === 'content-encoding');
      r.encoding = h ? h[1] : '';
    });
    cdp.on('Network.responseReceivedExtraInfo', (e) => (entry(e.requestId).status = e.statusCode));
    cdp.on('Network.loadingFinished', (e) => (entry(e.requestId).bytes = e.encodedDataLength));
    const visit = async () => {
      seen = new Map();
      await page.goto(base, { waitUntil: 'networkidle' });
      await afterOpen(page);
      await page.waitForLoadState('networkidle');
      return [...seen.values()].filter((r) => r.url.startsWith(base) && !new URL(r.url).pathname.startsWith('/api/'));
    };
    const first = await visit();
    await page.goto('about:blank');
    const repeat = await visit();
    return { first, repeat };
  } finally {
    await browser.close();
  }
}
