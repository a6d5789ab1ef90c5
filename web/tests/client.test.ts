import { describe, expect, it, vi } from 'vitest';
import { Api, ApiError, type KeyValueStore, parseAnswer, parseRetryAfter, TokenStore } from '../src/api/client';
import { endpoints } from '../src/api/endpoints';

function store(): KeyValueStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

type Reply = { status: number; body?: string; type?: string; headers?: Record<string, string> };

/** A service stand-in: answers by "METHOD path" and records every request. */
function service(routes: Record<string, Reply | (() => Reply)>) {
  const seen: { url: string; init: RequestInit }[] = [];
  const fetcher = vi.fn(async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    const key = `${init.method ?? 'GET'} ${url}`;
    const r = routes[key];
    if (!r) throw new TypeError('Failed to fetch');
    const reply = typeof r === 'function' ? r() : r;
    return new Response(reply.body ?? '', {
      status: reply.status,
      headers: { 'Content-Type': reply.type ?? 'application/json; charset=utf-8', ...reply.headers },
    });
  });
  const tab = store();
  const kept = store();
  const tokens = new TokenStore(tab, kept);
  const api = new Api(fetcher, tokens);
  const ended = vi.fn();
  api.onSessionEnded = ended;
  return { api, ep: endpoints(api), tokens, tab, kept, seen, ended };
}

describe('parseAnswer', () => {
  it.each([
    ['message text', 200, 'application/json', '{"message":"ok"}', false, { ok: true, value: 'ok' }],
    ['message boolean', 200, 'application/json', '{"message":false}', false, { ok: true, value: false }],
    ['message null (empty list)', 200, 'application/json', '{"message":null}', false, { ok: true, value: null }],
    ['empty success body', 200, null, '', false, { ok: true, value: undefined }],
    ['plain text success', 200, 'text/plain', 'Configuration updated successfully', false, { ok: true, value: 'Configuration updated successfully' }],
    ['id object', 200, 'application/json', '{"id":"2"}', true, { ok: true, value: { id: '2' } }],
    ['relayed portal answer kept whole', 200, 'application/json', '{"message":{"uuid":"u"}}', true, { ok: true, value: { message: { uuid: 'u' } } }],
    ['error envelope', 400, 'application/json', '{"error":"invalid YAML: EOF"}', false, { ok: false, error: 'invalid YAML: EOF' }],
    ['error envelope on a relayed route', 502, 'application/json', '{"error":"AxiosError 401: no"}', true, { ok: false, error: 'AxiosError 401: no' }],
    ['not-found member', 404, 'application/json', '{"Not found":"Config File \\"opcuaConfig_9\\" Not Found"}', false, { ok: false, error: 'Config File "opcuaConfig_9" Not Found' }],
    ['stub', 501, 'application/json', '{"error":"not implemented"}', false, { ok: false, error: 'not implemented' }],
    ['crash with empty body', 500, null, '', false, { ok: false, error: 'The service answered status 500 without a reason.' }],
    ['plain text failure', 400, 'text/plain', 'invalid URL path\n', false, { ok: false, error: 'invalid URL path' }],
  ] as const)('%s', (_name, status, type, text, raw, expected) => {
    expect(parseAnswer(status, type, text, raw)).toEqual(expected);
  });

  it('refuses the page itself, which the service serves for unknown paths', () => {
    const a = parseAnswer(200, 'text/html; charset=utf-8', '<!doctype html><html></html>');
    expect(a.ok).toBe(false);
    expect(!a.ok && a.error).toMatch(/web page instead of data/);
  });
});

describe('parseRetryAfter', () => {
  const now = Date.parse('2024-05-01T10:00:00Z');
  it.each([
    ['30', 30],
    [' 0 ', 0],
    ['Wed, 01 May 2024 10:01:30 GMT', 90],
    ['Wed, 01 May 2024 09:00:00 GMT', 0],
    ['soon', undefined],
    [null, undefined],
  ] as const)('%s', (header, seconds) => {
    expect(parseRetryAfter(header, now)).toBe(seconds);
  });
});

describe('TokenStore', () => {
  it('keeps the token for the tab, or across tabs when remembered, never both', () => {
    const tab = store();
    const kept = store();
    const t = new TokenStore(tab, kept);
    t.set('long', true);
    expect([tab.data.size, kept.data.size, t.get(), t.remembered()]).toEqual([0, 1, 'long', true]);
    t.set('short', false);
    expect([tab.data.size, kept.data.size, t.get(), t.remembered()]).toEqual([1, 0, 'short', false]);
    t.clear();
    expect(t.get()).toBeNull();
  });
});

describe('Api', () => {
  it('sends the token only as a bearer header, without cookies, and none with the log-in', async () => {
    const s = service({
      'POST /api/v2/system/login': { status: 200, body: '{"message":"tok"}' },
      'GET /api/v2/system/uuid': { status: 200, body: '{"message":"NOT_INITIALIZED"}' },
    });
    const token = await s.ep.login('admin', 'pw', false);
    s.tokens.set(token, false);
    await s.ep.uuid();
    const [login, uuid] = s.seen;
    expect(login.init.headers).not.toHaveProperty('Authorization');
    expect(JSON.parse(login.init.body as string)).toEqual({ username: 'admin', password: 'pw', rememberme: false });
    expect(uuid.init.headers).toMatchObject({ Authorization: 'Bearer tok' });
    expect(uuid.init.credentials).toBe('omit');
    expect(uuid.url).toBe('/api/v2/system/uuid');
  });

  it('ends the session on a 401 and clears the token', async () => {
    const s = service({ 'GET /api/v2/services/amqp/config': { status: 401, body: '{"error":"invalid credentials"}' } });
    s.tokens.set('old', true);
    const e = await s.ep.amqpConfig().catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect((e as ApiError).sessionEnded).toBe(true);
    expect(s.ended).toHaveBeenCalledOnce();
    expect(s.tokens.get()).toBeNull();
  });

  it.each([
    ['a handler refusal keeps the session', 200, false],
    ['a refused token ends it', 401, true],
  ])('own 401 of the password change: %s', async (_name, probeStatus, ends) => {
    const s = service({
      'PUT /api/v2/system/admin/password': { status: 401, body: '{"error":"incorrect current password"}' },
      'GET /api/v2/system/uuid': { status: probeStatus, body: probeStatus === 200 ? '{"message":"x"}' : '{"error":"invalid credentials"}' },
    });
    s.tokens.set('tok', false);
    const e = (await s.ep.changePassword('wrong', 'new').catch((x: unknown) => x)) as ApiError;
    expect(e.message).toBe('incorrect current password');
    expect(e.sessionEnded).toBe(ends);
    expect(s.ended).toHaveBeenCalledTimes(ends ? 1 : 0);
    expect(s.tokens.get()).toBe(ends ? null : 'tok');
  });

  it('sends no protected call without a token: it ends as the session did', async () => {
    const s = service({ 'GET /api/v2/system/start/check': { status: 200, body: '{"message":"online"}' } });
    const e = (await s.ep.modeCheck().catch((x: unknown) => x)) as ApiError;
    expect([e.status, e.sessionEnded]).toEqual([401, true]);
    expect(s.seen).toEqual([]);
  });

  it('reads the wait of a 429 and keeps the session', async () => {
    const s = service({
      'POST /api/v2/system/login': { status: 429, body: '{"error":"too many failed log-ins"}', headers: { 'Retry-After': '42' } },
    });
    const e = (await s.ep.login('admin', 'x', false).catch((x: unknown) => x)) as ApiError;
    expect([e.status, e.retryAfter, e.message, e.sessionEnded]).toEqual([429, 42, 'too many failed log-ins', false]);
    expect(s.ended).not.toHaveBeenCalled();
  });

  it('a failed log-in does not count as an ended session', async () => {
    const s = service({ 'POST /api/v2/system/login': { status: 401, body: '{"error":"invalid credentials"}' } });
    const e = (await s.ep.login('admin', 'x', false).catch((x: unknown) => x)) as ApiError;
    expect([e.status, e.sessionEnded]).toEqual([401, false]);
    expect(s.ended).not.toHaveBeenCalled();
  });

  it('reports a service that does not answer as status 0', async () => {
    const s = service({});
    s.tokens.set('tok', false);
    const e = (await s.ep.update().catch((x: unknown) => x)) as ApiError;
    expect(e.status).toBe(0);
    expect(e.message).toMatch(/did not answer/);
  });

  it('sends YAML with its type, bare JSON strings, the portal token as a query, and escapes path segments', async () => {
    const s = service({
      'PUT /api/v2/services/buffer/config': { status: 200 },
      'POST /api/v2/system/networks/ntp': { status: 200 },
      'GET /api/v2/tarvo/gateways?token=a+b%26c': { status: 200, body: '[]' },
      'PUT /api/v2/system/networks/Wired%20connection%201?rollback=120': {
        status: 200,
        body: '{"message":{"change":{"connection":"Wired connection 1","deadline":1700000120},"secret":"s"}}',
      },
    });
    s.tokens.set('tok', false);
    await s.ep.saveBuffer('grpc_port: 1\n');
    await s.ep.saveNtp('pool.ntp.org');
    expect(await s.ep.portalGateways('a b&c')).toEqual([]);
    const iface = { name: 'Wired connection 1', active: '', method: 'auto', dns: '', gateway: '', address: '' };
    expect((await s.ep.setNetworkGuarded('Wired connection 1', iface, 120, 's')).change.deadline).toBe(1700000120);
    expect(s.seen[0].init.headers).toMatchObject({ 'Content-Type': 'application/yaml' });
    expect(s.seen[0].init.body).toBe('grpc_port: 1\n');
    expect(s.seen[1].init.body).toBe('"pool.ntp.org"');
    expect(JSON.parse(s.seen[3].init.body as string)).toEqual({ ...iface, secret: 's' });
  });
});
