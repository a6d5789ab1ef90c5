// The page end to end, in Debian's headless Chromium, against the real service: what a
// person does, checked on the page and on what the service did (the settings files it wrote,
// the host programs it ran, the requests it sent to the portal), and every request and answer
// on the way checked against the API description by the contract proxy in between. Runs
// inside the namespaces of e2e/sandbox-run.sh, which sets TARVO_URL (the page, through the
// proxy), TARVO_SERVICE_URL (the service itself), TARVO_CONTRACT_REPORT (the proxy's
// mismatches), TARVO_PASSWORD and TARVO_CALLS (the stand-in host programs' calls, one a line,
// arguments separated by tabs).
//
//   node e2e/flows.mjs SCREENS_DIR
//
// First a screenshot of every screen into SCREENS_DIR (screens.mjs), with axe-core on each,
// then the bytes of a first and a repeat visit, then the flows, and last what the proxy
// found. Ends with "e2e: N passed, M failed, K skipped"; exits non-zero when a check failed.
// The portal flow is skipped while the service does not implement the portal sign-in.
import { execFileSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { appendFileSync, existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parse } from 'yaml';
import { measureVisits, openBrowser, settled, Skip, tally, VIEWPORT } from './browser.mjs';
import { startFakePortal } from './fake-portal.mjs';
import { expectNoAxeFindings, screens, shot } from './screens.mjs';

const base = process.env.TARVO_URL;
// The proxy decodes compressed answers to check them: bytes on the wire are the service's own.
const service = process.env.TARVO_SERVICE_URL ?? base;
const contractReport = process.env.TARVO_CONTRACT_REPORT;
const password = process.env.TARVO_PASSWORD;
const callsFile = process.env.TARVO_CALLS;
const out = process.argv[2];
if (!base || !password || !callsFile || !out) {
  console.error('usage: TARVO_URL=... TARVO_PASSWORD=... TARVO_CALLS=... node e2e/flows.mjs SCREENS_DIR');
  process.exit(2);
}
const failures = process.env.TARVO_E2E_FAILURES ?? tmpdir();
const etc = '/etc/tarvo-gateway';

const { page, problems, close } = await openBrowser(base);
const t = tally({
  onFailure: (name) => page.screenshot({ path: join(failures, `failure-${name.replace(/\W+/g, '-')}.png`), fullPage: true }).catch(() => {}),
});
const check = t.check;

// ---- what the service did ----

const settings = (name) => parse(readFileSync(join(etc, name), 'utf8'));
/** The stand-ins' calls so far, each as its argument vector with the program first. */
const calls = () =>
  readFileSync(callsFile, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => l.split('\t'));
/**
 * The calls made after `mark` (a count of calls) of `program`, directly or through sudo, each
 * as one tab-joined line as recorded.
 */
const callsSince = (mark, program) =>
  calls()
    .slice(mark)
    .filter((c) => c[0] === program || (c[0] === 'sudo' && c[1] === program))
    .map((c) => c.join('\t'));

function expectEqual(what, got, want) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

// ---- the page ----

/** Opens a screen afresh (reading everything again), also the one already shown. */
const go = async (path, title) => {
  const url = `${base}#/${path}`;
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await page.getByRole('heading', { level: 1, name: title }).waitFor();
  await settled(page);
};
const confirm = async (name) => {
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByRole('button', { name }).click();
};
const note = (text, timeout) => page.locator('.note', { hasText: text }).first().waitFor({ timeout });
const nav = (name) => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name, exact: true });
const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
const logIn = async () => {
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
};

/** A log-in straight at the service, as another browser would: its token. */
const serviceLogIn = async (pw) => {
  const r = await fetch(new URL('/api/v2/system/login', service), {
    method: 'POST',
    body: JSON.stringify({ username: 'admin', password: pw }),
  });
  if (r.status !== 200) throw new Error(`log-in answered ${r.status}`);
  return (await r.json()).message;
};
/** The status a protected read answers with this token. */
const serviceStatus = async (token) =>
  (await fetch(new URL('/api/v2/system/uuid', service), { headers: { Authorization: `Bearer ${token}` } })).status;

await check('a fresh install is set up from the page with the code shown at the device', async () => {
  const codeFile = '/var/lib/tarvo-gateway/setup.code';
  const code = readFileSync(codeFile, 'utf8').trim();
  const shown = code.match(/.{4}/g).join('-');
  for (const banner of ['/etc/issue.d/tarvo-webapi-setup.issue', '/run/motd.d/tarvo-webapi-setup']) {
    if (!readFileSync(banner, 'utf8').includes(shown)) throw new Error(`${banner} does not show the code`);
  }
  await page.goto(base);
  await page.getByRole('heading', { level: 1, name: 'Set the administrator password' }).waitFor();
  await expectNoAxeFindings(page, 'first setup');
  const fill = async (typed) => {
    await page.getByLabel('Setup code', { exact: true }).fill(typed);
    await page.getByLabel('New password', { exact: true }).fill(password);
    await page.getByLabel('New password again', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Set the password' }).click();
  };
  await fill('AAAA-AAAA-AAAA');
  await page.getByText('This is not the setup code the gateway shows.').waitFor();
  await fill(shown.toLowerCase());
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  if (existsSync(codeFile)) throw new Error('the setup code outlived the setup');
  expectEqual('the setup after it', await (await fetch(new URL('/api/v2/system/setup', service))).json(), { message: false });
  await page.evaluate(() => sessionStorage.clear());
});

await check('a refused token leads back to the log-in', async () => {
  await page.goto(base);
  const claims = Buffer.from(JSON.stringify({ exp: 4102444800, username: 'admin' })).toString('base64url');
  await page.evaluate((token) => sessionStorage.setItem('tarvo.session', token), `eyJhbGciOiJIUzI1NiJ9.${claims}.forged`);
  await page.goto(`${base}#/uplink`);
  await page.reload();
  await page.getByText('Your session has ended. Log in again.').first().waitFor();
});

await check('log in', async () => {
  await page.goto(base);
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  await expectNoAxeFindings(page, 'log-in');
  await logIn();
  const kept = await page.evaluate(() => [sessionStorage.getItem('tarvo.session'), localStorage.getItem('tarvo.session')]);
  if (!kept[0] || kept[1] !== null) throw new Error('the token is not kept for the tab alone');
});

await screens(page, base, out, check);

await check('the first load is small and a repeat visit fetches no file again', async () => {
  const signIn = async (p) => {
    const field = p.getByLabel('Password', { exact: true });
    if (await field.isVisible()) {
      await field.fill(password);
      await p.getByRole('button', { name: 'Log in' }).click();
    }
    await p.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
  };
  const total = (rows) => rows.reduce((s, r) => s + r.bytes, 0);
  const show = (rows) =>
    rows.map((r) => `  ${new URL(r.url).pathname} ${r.status}${r.cached ? ' (cache)' : ''} ${r.encoding || 'identity'} ${r.bytes} B`).join('\n');
  // Over gzip, as browsers ask a gateway on the network; then as Chromium asks loopback.
  const gzip = await measureVisits(service, signIn, { acceptEncoding: 'gzip, deflate' });
  console.log(`first load over gzip: ${total(gzip.first)} bytes on the wire\n${show(gzip.first)}`);
  const { first, repeat } = await measureVisits(service, signIn);
  console.log(`first load: ${total(first)} bytes on the wire\n${show(first)}`);
  console.log(`repeat visit: ${total(repeat)} bytes on the wire\n${show(repeat)}`);
  for (const load of [gzip.first, first])
    if (total(load) > 30 * 1024) throw new Error(`a first load took ${total(load)} bytes, more than 30 KB`);
  const fetched = repeat.filter((r) => new URL(r.url).pathname.startsWith('/assets/') && (!r.cached || r.bytes > 0));
  if (fetched.length) throw new Error(`the repeat visit fetched ${fetched.map((r) => r.url).join(', ')} again`);
  const index = repeat.find((r) => new URL(r.url).pathname === '/');
  if (!index || !(index.status === 304 || index.cached)) throw new Error(`the page itself was sent again: ${JSON.stringify(index)}`);
});

await check('change an uplink setting: the file on disk changes, the rest stays', async () => {
  const before = settings('amqpConfig.yaml');
  await go('uplink', 'AMQP uplink');
  await page.getByLabel('Queue', { exact: true }).fill('line-7');
  await page.getByRole('button', { name: 'Save' }).click();
  await note('Saved.');
  expectEqual('amqpConfig.yaml', settings('amqpConfig.yaml'), { ...before, queue: 'line-7' });
  expectEqual('the focus after saving', await focused(), 'Save');
  await page.getByRole('button', { name: /^Show uplink log/ }).click();
  await page.getByLabel(/^uplink log/).waitFor();
  expectEqual('the focus after showing the log', await focused(), 'Refresh uplink log (last 100 lines)');
  await page.reload();
  expectEqual('the queue shown after a reload', await page.getByLabel('Queue', { exact: true }).inputValue(), 'line-7');
});

await check('a line written to a log appears in the page within a second, filtered and paused', async () => {
  await go('uplink', 'AMQP uplink');
  await page.getByRole('button', { name: 'Follow the uplink log live' }).click();
  await page.getByText('Following live.').waitFor();
  const view = page.getByLabel('the uplink log, live');
  const line = `flow line ${Date.now()}`;
  const written = Date.now();
  appendFileSync('/var/log/amqpLogs.log', `${line}\n`);
  await view.getByText(line).waitFor({ timeout: 1000 });
  console.log(`a line written to the log was shown after ${Date.now() - written} ms`);
  await page.getByLabel('Show only lines with').fill('flow line');
  expectEqual('the filtered view', await view.textContent(), line);
  await page.getByRole('button', { name: 'Pause' }).click();
  appendFileSync('/var/log/amqpLogs.log', 'flow line while paused\n');
  // Paused: the view keeps what it showed; resumed, the line kept meanwhile shows.
  await page.getByRole('button', { name: 'Resume' }).click();
  await view.getByText('flow line while paused').waitFor();
  await page.getByRole('button', { name: 'Stop following' }).click();
});

await check('the overview shows every service, and stops and starts one', async () => {
  await go('overview', 'Overview');
  const services = page.getByRole('table');
  await services.getByRole('row', { name: /^Buffer running/ }).waitFor();
  await services.getByRole('row', { name: /^OPC UA connector 1 / }).waitFor();
  const mark = calls().length;
  await page.getByRole('button', { name: 'Stop the Buffer' }).click();
  await page.getByRole('dialog', { name: 'Stop the Buffer?' }).getByRole('button', { name: 'Stop the Buffer' }).click();
  await services.getByRole('row', { name: /^Buffer stopped/ }).waitFor();
  await page.getByRole('button', { name: 'Start the Buffer' }).click();
  await services.getByRole('row', { name: /^Buffer running/ }).waitFor();
  expectEqual('the calls', callsSince(mark, 'systemctl').filter((c) => !c.includes('\tshow\t') && !c.includes('is-active')), [
    'sudo\tsystemctl\tstop\ttarvo-buffer.service',
    'sudo\tsystemctl\tstart\ttarvo-buffer.service',
  ]);
});

await check('typed changes are not lost: leaving asks first, reload warns', async () => {
  await go('uplink', 'AMQP uplink');
  await page.getByLabel('Queue', { exact: true }).fill('typed-but-not-saved');
  await page.getByText('Unsaved changes').waitFor();
  const warned = await page.evaluate(() => {
    const e = new Event('beforeunload', { cancelable: true });
    dispatchEvent(e);
    return e.defaultPrevented;
  });
  if (!warned) throw new Error('a reload would not be warned about');
  await nav('Buffer').click();
  const ask = page.getByRole('dialog', { name: 'Leave without saving?' });
  await ask.waitFor();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'hidden' });
  expectEqual('the address after staying', new URL(page.url()).hash, '#/uplink');
  expectEqual('the typed value after staying', await page.getByLabel('Queue', { exact: true }).inputValue(), 'typed-but-not-saved');
  await nav('Buffer').click();
  await confirm('Leave without saving');
  await page.getByRole('heading', { level: 1, name: 'Buffer' }).waitFor();
  expectEqual('queue in amqpConfig.yaml', settings('amqpConfig.yaml').queue, 'line-7');
});

await check('a session that ends keeps the form and returns to it after the log-in', async () => {
  await go('uplink', 'AMQP uplink');
  await page.getByLabel('Queue', { exact: true }).fill('after-relogin');
  const token = await page.evaluate(() => sessionStorage.getItem('tarvo.session'));
  await page.evaluate((t) => sessionStorage.setItem('tarvo.session', `${t.split('.').slice(0, 2).join('.')}.forged`), token);
  await page.getByRole('button', { name: 'Save' }).click();
  const again = page.getByRole('dialog', { name: 'Gateway administration' });
  await again.getByText('Your session has ended.').waitFor();
  await again.getByLabel('Password', { exact: true }).fill(password);
  await again.getByRole('button', { name: 'Log in' }).click();
  await again.waitFor({ state: 'hidden' });
  expectEqual('the typed value after the log-in', await page.getByLabel('Queue', { exact: true }).inputValue(), 'after-relogin');
  await page.waitForFunction(() => document.activeElement?.textContent === 'Save');
  await page.getByRole('button', { name: 'Save' }).click();
  await note('Saved.');
  expectEqual('queue in amqpConfig.yaml', settings('amqpConfig.yaml').queue, 'after-relogin');
});

await check('change the buffer settings and remove a category', async () => {
  await go('buffer', 'Buffer');
  const mark = calls().length;
  await page.getByLabel('gRPC port').fill('50101');
  await page.getByRole('button', { name: 'Remove press' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await note('Saved.');
  const file = settings('bufferConfig.yaml');
  expectEqual('grpc_port in bufferConfig.yaml', file.grpc_port, 50101);
  // A write keeps the entries its body does not name: the category stays, with no patterns.
  expectEqual('patterns of the removed category', file.category_patterns?.press, []);
  expectEqual('restarts', callsSince(mark, 'systemctl'), ['sudo\tsystemctl\trestart\ttarvo-buffer.service']);
  await page.reload();
  expectEqual('the port shown after a reload', await page.getByLabel('gRPC port').inputValue(), '50101');
  // The category stays in the file without patterns; the page lists it apart, not as a row.
  if (await page.getByRole('button', { name: 'Remove press' }).count()) throw new Error('the removed category came back as a row');
  await page.getByText('Removed, kept in the file without patterns: press.').waitFor();
});

await check('add an OPC UA connector with two nodes, then remove one node', async () => {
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
  const heading = page.getByRole('heading', { level: 1, name: /^OPC UA connector \d+$/ });
  await heading.waitFor();
  const id = (await heading.textContent()).replace(/\D+/g, '');
  await note(`Connector ${id} was added. Connector ${id} runs.`);
  const file = `opcuaConfig_${id}.yaml`;
  const added = settings(file);
  expectEqual(`description in ${file}`, added.description, 'Flow test');
  expectEqual(`url_opcua in ${file}`, added.opcuaoption.url_opcua, 'opc.tcp://10.0.0.9:4840');
  expectEqual(`node ids in ${file}`, Object.entries(added.opcuaoption.nodes ?? {}).map(([k, v]) => [k, v.nodeid]).sort(), [
    ['speed', 'ns=2;s=Flow.speed'],
    ['torque', 'ns=2;s=Flow.torque'],
  ]);

  await page.getByLabel('Name, node 2').waitFor();
  const mark = calls().length;
  await page.getByRole('button', { name: 'Remove node torque' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await confirm('Save and remove the nodes');
  await note('Saved; the connector restarted.');
  expectEqual(`nodes in ${file}`, Object.keys(settings(file).opcuaoption.nodes ?? {}), ['speed']);
  const restarts = callsSince(mark, 'systemctl').filter((c) => c.includes('\trestart\t'));
  if (!restarts.length || restarts.some((c) => c !== `sudo\tsystemctl\trestart\ttarvo-opcua@${id}`))
    throw new Error(`restarts: got ${JSON.stringify(restarts)}, want only those of connector ${id}`);
  if ((await page.getByLabel(/^Name, node/).count()) !== 1) throw new Error('the removed node came back');

  // A connector that never wrote a log: the removal's last step fails, and the page says
  // what that means.
  await go('opcua', 'OPC UA connectors');
  await page.getByRole('button', { name: `Remove connector ${id} (Flow test)` }).click();
  await confirm('Remove the connector');
  await note(`Connector ${id} was removed: its settings are deleted and its service is stopped and disabled.`);
  await page.getByText('Only its log file was missing already').waitFor();
  if (existsSync(join(etc, file))) throw new Error(`${file} is still there`);
  // The list is read back after the note: wait for the connector to leave it.
  await page.getByRole('button', { name: `Remove connector ${id} (Flow test)` }).waitFor({ state: 'detached' });
});

await check('a screen that fails to render leaves the rest of the page working', async () => {
  await page.route('**/api/v2/services/opcua/config', (r) =>
    r.fulfill({ status: 200, contentType: 'application/json', body: '{"message":"not a list"}' }),
  );
  try {
    await go('opcua', 'This screen failed');
    await nav('Overview').click();
    await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
  } finally {
    await page.unroute('**/api/v2/services/opcua/config');
  }
  // The failure is the point of this check, not a fault of the page.
  const i = problems.findIndex((p) => p.includes('not a function'));
  if (i >= 0) problems.splice(i, 1);
});

/** The guarded change as the service reads it now (through the proxy, with the page's token). */
const pendingChange = async () => {
  const token = await page.evaluate(() => sessionStorage.getItem('tarvo.session'));
  const res = await fetch(new URL('/api/v2/system/networks/pending', base), { headers: { Authorization: `Bearer ${token}` } });
  return (await res.json()).message;
};
/** Holds the page's confirmations of a network change until `release` is called. */
const holdConfirmations = async (p = page) => {
  let release;
  const held = new Promise((r) => (release = r));
  const passed = [];
  await p.route('**/api/v2/system/networks/pending/confirm', (r) => {
    const done = held.then(() => r.continue()).catch(() => {});
    passed.push(done);
    return done;
  });
  return async () => {
    release();
    // Let every held request through before the route goes: a request whose page closed meanwhile is dropped.
    await Promise.all(passed);
    await p.unroute('**/api/v2/system/networks/pending/confirm');
  };
};
const CHECKPOINT = /^Checkpoint(Create|Destroy|Rollback)$/;
/** NetworkManager's checkpoints the service made, kept or rolled back since `mark`, with their arguments. */
const checkpointCalls = (mark) =>
  callsSince(mark, 'busctl')
    .map((c) => c.split('\t'))
    .filter((c) => c.some((a) => CHECKPOINT.test(a)));
const changeIpv4 = async (address) => {
  await page.getByRole('button', { name: 'Change IPv4 settings of Wired connection 1' }).click();
  await page.getByLabel('Manual').check();
  await page.getByLabel('Address with prefix length').fill(address);
  await page.getByLabel('Gateway').fill('192.168.1.1');
  await page.getByLabel('Name server').fill('192.168.1.2');
  await page.getByRole('button', { name: 'Apply' }).click();
};
const KEPT = 'The change is kept: the new settings of “Wired connection 1” stay.';

await check('switch a connection to manual addressing: guarded, counted down, kept, read back', async () => {
  await go('network', 'Network');
  const mark = calls().length;
  const release = await holdConfirmations();
  try {
    await changeIpv4('192.168.1.50/24');
    // What will change is shown before anything is run.
    const changes = page.getByRole('dialog').getByRole('table', { name: 'What changes' });
    await changes.getByRole('cell', { name: '192.168.1.50/24' }).waitFor();
    await confirm('Apply the change');
    const timer = page.getByRole('timer');
    await timer.waitFor();
    const shown = (await timer.textContent()) ?? '';
    if (!/come back by themselves in [12]:\d\d/.test(shown)) throw new Error(`no countdown: ${shown}`);
    await page.getByRole('button', { name: 'Undo now' }).waitFor();
    await shot(page, out, 'network-change');
    await expectNoAxeFindings(page, 'network change under way');
    expectEqual('state while the confirmation waits', (await pendingChange())?.state, 'pending');
  } finally {
    await release();
  }
  await page.getByText(KEPT).waitFor();
  expectEqual('state read back', (await pendingChange())?.state, 'confirmed');
  // What the connection reads back afterwards.
  await page.getByRole('article').getByText('192.168.1.50/24').waitFor();
  const con = 'Wired connection 1';
  expectEqual(
    'nmcli calls that change the connection',
    callsSince(mark, 'nmcli').filter((c) => /^nmcli\tcon\t(mod|down|up)\t/.test(c)),
    [
      ['nmcli', 'con', 'mod', con, 'ipv4.method', 'manual', 'ipv4.addresses', '192.168.1.50/24', 'ipv4.gateway', '192.168.1.1', 'ipv4.dns', '192.168.1.2'],
      ['nmcli', 'con', 'down', con],
      ['nmcli', 'con', 'up', con],
    ].map((c) => c.join('\t')),
  );
  const cp = checkpointCalls(mark);
  expectEqual('checkpoint calls', cp.map((c) => c.find((a) => CHECKPOINT.test(a))), ['CheckpointCreate', 'CheckpointDestroy']);
  if (!cp[0].includes('120')) throw new Error(`the checkpoint was not taken for 120 s: ${cp[0].join(' ')}`);
});

await check('a change under way shows in another tab, which can keep it', async () => {
  await go('network', 'Network');
  const release = await holdConfirmations();
  const other = await page.context().newPage();
  try {
    await changeIpv4('192.168.1.51/24');
    await confirm('Apply the change');
    await page.getByRole('timer').waitFor();
    expectEqual('state while the confirmation waits', (await pendingChange())?.state, 'pending');
    await other.goto(`${base}#/network`);
    await other.getByLabel('Password', { exact: true }).fill(password);
    await other.getByRole('button', { name: 'Log in' }).click();
    await other.getByText('A change of the network settings waits for confirmation.').waitFor();
    await other.getByRole('timer').waitFor();
    await other.getByRole('button', { name: 'Keep the change' }).click();
    await other.getByText(KEPT).waitFor();
  } finally {
    await other.close();
    await release();
  }
  // The first tab's held confirmation now finds the change kept already, and says so.
  await page.getByText(KEPT).waitFor();
  expectEqual('state read back', (await pendingChange())?.state, 'confirmed');
});

await check('undo a change under way at once, on a phone, by keyboard', async () => {
  await go('network', 'Network');
  const mark = calls().length;
  const release = await holdConfirmations();
  await page.setViewportSize({ width: 390, height: 844 });
  const sideways = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  try {
    await changeIpv4('192.168.1.52/24');
    await page.getByRole('dialog').getByRole('table', { name: 'What changes' }).waitFor();
    expectEqual('sideways scroll with the change shown', await sideways(), 0);
    await confirm('Apply the change');
    const undo = page.getByRole('button', { name: 'Undo now' });
    await undo.waitFor();
    expectEqual('sideways scroll with the countdown', await sideways(), 0);
    await expectNoAxeFindings(page, 'phone network change under way');
    await shot(page, out, 'phone-network-change');
    await undo.focus();
    await page.keyboard.press('Enter');
    await page.getByText('The change was undone: the old settings of “Wired connection 1” are back.').waitFor();
  } finally {
    await page.setViewportSize(VIEWPORT);
    await release();
  }
  expectEqual('state read back', (await pendingChange())?.state, 'undone');
  await page.getByRole('article').getByText('192.168.1.51/24').waitFor();
  expectEqual('checkpoint calls', checkpointCalls(mark).map((c) => c.find((a) => CHECKPOINT.test(a))), ['CheckpointCreate', 'CheckpointRollback']);
});

await check('a change the page cannot confirm comes back by itself at its deadline, and the page says so', async () => {
  await go('network', 'Network');
  const mark = calls().length;
  // A short deadline, and a gateway the page does not reach once the change is made.
  const put = /\/api\/v2\/system\/networks\/[^/?]+\?rollback=/;
  await page.route(put, (r) => r.continue({ url: r.request().url().replace(/rollback=\d+/, 'rollback=10') }));
  await page.route('**/api/v2/system/networks/pending/confirm', (r) => r.abort('connectionrefused'));
  try {
    await changeIpv4('192.168.1.53/24');
    await confirm('Apply the change');
    await page.getByRole('timer').waitFor();
    await page
      .getByText('The change was not confirmed in time: the old settings of “Wired connection 1” came back by themselves.')
      .waitFor({ timeout: 40_000 });
  } finally {
    await page.unroute(put);
    await page.unroute('**/api/v2/system/networks/pending/confirm');
  }
  await page.getByRole('link', { name: new URL(base).origin + '/' }).waitFor();
  expectEqual('state read back', (await pendingChange())?.state, 'expired');
  await page.getByRole('article').getByText('192.168.1.51/24').waitFor();
  const cp = checkpointCalls(mark);
  expectEqual('checkpoint calls', cp.map((c) => c.find((a) => CHECKPOINT.test(a))), ['CheckpointCreate']);
  if (!cp[0].includes('10')) throw new Error(`the checkpoint was not taken for 10 s: ${cp[0].join(' ')}`);
});

await check('the page may confirm at another address of the gateway, and reads its answer there', async () => {
  // The service itself, not the proxy the page came through: another origin, as the
  // gateway's new address is after a change of it.
  const other = new URL(service).origin;
  if (other === new URL(base).origin) throw new Skip('the service has no second origin here');
  const url = `${other}/api/v2/system/networks/pending/confirm`;
  await page.route(url, (r) => r.continue());
  try {
    await go('network', 'Network');
    const answer = await page.evaluate(async (u) => {
      const res = await fetch(u, {
        method: 'POST',
        mode: 'cors',
        credentials: 'omit',
        headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify({ secret: 'A'.repeat(43) }),
      });
      return [res.status, await res.text()];
    }, url);
    // Readable there (not blocked by the page's policy nor by the browser), and a wrong secret keeps nothing.
    expectEqual('answer at the other origin', answer, [401, JSON.stringify({ error: 'invalid confirmation secret' })]);
  } finally {
    await page.unroute(url);
  }
});

await check('closing the IPv4 editor with changes asks first', async () => {
  await go('network', 'Network');
  const open = page.getByRole('button', { name: 'Change IPv4 settings of Wired connection 1' });
  await open.click();
  await page.getByLabel('Automatic (DHCP)').check();
  await page.getByRole('button', { name: 'Close of Wired connection 1' }).click();
  await confirm('Cancel');
  await page.getByRole('button', { name: 'Apply' }).waitFor();
  await page.getByRole('button', { name: 'Close of Wired connection 1' }).click();
  await confirm('Close without applying');
  await open.waitFor();
});

await check('run a ping', async () => {
  await go('network', 'Network');
  const mark = calls().length;
  await page.getByLabel('Host name or address').fill('10.0.0.1');
  await page.getByRole('button', { name: 'Run' }).click();
  await page.getByLabel('Output of the test').getByText('4 packets transmitted, 4 received').waitFor();
  expectEqual('ping calls', callsSince(mark, 'ping'), ['ping\t-c\t4\t10.0.0.1']);
});

await check('sign in at a portal, create a gateway there, register and deregister', async () => {
  const probe = await fetch(new URL('/api/v2/tarvo/login', base), {
    method: 'POST',
    headers: { Authorization: `Bearer ${await page.evaluate(() => sessionStorage.getItem('tarvo.session'))}`, 'Content-Type': 'application/json' },
    body: '{}',
  });
  if (probe.status === 501) throw new Skip('the service does not implement the portal sign-in yet (501)');

  const portal = await startFakePortal();
  try {
    await portalFlow(portal);
  } finally {
    await portal.close();
  }
});

async function portalFlow(portal) {
  const seen = (method, path) => portal.requests.filter((r) => r.method === method && r.path === `/api/v1/gateway${path}`);
  await go('portal', 'Cloud portal');

  // A refused sign-in is shown next to the form and changes nothing.
  await page.getByLabel('Portal address').fill(portal.url);
  await page.getByLabel('User name', { exact: true }).fill(portal.user);
  await page.getByLabel('Password', { exact: true }).fill('wrong');
  await page.getByRole('button', { name: 'Sign in at the portal' }).click();
  await page.getByText('AxiosError 401: wrong user name or password').waitFor();

  const mark = calls().length;
  await page.getByLabel('Password', { exact: true }).fill(portal.password);
  await page.getByRole('button', { name: 'Sign in at the portal' }).click();
  await page.getByRole('heading', { name: 'Gateways at the portal' }).waitFor();
  const signin = seen('POST', '/users/signin').at(-1);
  expectEqual('sign-in body', signin?.body, JSON.stringify({ password: portal.password, username: portal.user }));
  expectEqual('sign-in content type', signin?.contentType, 'application/json');
  // The token and the portal's address reach every connector, which restarts.
  const connector = settings('opcuaConfig_1.yaml');
  expectEqual('api_key of connector 1', connector.api_key, portal.token);
  expectEqual('baseurl of connector 1', connector.opcuaoption.baseurl, portal.url.replace(/^http:\/\//, ''));
  if (!callsSince(mark, 'systemctl').includes('sudo\tsystemctl\trestart\ttarvo-opcua@1'))
    throw new Error('connector 1 did not restart after the sign-in');

  const list = page.getByRole('table', { name: 'Gateways at the portal' });
  await list.getByRole('cell', { name: 'Hall 3 gateway', exact: true }).waitFor();
  expectEqual('list requests', seen('GET', '/gateways').map((r) => r.authorization), [`Bearer ${portal.token}`]);

  await page.getByLabel('Description', { exact: true }).fill('Line 9 gateway');
  await page.getByLabel('Customer identifier').fill('acme');
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await note('The gateway was created at the portal.');
  expectEqual('create body', seen('POST', '/gateways').at(-1)?.body, JSON.stringify({ customerId: 'acme', description: 'Line 9 gateway' }));
  await list.getByRole('cell', { name: 'Line 9 gateway', exact: true }).waitFor();
  await shot(page, out, 'portal-signed-in');

  const amqpBefore = settings('amqpConfig.yaml');
  await page.getByRole('button', { name: 'Register here as Line 9 gateway' }).click();
  // The pick lands with the next rendering, not with the click.
  await page
    .waitForFunction(() => document.getElementById('reg-id')?.value === 'gw-102', null, { timeout: 5_000 })
    .catch(() => {});
  expectEqual('portal gateway picked', await page.getByLabel('Portal identifier').inputValue(), 'gw-102');
  await page.getByLabel('Gateway identifier', { exact: true }).fill('hall-9');
  await page.getByRole('button', { name: 'Register this gateway', exact: true }).click();
  await note(`Registered. Gateway identifier ${portal.registration.uuid}, AMQP virtual host ${portal.registration.vhost}.`);
  const link = seen('PUT', '/gateways/register').at(-1);
  expectEqual('link body', link?.body, JSON.stringify({ gatewayId: 'gw-102', gatewayUID: 'hall-9' }));
  expectEqual('link authorisation', link?.authorization, `Bearer ${portal.token}`);
  expectEqual('amqpConfig.yaml after the registration', settings('amqpConfig.yaml'), {
    ...amqpBefore,
    gatewayuid: portal.registration.uuid,
    url: { ...amqpBefore.url, amqp_vhost: portal.registration.vhost },
  });
  await page.getByText(`Current gateway identifier: ${portal.registration.uuid} (registered)`).waitFor();

  await page.getByRole('button', { name: 'Deregister this gateway' }).click();
  await confirm('Deregister');
  await note('The gateway was deregistered.');
  expectEqual('deregister body', seen('DELETE', '/gateways/register').at(-1)?.body, JSON.stringify({ gatewayUID: portal.registration.uuid }));
  expectEqual('gatewayuid after the deregistration', settings('amqpConfig.yaml').gatewayuid, 'NOT_INITIALIZED');
  await page.getByText('Current gateway identifier: NOT_INITIALIZED (not registered)').waitFor();
}

await check('refuse a wrong current password, then change the password and back', async () => {
  await go('account', 'Account');
  const change = async (from, to) => {
    await page.getByLabel('Current password', { exact: true }).fill(from);
    await page.getByLabel('New password', { exact: true }).fill(to);
    await page.getByLabel('New password again', { exact: true }).fill(to);
    await page.getByRole('button', { name: 'Change the password' }).click();
  };
  await change(password, 'x');
  await page.getByText('Use at least 8 characters.').first().waitFor();
  await change('wrong', 'long-enough-9');
  await page.getByText('incorrect current password').waitFor();
  await page.getByText('Nothing was changed').waitFor();
  // A session of another browser, opened before the change.
  const other = await serviceLogIn(password);
  await change(password, `${password}-2`);
  await note('The password was changed.');
  if ((await serviceStatus(other)) !== 200) throw new Error('a password change alone ended another session');
  const own = await page.evaluate(() => sessionStorage.getItem('tarvo.session'));
  await page.getByRole('button', { name: 'End all other sessions' }).click();
  await note('Every other session has ended; this page signed in again.');
  expectEqual('the other session after ending all', await serviceStatus(other), 401);
  expectEqual("the page's old token after ending all", await serviceStatus(own), 401);
  const renewed = await page.evaluate(() => sessionStorage.getItem('tarvo.session'));
  if (!renewed || renewed === own) throw new Error('the page did not sign in again');
  await change(`${password}-2`, password);
  await note('The password was changed.');
  await go('overview', 'Overview');
});

await check('a mode switch is reported as the mode check reads it afterwards', async () => {
  await go('overview', 'Overview');
  await page.getByText('Online mode', { exact: true }).waitFor();
  // The stand-in curl hands out the install script whose digest the run configures.
  await page.getByRole('button', { name: 'Switch to local mode' }).click();
  await confirm('Switch to local mode');
  await note('Switched to local mode; the mode check confirms it.', 30_000);
  await page.getByText('Local mode', { exact: true }).waitFor();
  const mark = calls().length;
  await page.getByRole('button', { name: 'Switch to online mode' }).click();
  await confirm('Switch to online mode');
  await note('Switched to online mode; the mode check confirms it.', 30_000);
  await page.getByText('Online mode', { exact: true }).waitFor();
  expectEqual(
    'units started',
    callsSince(mark, 'systemctl').filter((c) => c.includes('\tstart\t')),
    ['sudo\tsystemctl\tstart\ttarvo-buffer.service', 'sudo\tsystemctl\tstart\ttarvo-amqp.service'],
  );
});

await check('the HTTPS certificate is shown and replaced with uploaded PEM files', async () => {
  await go('upkeep', 'Upkeep');
  const shown = page.locator('#certificate-facts .fingerprint');
  const kept = () => new X509Certificate(readFileSync(join(etc, 'webapi-tls.crt'))).fingerprint256;
  await shown.waitFor();
  expectEqual('fingerprint shown', await shown.textContent(), kept());
  const dir = mkdtempSync(join(tmpdir(), 'cert-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '30',
    '-subj', '/CN=gateway.example', '-keyout', join(dir, 'gw.key'), '-out', join(dir, 'gw.crt')], { stdio: 'ignore' });
  const other = join(dir, 'other.key');
  execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', other], { stdio: 'ignore' });
  await page.getByLabel('Certificate (chain)').setInputFiles(join(dir, 'gw.crt'));
  await page.getByLabel('Private key').setInputFiles(other);
  await page.getByRole('button', { name: 'Replace the certificate' }).click();
  await page.locator('#certificate-outcome .error').getByText("the key is not the certificate's").waitFor();
  const wanted = new X509Certificate(readFileSync(join(dir, 'gw.crt'))).fingerprint256;
  if (kept() === wanted) throw new Error('a mismatched pair was kept');
  await page.getByLabel('Private key').setInputFiles(join(dir, 'gw.key'));
  await page.getByRole('button', { name: 'Replace the certificate' }).click();
  await note('The new certificate is in use for every new connection. Reload the page to see it in the browser.');
  expectEqual('fingerprint kept', kept(), wanted);
  await page.locator('#certificate-facts').getByText(wanted).waitFor();
  await page.locator('#certificate-facts').getByText('CN=gateway.example').waitFor();
});

await check('a reboot is reported once the gateway went away and came back', async () => {
  await go('upkeep', 'Upkeep');
  await page.getByRole('button', { name: 'Reboot the gateway' }).click();
  await confirm('Reboot');
  await note('The gateway went away and answers again: it has restarted.', 120_000);
  expectEqual('reboot calls', callsSince(0, 'reboot'), ['reboot\tnow']);
});

await check('a confirmation works by keyboard alone', async () => {
  await go('upkeep', 'Upkeep');
  const mark = calls().length;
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
  expectEqual('reboot calls after a cancelled confirmation', callsSince(mark, 'reboot'), []);
});

await check('log out', async () => {
  const token = await page.evaluate(() => sessionStorage.getItem('tarvo.session'));
  await page.getByRole('button', { name: 'Log out' }).first().click();
  await page.getByText('You are logged out.').waitFor();
  if (await page.evaluate(() => sessionStorage.getItem('tarvo.session'))) throw new Error('the token outlived the log-out');
  expectEqual('the token after the log-out', await serviceStatus(token), 401);
  await page.goto(`${base}#/overview`);
  await page.getByRole('button', { name: 'Log in' }).waitFor();
});

await check('repeated wrong passwords are told when to try again', async () => {
  for (let i = 0; i < 20; i++) {
    await page.getByLabel('Password', { exact: true }).fill(`wrong-${i}`);
    await page.getByRole('button', { name: 'Log in' }).click();
    await settled(page);
    const error = page.locator('.error').first();
    await error.waitFor();
    const text = (await error.textContent()) ?? '';
    if (/Too many failed log-ins/i.test(text)) {
      await page.getByRole('button', { name: /^Try again in/ }).waitFor();
      return;
    }
    if (!/Wrong user name or password/.test(text)) throw new Error(`unexpected answer: ${text}`);
  }
  throw new Error('no 429 after 20 wrong passwords');
});

await close();
await check('the page asked only the gateway and ran without script errors', async () => {
  if (problems.length) throw new Error(problems.join('; '));
});
await check('every request and answer on the way matched the API description', async () => {
  if (!contractReport) throw new Skip('no contract proxy in between (TARVO_CONTRACT_REPORT is not set)');
  const mismatches = readFileSync(contractReport, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  if (!mismatches.length) return;
  for (const m of mismatches) {
    console.log(`  ${m.request}${m.status ? ` -> ${m.status}` : ''}`);
    for (const v of m.violations) console.log(`    ${v.severity}: ${v.location.join('.')}: ${v.message}`);
  }
  throw new Error(`${mismatches.length} requests or answers differ from docs/openapi.yaml (listed above; build/e2e/contract.jsonl)`);
});
process.exit(t.summary() ? 0 : 1);
