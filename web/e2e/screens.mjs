// A screenshot of every screen of the page, signed in, on the sample gateway, at a fixed
// viewport (VIEWPORT), and two on a phone-sized window. Each screen is one check: it must
// come up with its heading and settle, and axe-core must find nothing on it, at either
// width; on the phone no screen may scroll sideways. Run by flows.mjs before the flows
// change anything.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { axeFindings, settled, VIEWPORT } from './browser.mjs';

export const SCREENS = [
  ['overview', 'Overview'],
  ['uplink', 'AMQP uplink'],
  ['buffer', 'Buffer'],
  ['timeseries', 'Time-series database'],
  ['opcua', 'OPC UA connectors'],
  ['opcua/1', 'OPC UA connector 1'],
  ['opcua/new', 'New OPC UA connector'],
  ['network', 'Network'],
  ['portal', 'Cloud portal'],
  ['upkeep', 'Upkeep'],
  ['account', 'Account'],
];

/** What axe-core found over the whole run, one line per element and screen. */
export const axeLog = [];

/** Fails with what axe-core finds on the page as it is now. */
export async function expectNoAxeFindings(page, where) {
  const found = await axeFindings(page);
  axeLog.push(...found.map((f) => `${where}: ${f}`));
  if (found.length) throw new Error(`axe: ${found.join('; ')}`);
}

/** Saves `<out>/<name>.png` of what the page shows now, once it has settled. */
export async function shot(page, out, name) {
  mkdirSync(out, { recursive: true });
  await settled(page);
  await page.screenshot({ path: join(out, `${name}.png`) });
}

async function open(page, base, path, title) {
  await page.goto(`${base}#/${path}`);
  await page.getByRole('heading', { level: 1, name: title }).waitFor();
  await settled(page);
}

/** Every screen in turn; the page must be signed in. Leaves the viewport as it found it. */
export async function screens(page, base, out, check) {
  for (const [path, title] of SCREENS) {
    await check(`screen ${path}`, async () => {
      await open(page, base, path, title);
      if (path !== 'opcua/new') await shot(page, out, path.replace('/', '-'));
      await expectNoAxeFindings(page, path);
    });
  }
  await check('every screen on a phone: no sideways scroll, nothing for axe', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      const problems = [];
      for (const [path, title] of SCREENS) {
        await open(page, base, path, title);
        const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        if (over > 0) problems.push(`${path} scrolls ${over} px sideways`);
        await expectNoAxeFindings(page, `phone ${path}`).catch((e) => problems.push(`${path}: ${e.message}`));
        if (path === 'opcua/1') await shot(page, out, 'phone-opcua-1');
      }
      await page.getByRole('button', { name: 'Menu' }).click();
      await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Network' }).waitFor();
      await shot(page, out, 'phone-menu');
      await page.keyboard.press('Escape');
      if (problems.length) throw new Error(problems.join('; '));
    } finally {
      await page.setViewportSize(VIEWPORT);
    }
  });
  console.log(`axe: ${axeLog.length} findings on ${SCREENS.length * 2} screens`);
  for (const f of axeLog) console.log(`  ${f}`);
}
