import { describe, expect, it, vi } from 'vitest';
import {
  type Attempt,
  changeRows,
  clock,
  confirmUntilDeadline,
  confirmWithSecret,
  newSecret,
  originAt,
  secondsLeft,
} from '../src/logic/network_change';

/** A clock that moves only when the loop pauses. */
function fakeTime(startMs: number) {
  let now = startMs;
  return { now: () => now, pause: vi.fn(async (ms: number) => void (now += ms)) };
}

const DEADLINE = 1_000_120; // Unix seconds
const START_MS = 1_000_000_000;

describe('confirming a guarded change until its deadline', () => {
  const unreached: Attempt = { kind: 'unreached', text: 'Failed to fetch' };
  it.each([
    ['confirmed at once', [{ kind: 'confirmed' }], { kind: 'confirmed' }, 1],
    ['reached after two misses', [unreached, unreached, { kind: 'confirmed' }], { kind: 'confirmed' }, 3],
    ['rolled back already (410)', [{ kind: 'gone', text: 'the network change was rolled back at its deadline' }], { kind: 'gone', text: 'the network change was rolled back at its deadline' }, 1],
    ['a wrong secret (401)', [{ kind: 'refused', text: 'invalid confirmation secret' }], { kind: 'refused', text: 'invalid confirmation secret' }, 1],
  ] as [string, Attempt[], object, number][])('%s', async (_name, attempts, outcome, calls) => {
    const t = fakeTime(START_MS);
    const attempt = vi.fn(async () => attempts.shift() ?? unreached);
    expect(await confirmUntilDeadline({ attempt, deadline: DEADLINE, pause: t.pause, now: t.now, stop: () => false })).toEqual(outcome);
    expect(attempt).toHaveBeenCalledTimes(calls);
  });

  it('no answer until the deadline: expired, tried every few seconds, never past the deadline', async () => {
    const t = fakeTime(START_MS);
    const attempt = vi.fn(async () => unreached);
    const outcome = await confirmUntilDeadline({ attempt, deadline: DEADLINE, pause: t.pause, now: t.now, stop: () => false, everyMs: 7_000 });
    expect(outcome).toEqual({ kind: 'expired', text: 'Failed to fetch' });
    // 120 s in steps of 7 s: 18 full steps and a last short one that lands on the deadline.
    expect(attempt).toHaveBeenCalledTimes(Math.ceil(120 / 7));
    expect(t.now()).toBe(DEADLINE * 1000);
  });

  it('stops when the screen goes or the change is undone, even while an attempt runs', async () => {
    const t = fakeTime(START_MS);
    let stop = false;
    const attempt = vi.fn(async () => {
      stop = true;
      return { kind: 'confirmed' } as Attempt;
    });
    expect(await confirmUntilDeadline({ attempt, deadline: DEADLINE, pause: t.pause, now: t.now, stop: () => stop })).toEqual({ kind: 'stopped' });
  });

  it('a deadline already passed (a reloaded page) makes no attempt', async () => {
    const t = fakeTime((DEADLINE + 1) * 1000);
    const attempt = vi.fn(async () => ({ kind: 'confirmed' }) as Attempt);
    expect(await confirmUntilDeadline({ attempt, deadline: DEADLINE, pause: t.pause, now: t.now, stop: () => false })).toEqual({ kind: 'expired' });
    expect(attempt).not.toHaveBeenCalled();
  });
});

describe('confirming from the new address with the secret', () => {
  const answer = (status: number, body: string) => async () => new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
  it.each([
    ['confirmed', answer(200, '{"message":{"state":"confirmed"}}'), { kind: 'confirmed', change: { state: 'confirmed' } }],
    ['confirmed already (409)', answer(409, '{"error":"the network change is confirmed already"}'), { kind: 'confirmed' }],
    ['rolled back (410)', answer(410, '{"error":"the network change was rolled back at its deadline"}'), { kind: 'gone', text: 'the network change was rolled back at its deadline' }],
    ['nothing pending (404)', answer(404, '{"error":"no network change is pending"}'), { kind: 'gone', text: 'no network change is pending' }],
    ['a wrong secret (401)', answer(401, '{"error":"invalid confirmation secret"}'), { kind: 'refused', text: 'invalid confirmation secret' }],
    ['busy (503): try again', answer(503, '{"error":"busy"}'), { kind: 'unreached', text: 'busy' }],
    [
      'not reachable',
      async () => {
        throw new TypeError('Failed to fetch');
      },
      { kind: 'unreached', text: 'Failed to fetch' },
    ],
  ] as [string, () => Promise<Response>, Attempt][])('%s', async (_name, reply, want) => {
    const fetcher = vi.fn(reply);
    expect(await confirmWithSecret('http://10.0.0.9', 'S3cr3t', fetcher)).toEqual(want);
  });

  it('sends a simple cross-origin request: the secret as text, no token, no credentials', async () => {
    const fetcher = vi.fn(async (_url: string, _init: RequestInit) => new Response('{"message":{"state":"confirmed"}}', { status: 200 }));
    await confirmWithSecret(originAt('10.0.0.9', { protocol: 'https:', port: '8443' }), 'S3cr3t', fetcher);
    const [url, init] = fetcher.mock.calls[0];
    expect(url).toBe('https://10.0.0.9:8443/api/v2/system/networks/pending/confirm');
    expect(init).toMatchObject({ method: 'POST', mode: 'cors', credentials: 'omit', headers: { 'Content-Type': 'text/plain' } });
    expect(JSON.parse(init.body as string)).toEqual({ secret: 'S3cr3t' });
  });
});

describe('a guarded change, shown', () => {
  it('makes a secret of 32 random bytes in base64url without padding', () => {
    expect(newSecret((b) => b.fill(0xff))).toBe('_'.repeat(42) + '8');
    const s = newSecret();
    expect(s).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(newSecret()).not.toBe(s);
  });

  it.each([
    [1_000_120, 1_000_000_000, 120, '2:00'],
    [1_000_120, 1_000_054_500, 66, '1:06'],
    [1_000_120, 1_000_200_000, 0, '0:00'],
  ])('deadline %d at %d ms: %d s left, shown %s', (deadline, now, left, shown) => {
    expect(secondsLeft(deadline, now)).toBe(left);
    expect(clock(left)).toBe(shown);
  });

  it.each([
    [
      'a new static address',
      { method: 'manual', address: '10.0.0.5/24', gateway: '10.0.0.1', dns: '10.0.0.1' },
      { method: 'manual', address: '10.0.0.9/24', gateway: '10.0.0.1', dns: '' },
      [
        ['Address', '10.0.0.5/24', '10.0.0.9/24'],
        ['Name server', '10.0.0.1', 'none'],
      ],
    ],
    [
      'from DHCP to static: the leased address is not a setting',
      { method: 'auto', address: '192.168.1.10/24', gateway: '192.168.1.1', dns: '' },
      { method: 'manual', address: '192.168.1.10/24', gateway: '192.168.1.1', dns: '' },
      [
        ['Addressing', 'automatic (DHCP)', 'manual'],
        ['Address', 'none', '192.168.1.10/24'],
        ['Gateway', 'none', '192.168.1.1'],
      ],
    ],
    [
      'from static to DHCP',
      { method: 'manual', address: '10.0.0.5/24', gateway: '10.0.0.1', dns: '' },
      { method: 'auto', address: '10.0.0.5/24', gateway: '10.0.0.1', dns: '' },
      [
        ['Addressing', 'manual', 'automatic (DHCP)'],
        ['Static address and gateway', '10.0.0.5/24, 10.0.0.1', 'cleared'],
      ],
    ],
    ['nothing', { method: 'manual', address: '10.0.0.5/24', gateway: '', dns: '' }, { method: 'manual', address: ' 10.0.0.5/24 ', gateway: '', dns: '' }, []],
  ] as const)('what changes: %s', (_name, before, after, rows) => {
    expect(changeRows(before, after)).toEqual(rows);
  });
});
