// Opens the page in Debian's headless Chromium, logs in and saves a screenshot of every
// screen (and a few on a phone-sized window). Fails when the page asks for anything outside
// the gateway, logs a script error, or a screen does not come up.
//
//   TARVO_URL=http://127.0.0.1/ TARVO_PASSWORD=... node e2e/screens.mjs [OUT_DIR]
//
// e2e/sandbox-run.sh starts the real service with the built page and sets both variables.
// CHROMIUM names the browser (default /usr/bin/chromium); no browser is downloaded.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.TARVO_URL;
const password = process.env.TARVO_PASSWORD;
if (!base || !password) {
  console.error('screens: set TARVO_URL and TARVO_PASSWORD');
  process.exit(2);
}
const out = process.argv[2] ?? join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, 'out');
mkdirSync(out, { recursive: true });
const origin = new URL(base).origin;

const profile = mkdtempSync(join(tmpdir(), 'tarvo-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

const problems = [];
await context.route('**/*', (route) => {
  const url = route.request().url();
  if (url.startsWith(origin) || url.startsWith('data:')) return route.continue();
  problems.push(`request outside the gateway: ${url}`);
  return route.abort();
});

const page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
page.on('console', (m) => {
  // Failed API calls show in the console as failed loads; the page shows them itself.
  if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) problems.push(`console: ${m.text()}`);
});

/** Waits until no read or action of the screen is running. */
async function settled() {
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 20_000 });
  await page.waitForTimeout(200);
}

async function shot(name, opts = {}) {
  await settled();
  await page.screenshot({ path: join(out, `${name}.png`), fullPage: true, ...opts });
  console.log(`screens: ${name}.png`);
}

try {
  await page.goto(base);
  await page.getByLabel('Password', { exact: true }).waitFor();
  await shot('login');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();

  const screens = [
    ['overview', 'Overview'],
    ['uplink', 'AMQP uplink'],
    ['buffer', 'Buffer'],
    ['timeseries', 'Time-series database'],
    ['opcua', 'OPC UA connectors'],
    ['opcua/1', 'OPC UA connector 1'],
    ['network', 'Network'],
    ['portal', 'Cloud portal'],
    ['upkeep', 'Upkeep'],
    ['account', 'Account'],
  ];
  for (const [path, title] of screens) {
    await page.goto(`${base}#/${path}`);
    await page.getByRole('heading', { level: 1, name: title }).waitFor();
    await shot(path.replace('/', '-'));
  }

  await page.setViewportSize({ width: 390, height: 844 });
  for (const path of ['overview', 'opcua/1']) {
    await page.goto(`${base}#/${path}`);
    await page.locator('h1').waitFor();
    await shot(`phone-${path.replace('/', '-')}`);
  }
  await page.getByRole('button', { name: 'Menu' }).click();
  await shot('phone-menu', { fullPage: false });
} catch (e) {
  problems.push(e instanceof Error ? e.message : String(e));
  await page.screenshot({ path: join(out, 'failure.png'), fullPage: true }).catch(() => {});
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

if (problems.length) {
  console.error(problems.map((p) => `screens: ${p}`).join('\n'));
  process.exit(1);
}
console.log(`screens: saved in ${out}`);
