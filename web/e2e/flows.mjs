// Walks the page through what a person does, in Debian's headless Chromium, and checks what
// the page shows: log in, change an uplink setting, add an OPC UA connector with two nodes
// and remove one, switch a connection to manual addressing, run a ping, sign in at the
// portal and register, change the password back and forth, log out.
//
//   TARVO_URL=... TARVO_PASSWORD=... [TARVO_PORTAL_URL=... TARVO_PORTAL_USER=... TARVO_PORTAL_PASSWORD=...] node e2e/flows.mjs
//
// It checks the page only; what reaches the disk and the host programs is for the caller to
// check (e2e/sandbox-run.sh records the host programs' calls in $TARVO_CALLS).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.TARVO_URL;
const password = process.env.TARVO_PASSWORD;
if (!base || !password) {
  console.error('flows: set TARVO_URL and TARVO_PASSWORD');
  process.exit(2);
}
const portal = {
  url: process.env.TARVO_PORTAL_URL ?? 'https://portal.example.com',
  user: process.env.TARVO_PORTAL_USER ?? 'operator',
  password: process.env.TARVO_PORTAL_PASSWORD ?? 'portal',
};

const profile = mkdtempSync(join(tmpdir(), 'tarvo-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
page.setDefaultTimeout(20_000);
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));

let failed = 0;
async function flow(name, steps) {
  try {
    await steps();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e instanceof Error ? e.message.split('\n')[0] : e}`);
    await page.screenshot({ path: join(tmpdir(), `flow-${name.replace(/\W+/g, '-')}.png`), fullPage: true }).catch(() => {});
  }
}
const go = async (path, title) => {
  await page.goto(`${base}#/${path}`);
  await page.getByRole('heading', { level: 1, name: title }).waitFor();
};
const confirm = async (name) => {
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByRole('button', { name }).click();
};
const note = (text) => page.locator('.note', { hasText: text }).first().waitFor();

await flow('a refused token leads back to the log-in', async () => {
  await page.goto(base);
  const claims = Buffer.from(JSON.stringify({ exp: 4102444800, username: 'admin' })).toString('base64url');
  await page.evaluate((t) => sessionStorage.setItem('tarvo.session', t), `eyJhbGciOiJIUzI1NiJ9.${claims}.forged`);
  await page.goto(`${base}#/uplink`);
  await page.reload();
  await page.getByText('Your session has ended. Log in again.').first().waitFor();
});

await flow('log in', async () => {
  await page.goto(base);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
});

await flow('change an uplink setting', async () => {
  await go('uplink', 'AMQP uplink');
  await page.getByLabel('Queue', { exact: true }).fill('line-7');
  await page.getByRole('button', { name: 'Save' }).click();
  await note('Saved.');
  await page.reload();
  if ((await page.getByLabel('Queue', { exact: true }).inputValue()) !== 'line-7') throw new Error('the queue did not keep its value');
});

await flow('change the buffer settings and remove a category', async () => {
  await go('buffer', 'Buffer');
  await page.getByLabel('gRPC port').fill('50101');
  await page.getByRole('button', { name: 'Remove press' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await note('Saved.');
  await page.reload();
  if ((await page.getByLabel('gRPC port').inputValue()) !== '50101') throw new Error('the port did not keep its value');
  if ((await page.getByLabel('Patterns of press').inputValue()) !== '') throw new Error('the removed category kept its patterns');
});

await flow('add an OPC UA connector with two nodes, then remove one node', async () => {
  await go('opcua/new', 'New OPC UA connector');
  await page.getByLabel('Description').fill('Flow test');
  await page.getByLabel('OPC UA server address').fill('opc.tcp://10.0.0.9:4840');
  for (const [i, name] of [
    [1, 'speed'],
    [2, 'torque'],
  ]) {
    await page.getByRole('button', { name: 'Add a node' }).click();
    await page.getByLabel(`Name, node ${i}`).fill(name);
    await page.getByLabel(`Node identifier, node ${i}`).fill(`ns=2;s=Flow.${name}`);
  }
  await page.getByRole('button', { name: 'Add the connector' }).click();
  await page.getByRole('heading', { level: 1, name: /OPC UA connector \d+/ }).waitFor();
  await page.getByLabel('Name, node 2').waitFor();
  await page.getByRole('button', { name: 'Remove node torque' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await confirm('Save and remove the nodes');
  await note('Saved; the connector restarted.');
  if ((await page.getByLabel(/^Name, node/).count()) !== 1) throw new Error('the removed node came back');
});

await flow('switch a connection to manual addressing', async () => {
  await go('network', 'Network');
  await page.getByRole('button', { name: 'Change IPv4 settings of Wired connection 1' }).click();
  await page.getByLabel('Manual').check();
  await page.getByLabel('Address with prefix length').fill('192.168.1.50/24');
  await page.getByLabel('Gateway').fill('192.168.1.1');
  await page.getByLabel('Name server').fill('192.168.1.1');
  await page.getByRole('button', { name: 'Apply' }).click();
  await confirm('Apply the change');
  await note('Configuration updated successfully');
});

await flow('run a ping', async () => {
  await go('network', 'Network');
  await page.getByLabel('Host name or address').fill('127.0.0.1');
  await page.getByRole('button', { name: 'Run' }).click();
  await page.getByLabel('Output of the test').waitFor();
});

await flow('sign in at the portal and register', async () => {
  await go('portal', 'Cloud portal');
  await page.getByLabel('Portal address').fill(portal.url);
  await page.getByLabel('User name', { exact: true }).fill(portal.user);
  await page.getByLabel('Password', { exact: true }).fill(portal.password);
  await page.getByRole('button', { name: 'Sign in at the portal' }).click();
  await page.getByRole('heading', { name: 'Gateways at the portal' }).waitFor();
  await page.getByRole('button', { name: /^Register here/ }).first().click();
  await page.getByRole('button', { name: 'Register this gateway', exact: true }).click();
  await note('Registered.');
});

await flow('refuse a wrong current password, then change the password and back', async () => {
  await go('account', 'Account');
  const change = async (from, to) => {
    await page.getByLabel('Current password', { exact: true }).fill(from);
    await page.getByLabel('New password', { exact: true }).fill(to);
    await page.getByLabel('New password again', { exact: true }).fill(to);
    await page.getByRole('button', { name: 'Change the password' }).click();
  };
  await change('wrong', 'x');
  await page.getByText('incorrect current password').waitFor();
  await change(password, `${password}-2`);
  await note('The password was changed.');
  await change(`${password}-2`, password);
  await note('The password was changed.');
});

await flow('a confirmation works by keyboard alone', async () => {
  await go('upkeep', 'Upkeep');
  const reboot = page.getByRole('button', { name: 'Reboot the gateway' });
  await reboot.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Reboot the gateway?' });
  await dialog.waitFor();
  const focused = await page.evaluate(() => document.activeElement?.textContent);
  if (focused !== 'Cancel') throw new Error(`the dialog opened with the focus on ${focused}, not on Cancel`);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  if (!(await reboot.evaluate((el) => el === document.activeElement))) throw new Error('the focus did not return to the button');
});

await flow('log out', async () => {
  await page.getByRole('button', { name: 'Log out' }).first().click();
  await page.getByText('You are logged out.').waitFor();
  await page.goto(`${base}#/overview`);
  await page.getByRole('button', { name: 'Log in' }).waitFor();
});

await flow('repeated wrong passwords are told when to try again', async () => {
  for (let i = 0; i < 20; i++) {
    await page.getByLabel('Password', { exact: true }).fill(`wrong-${i}`);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.locator('.error').first().waitFor();
    const text = await page.locator('.error').first().textContent();
    if (/Too many failed log-ins/.test(text ?? '')) {
      await page.getByRole('button', { name: /^Try again in/ }).waitFor();
      return;
    }
    if (!/Wrong user name or password/.test(text ?? '')) throw new Error(`unexpected answer: ${text}`);
  }
  throw new Error('no 429 after 20 wrong passwords');
});

await context.close();
rmSync(profile, { recursive: true, force: true });
if (errors.length) {
  failed++;
  console.log(`FAIL script errors: ${errors.join('; ')}`);
}
console.log(`flows: ${failed ? `${failed} failed` : 'all passed'}`);
process.exit(failed ? 1 : 0);
