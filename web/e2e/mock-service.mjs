// A stand-in of the gateway service for working on the page without a gateway: serves the
// built page and answers every API route from memory, with the sample gateway's settings.
// It follows the service's answers (envelopes, status codes, the bodies that leave the
// envelope), not its inner working; nothing is written to disk and no program is run.
//
//   npm run build && npm run mock            # http://127.0.0.1:8080/, admin password "admin"
//   PORT=8081 MOCK_PASSWORD=secret npm run mock
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { parse } from 'yaml';

const dist = new URL('../dist/', import.meta.url).pathname;
const port = Number(process.env.PORT ?? 8080);
let password = process.env.MOCK_PASSWORD ?? 'admin';

const amqp = {
  url: {
    amqp_protocol: 'amqps',
    amqp_host: 'amqp.example.net',
    amqp_port: '5671',
    amqp_user: 'gateway',
    amqp_password: 'change-me',
    amqp_vhost: 'NOT_INITIALIZED',
  },
  debugmode: false,
  queue: 'gateway-data',
  queuewidth: '100',
  gatewayuid: 'NOT_INITIALIZED',
  pullrate: '500',
};
const buffer = {
  memorybuffer: 1024,
  persistancebuffer: 8192,
  debugmode: false,
  valuethreshold: 1000,
  blockcachesize: 64,
  grpc_port: 50100,
  namespace: 'gateway',
  whitelist_tag_patterns: ['t_*', 'p_*'],
  category_patterns: { press: ['p_*', 'pressure_*'], temp: ['t_*'] },
  healthcheck: true,
};
const BUFFER_NAMES = {
  memorybuffer: 'MemoryBuffer',
  persistancebuffer: 'PersistanceBuffer',
  debugmode: 'DebugMode',
  valuethreshold: 'ValueThreshold',
  blockcachesize: 'BlockCacheSize',
  grpc_port: 'GrpcPort',
  namespace: 'Namespace',
  whitelist_tag_patterns: 'WhiteListTagPatterns',
  category_patterns: 'CategoryPatterns',
  healthcheck: 'HealthCheck',
};
const influx = {
  influxdb_name: 'gateway',
  influxdb_url: 'http://127.0.0.1:8086',
  influxdb_username: 'gateway',
  influxdb_password: 'change-me',
  debugmode: false,
};
const connector = (id, description, nodes) => ({
  service_id: id,
  grpc_urls: ['127.0.0.1:50100'],
  authenticationoption: { username: '', password: '', encryptmethod: 'None', signmethod: 'None', authmode: 'Anonymous' },
  debugmode: false,
  opcuaoption: {
    url_opcua: 'opc.tcp://192.168.10.20:4840',
    readcycle: '1s',
    monitorinterval: 1000,
    samplinginterval: 250,
    deadbandvalue: 0.5,
    monitorworkers: 4,
    monitorenabled: true,
    intervalenabled: true,
    browseenabled: false,
    nodes,
    rootnode: 'ns=2;s=Line1',
    maxstorednodes: 1000,
    endpointmustexist: false,
    createdpendpoint: '',
    baseurl: '',
    gencert: false,
    keyfile: '',
    certfile: '',
  },
  description,
  gatewayuid: 'NOT_INITIALIZED',
  api_key: '',
  version: '1.0.0',
});
const opcua = new Map([
  [
    '1',
    connector('1', 'Press line 1', {
      pressure: { nodeid: 'ns=2;s=Line1.Pressure', mongoid: '', path: 'Line1/Pressure' },
      temperature: { nodeid: 'ns=2;s=Line1.Temperature', mongoid: '', path: 'Line1/Temperature' },
    }),
  ],
  ['2', connector('2', 'Paint shop', null)],
]);
const running = new Map([
  ['1', true],
  ['2', false],
]);
/** The last guarded network change. */
let change = null;
const networks = [
  { name: 'Wired connection 1', active: 'activated', method: 'auto', dns: '192.168.1.1', gateway: '192.168.1.1', address: '192.168.1.10/24' },
  { name: 'Service port', active: '', method: 'manual', dns: '', gateway: '', address: '' },
];
const portalGateways = [
  { _id: '64f1c0a2', name: 'Hall 3 gateway', gatewayUID: 'b7e1d6a0-5a3c-4c1e-8f7a-2d1c9e0f4a11', customerId: 'acme' },
  { _id: '64f1c0b7', name: 'Spare gateway', gatewayUID: '', customerId: 'acme' },
];
let online = true;
let failures = 0;
let blockedUntil = 0;
const tokens = new Set();
const portalTokens = new Set();

const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const logLines = (what) =>
  Array.from({ length: 100 }, (_, i) => `2024/05/01 10:${String(Math.floor(i / 2)).padStart(2, '0')}:${String((i * 7) % 60).padStart(2, '0')} ${what}: cycle ${i + 1} ok`).join('\n');

function merge(file, body) {
  for (const [k, v] of Object.entries(body)) {
    if (v && typeof v === 'object' && !Array.isArray(v) && file[k] && typeof file[k] === 'object' && !Array.isArray(file[k])) merge(file[k], v);
    else file[k] = v;
  }
}

function yamlBody(text) {
  if (text.trim() === '') throw new Error('invalid YAML: EOF');
  try {
    return parse(text);
  } catch (e) {
    throw new Error(`invalid YAML: ${e.message.split('\n')[0]}`);
  }
}

const reply = (res, status, body, type = 'application/json; charset=utf-8') => {
  res.writeHead(status, body === undefined ? {} : { 'Content-Type': type });
  res.end(body === undefined ? undefined : typeof body === 'string' && !type.startsWith('application/json') ? body : JSON.stringify(body));
};
const message = (res, m) => reply(res, 200, { message: m });
const error = (res, status, e) => reply(res, status, { error: e });

async function api(req, res, path, query, text) {
  const m = req.method;
  const route = `${m} ${path}`;
  const json = () => {
    try {
      return JSON.parse(text);
    } catch {
      return undefined;
    }
  };

  if (route === 'GET /api/v2/system/ping') return reply(res, 200, '200', 'text/plain; charset=utf-8');
  if (route === 'POST /api/v2/system/login' || route === 'POST /api/v2/system/tarvo/signin') {
    if (Date.now() < blockedUntil) {
      res.setHeader('Retry-After', String(Math.ceil((blockedUntil - Date.now()) / 1000)));
      return error(res, 429, 'too many failed log-ins');
    }
    const c = json();
    if (!c) return error(res, 400, 'invalid JSON: EOF');
    if (c.username !== 'admin' || c.password !== password) {
      if (++failures >= 5) {
        failures = 0;
        blockedUntil = Date.now() + 30_000;
      }
      return error(res, 401, 'invalid credentials');
    }
    failures = 0;
    const exp = Math.floor(Date.now() / 1000) + (c.rememberme ? 7_776_000 : 86_400);
    const token = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ exp, username: c.username })}.mock`;
    tokens.add(token);
    return message(res, token);
  }

  const auth = /^Bearer (.+)$/i.exec(req.headers.authorization ?? '');
  if (!auth) return error(res, 401, 'token required');
  if (!tokens.has(auth[1])) return error(res, 401, 'invalid credentials');

  let r;
  switch (route) {
    case 'GET /api/v2/system/storage':
      return message(res, '42%');
    case 'POST /api/v2/system/clean/logs':
      return message(res, true);
    case 'GET /api/v2/system/version/gateway':
    case 'GET /api/v2/system/version/webapp':
      return message(res, '1.4.2');
    case 'GET /api/v2/system/version/latest/gateway':
    case 'GET /api/v2/system/version/latest/webapp':
      return message(res, '1.5.0');
    case 'POST /api/v2/system/update':
      await sleep(2000);
      return reply(res, 200);
    case 'GET /api/v2/system/uuid':
      return message(res, amqp.gatewayuid);
    case 'POST /api/v2/system/reboot':
      return message(res, 'Success');
    case 'GET /api/v2/system/setup':
      return message(res, false);
    case 'POST /api/v2/system/logout':
    case 'POST /api/v2/system/logout/everywhere':
      return reply(res, 200);
    case 'PUT /api/v2/system/admin/password': {
      const c = json();
      if (!c) return error(res, 400, 'invalid JSON: EOF');
      if ([...(c.newPassword ?? '')].length < 8) return error(res, 400, 'new password must have at least 8 characters');
      if (c.password !== password) return error(res, 401, 'incorrect current password');
      password = c.newPassword ?? '';
      return reply(res, 200);
    }
    case 'GET /api/v2/system/networks':
      return message(res, networks);
    // A guarded change is kept or undone at once here; one left alone ends at its deadline
    // (without putting the old settings back: the mock keeps no checkpoint).
    case 'GET /api/v2/system/networks/pending':
      if (change?.state === 'pending' && Date.now() / 1000 >= change.deadline) change.state = 'expired';
      return message(res, change);
    case 'POST /api/v2/system/networks/pending/confirm':
    case 'POST /api/v2/system/networks/pending/undo': {
      if (!change) return error(res, 404, 'no network change is pending');
      if (change.state === 'pending' && Date.now() / 1000 >= change.deadline) change.state = 'expired';
      if (change.state === 'confirmed') return error(res, 409, 'the network change is confirmed already');
      if (change.state !== 'pending') return error(res, 410, `the network change was ${change.state === 'undone' ? 'undone' : 'rolled back at its deadline'}`);
      change.state = path.endsWith('confirm') ? 'confirmed' : 'undone';
      return message(res, change);
    }
    case 'GET /api/v2/system/networks/routing':
      return message(res, [
        { destination: '0.0.0.0', gateway: '192.168.1.1', genmask: '0.0.0.0', flags: '0003', refcnt: '0', use: '0', interface: 'eth0' },
        { destination: '192.168.1.0', gateway: '0.0.0.0', genmask: '255.255.255.0', flags: '0001', refcnt: '0', use: '0', interface: 'eth0' },
      ]);
    case 'POST /api/v2/system/networks/ntp': {
      const s = json();
      if (typeof s !== 'string' && s !== null) return error(res, 400, 'invalid JSON body');
      if (!s || /\s/.test(s.trim())) return error(res, 500, 'invalid NTP server');
      return reply(res, 200);
    }
    case 'POST /api/v2/system/start/local':
    case 'POST /api/v2/system/start/online':
      await sleep(1500);
      online = path.endsWith('online');
      return reply(res, 200);
    case 'GET /api/v2/system/start/check':
      return online ? message(res, true) : error(res, 500, 'systemctl check: exit status 3\ninactive');

    case 'GET /api/v2/services/amqp/config':
      return message(res, amqp);
    case 'PUT /api/v2/services/amqp/config':
      merge(amqp, yamlBody(text));
      return message(res, 'ok');
    case 'GET /api/v2/services/amqp/logs':
      return message(res, logLines('amqp'));
    case 'GET /api/v2/services/buffer/logs':
      return message(res, logLines('buffer'));
    case 'POST /api/v2/services/amqp/restart':
    case 'POST /api/v2/services/buffer/restart':
    case 'POST /api/v2/services/opcua/all/restart':
      await sleep(800);
      return reply(res, 200);
    case 'GET /api/v2/services/buffer/config':
      return message(res, Object.fromEntries(Object.entries(buffer).map(([k, v]) => [BUFFER_NAMES[k], v])));
    case 'PUT /api/v2/services/buffer/config':
      merge(buffer, yamlBody(text));
      return reply(res, 200);
    case 'GET /api/v2/services/influx/config':
      return message(res, influx);
    case 'PUT /api/v2/services/influx/config':
      merge(influx, yamlBody(text));
      return reply(res, 200);
    case 'GET /api/v2/services/opcua/config':
      return message(res, opcua.size ? [...opcua.values()] : null);
    case 'POST /api/v2/services/opcua': {
      const body = yamlBody(text);
      let id = 1;
      while (opcua.has(String(id))) id++;
      const c = connector(String(id), '', null);
      merge(c, body);
      c.service_id = String(id);
      opcua.set(c.service_id, c);
      running.set(c.service_id, true);
      return reply(res, 200, { id: c.service_id });
    }
    case 'POST /api/v2/tarvo/login': {
      const c = json() ?? {};
      if (!c.username || !c.password) return error(res, 401, 'username and password required');
      if (!/^https?:\/\//.test(c.url ?? '')) return error(res, 500, `unsupported protocol scheme ""`);
      if (c.password !== 'portal') return error(res, 502, 'AxiosError 401: wrong user name or password');
      const t = `portal-${Date.now()}`;
      portalTokens.add(t);
      return message(res, t);
    }
    case 'GET /api/v2/tarvo/gateways':
    case 'GET /api/v2/system/tarvo/gateways':
      if (!query.get('token')) return error(res, 401, 'token required');
      return reply(res, 200, portalTokens.has(query.get('token')) ? portalGateways : { message: 'Unauthorized' });
    case 'POST /api/v2/tarvo/gateways':
    case 'POST /api/v2/system/tarvo/gateways': {
      if (!query.get('token')) return error(res, 401, 'token required');
      const c = json();
      if (!c) return error(res, 400, 'invalid JSON body');
      portalGateways.push({ _id: Math.random().toString(16).slice(2, 10), name: c.description, gatewayUID: '', customerId: c.customerId });
      return message(res, 'ok');
    }
    case 'PATCH /api/v2/tarvo/gateways':
    case 'POST /api/v2/system/tarvo/gateways/register': {
      const c = json();
      if (!c) return error(res, 400, 'invalid JSON payload');
      if (c.password !== 'portal') return error(res, 502, 'portal login: portal signin 401: wrong user name or password');
      const uuid = c.gatewayUID || `uid-${c.id}`;
      amqp.gatewayuid = uuid;
      amqp.url.amqp_vhost = `vh-${c.id}`;
      return reply(res, 200, { message: { uuid, vhost: amqp.url.amqp_vhost } });
    }
    case 'DELETE /api/v2/tarvo/gateways': {
      const c = json();
      if (!c) return error(res, 400, 'invalid JSON payload');
      if (c.password !== 'portal') return error(res, 502, 'portal login: portal signin 401: wrong user name or password');
      amqp.gatewayuid = 'NOT_INITIALIZED';
      return message(res, 'deregistered');
    }
  }

  if ((r = /^\/api\/v2\/system\/networks\/cmd\/([^/]+)$/.exec(path)) && m === 'POST') {
    const host = json();
    if (typeof host !== 'string' && host !== null) return error(res, 400, 'invalid JSON body');
    const option = r[1];
    if (!['ping', 'dns', 'domain', 'ntp'].includes(option)) return error(res, 500, `unknown command option: ${option}`);
    const h = option === 'ntp' && !host ? 'pool.ntp.org' : host ?? '';
    if (!/^[a-zA-Z0-9\-.:]+$/.test(h) || h.startsWith('-')) return error(res, 500, 'invalid host');
    await sleep(1000);
    const out = {
      ping: `PING ${h} (192.0.2.7) 56(84) bytes of data.\n64 bytes from 192.0.2.7: icmp_seq=1 ttl=57 time=11.2 ms\n64 bytes from 192.0.2.7: icmp_seq=2 ttl=57 time=10.9 ms\n\n--- ${h} ping statistics ---\n2 packets transmitted, 2 received, 0% packet loss`,
      dns: `Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\nName:\t${h}\nAddress: 192.0.2.7`,
      ntp: `2024-05-01 10:00:00.123456 (+0200) +0.001234 +/- 0.010000 ${h} 192.0.2.123 s2 no-leap`,
    };
    return message(res, out[option === 'domain' ? 'dns' : option]);
  }
  if ((r = /^\/api\/v2\/system\/networks\/([^/]+)$/.exec(path)) && m === 'PUT') {
    const con = decodeURIComponent(r[1]);
    const n = networks.find((x) => x.name === con);
    const b = json();
    if (!b || typeof b !== 'object') return error(res, 400, 'invalid JSON body');
    if (!n) return error(res, 500, 'nmcli mod: exit status 10');
    await sleep(1500);
    const before = n.address;
    Object.assign(n, { method: b.method, address: b.address, gateway: b.gateway, dns: b.address ? b.dns : n.dns });
    const rollback = Number(query.get('rollback'));
    if (!query.has('rollback')) return reply(res, 200, 'Configuration updated successfully', 'text/plain; charset=utf-8');
    const now = Math.floor(Date.now() / 1000);
    change = {
      connection: con,
      method: b.method,
      address: b.address,
      gateway: b.gateway,
      dns: b.dns,
      checkpoint: '/org/freedesktop/NetworkManager/Checkpoint/1',
      rollback,
      deadline: now + rollback,
      before: [before],
      after: b.address ? [b.address] : [],
      state: 'pending',
    };
    return message(res, { change, secret: b.secret ?? 'mock' });
  }
  if ((r = /^\/api\/v2\/services\/opcua\/([^/]+)(?:\/(config|nodes|restart|status|logs))?$/.exec(path))) {
    const id = decodeURIComponent(r[1]);
    const c = opcua.get(id);
    const notFound = `Config File "opcuaConfig_${id}" Not Found in "[/etc/tarvo-gateway]"`;
    switch (`${m} ${r[2] ?? ''}`) {
      case 'GET config':
        return c ? message(res, c) : error(res, 500, notFound);
      case 'PUT config': {
        const body = yamlBody(text);
        const target = c ?? connector(id, '', null);
        merge(target, body);
        target.service_id = id;
        opcua.set(id, target);
        running.set(id, true);
        await sleep(600);
        return reply(res, 200);
      }
      case 'DELETE ':
        opcua.delete(id);
        running.delete(id);
        return reply(res, 200);
      case 'DELETE nodes':
        if (!c) return reply(res, 404, { 'Not found': notFound });
        c.opcuaoption.nodes = null;
        return reply(res, 200);
      case 'POST restart':
        await sleep(600);
        return reply(res, 200);
      case 'GET status':
        return message(res, running.get(id) ?? false);
      case 'GET logs':
        return c ? message(res, logLines(`opcua ${id}`)) : error(res, 500, `open /var/log/opcuaLogs_${id}.log: no such file or directory`);
    }
  }
  return error(res, 501, 'not implemented');
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

createServer(async (req, res) => {
  const url = new URL(req.url ?? '/', 'http://x');
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  try {
    if (url.pathname.startsWith('/api/')) {
      await api(req, res, url.pathname, url.searchParams, text);
    } else {
      const file = url.pathname.startsWith('/assets/') || url.pathname === '/favicon.svg' ? normalize(url.pathname).replace(/^\/+/, '') : 'index.html';
      const body = await readFile(join(dist, file)).catch(() => readFile(join(dist, 'index.html')));
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    }
  } catch (e) {
    error(res, 400, e.message);
  }
  console.log(`${req.method} ${url.pathname}${url.search} ${res.statusCode}`);
}).listen(port, '127.0.0.1', () => console.log(`mock service with the built page at http://127.0.0.1:${port}/ (admin password ${JSON.stringify(password)})`));
