// A screenshot of every screen of the page, signed in, on the sample gateway, at a fixed
// viewport (VIEWPORT), and two on a phone-sized window. Each screen is one check: it must
// come up with its heading and settle. Run by flows.mjs before the flows change anything.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { settled, VIEWPORT } from './browser.mjs';

export const SCREENS = [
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

/** Saves `<out>/<name>.png` of what the page shows now, once it has settled. */
export async function shot(page, out, name) {
  mkdirSync(out, { recursive: true });
  await settled(page);
  await page.screenshot({ path: join(out, `${name}.png`) });
}

/** Every screen in turn; the page must be signed in. Leaves the viewport as it found it. */
export async function screens(page, base, out, check) {
  for (const [path, title] of SCREENS) {
    await check(`screen ${path}`, async () => {
      await page.goto(`${base}#/${path}`);
      await page.getByRole('heading', { level: 1, name: title }).waitFor();
      await shot(page, out, path.replace('/', '-'));
    });
  }
  await check('screens on a phone', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await page.goto(`${base}#/opcua/1`);
      await page.getByRole('heading', { level: 1, name: 'OPC UA connector 1' }).waitFor();
      await shot(page, out, 'phone-opcua-1');
      await page.getByRole('button', { name: 'Menu' }).click();
      await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Network' }).waitFor();
      await shot(page, out, 'phone-menu');
      await page.keyboard.press('Escape');
    } finally {
      await page.setViewportSize(VIEWPORT);
    }
  });
}
