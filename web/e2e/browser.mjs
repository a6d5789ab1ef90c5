// What the browser runs share: Debian's headless Chromium driven by playwright-core (no
// browser is downloaded), a page that may ask nothing of anyone but the gateway, and the
// tally of checks with its closing line.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

/** The viewport of every run and screenshot: a laptop screen. */
export const VIEWPORT = { width: 1280, height: 800 };

/**
 * Opens Chromium on a fresh profile with one page on `base`. Requests outside the page's
 * origin are refused and counted as problems, as are script errors.
 */
export async function openBrowser(base) {
  const profile = mkdtempSync(join(tmpdir(), 'tarvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: VIEWPORT,
    args: [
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
    ],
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
