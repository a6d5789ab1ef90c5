// A guarded IPv4 change: NetworkManager puts the old settings back by itself at the deadline
// unless the change is confirmed. The page confirms only once it reaches the gateway where
// the gateway will be afterwards, which is what proves the change did not cut it off: at the
// new address (another origin, proved by the page's own one-time secret) or, when the page's
// address stays, here with the session token.

import { ApiError, parseAnswer } from '../api/client';
import type { components } from '../api/schema';
import type { Ipv4Form } from './network';

export type NetworkChange = components['schemas']['NetworkChange'];

/** Seconds the page gives itself to confirm a change. */
export const ROLLBACK_SECONDS = 120;

/** 32 random bytes in base64url without padding: the change's confirmation secret. */
export function newSecret(fill: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = fill(new Uint8Array(32));
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** Whole seconds left until `deadline` (Unix seconds), never below zero. */
export function secondsLeft(deadline: number, nowMs: number): number {
  return Math.max(0, Math.ceil(deadline - nowMs / 1000));
}

/** "1:05" for 65 seconds. */
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** What a change sets, one row per setting that differs: label, now, afterwards. */
export function changeRows(before: Ipv4Form, after: Ipv4Form): [string, string, string][] {
  const show = (v: string) => (v === '' ? 'none' : v);
  const method = (f: Ipv4Form) => (f.method === 'manual' ? 'manual' : 'automatic (DHCP)');
  const rows: [string, string, string][] = [];
  if (before.method !== after.method) rows.push(['Addressing', method(before), method(after)]);
  if (after.method === 'manual') {
    const fields: [keyof Ipv4Form, string][] = [
      ['address', 'Address'],
      ['gateway', 'Gateway'],
      ['dns', 'Name server'],
    ];
    for (const [k, label] of fields) {
      const b = before.method === 'manual' ? before[k] : '';
      if (b.trim() !== after[k].trim()) rows.push([label, show(b.trim()), show(after[k].trim())]);
    }
  } else if (before.method === 'manual' && (before.address || before.gateway)) {
    rows.push(['Static address and gateway', [before.address, before.gateway].filter(Boolean).join(', '), 'cleared']);
  }
  return rows;
}

/** The outcome of one attempt to confirm. */
export type Attempt =
  | { kind: 'confirmed'; change?: NetworkChange }
  /** Not reached (no answer, or the gateway is busy): try again while time is left. */
  | { kind: 'unreached'; text: string }
  /** The change was rolled back (410) or there is none any more (404). */
  | { kind: 'gone'; text: string }
  /** The confirmation was refused (401: a wrong secret or token; 400). */
  | { kind: 'refused'; text: string };

/** Reads a failed attempt's status and text. */
export function attemptFromError(status: number, text: string): Attempt {
  if (status === 0 || status === 502 || status === 503 || status === 504) return { kind: 'unreached', text };
  // "confirmed already": another tab or an earlier attempt whose answer was lost kept it.
  if (status === 409) return { kind: 'confirmed' };
  if (status === 404 || status === 410) return { kind: 'gone', text };
  return { kind: 'refused', text };
}

export function attemptFromCall(e: unknown): Attempt {
  if (e instanceof ApiError) return attemptFromError(e.status, e.message);
  return { kind: 'unreached', text: e instanceof Error ? e.message : String(e) };
}

type Fetch = (input: string, init: RequestInit) => Promise<Response>;

/**
 * Confirms at another origin with the secret alone: a simple request (a text body, no
 * credentials, no header of its own), which the gateway answers from any origin.
 */
export async function confirmWithSecret(origin: string, secret: string, fetcher: Fetch = (i, r) => fetch(i, r)): Promise<Attempt> {
  let res: Response;
  let text: string;
  try {
    res = await fetcher(`${origin}/api/v2/system/networks/pending/confirm`, {
      method: 'POST',
      mode: 'cors',
      credentials: 'omit',
      cache: 'no-store',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ secret }),
    });
    text = await res.text();
  } catch (e) {
    return { kind: 'unreached', text: e instanceof Error ? e.message : String(e) };
  }
  const answer = parseAnswer(res.status, res.headers.get('Content-Type'), text);
  if (!answer.ok) return attemptFromError(res.status, answer.error);
  return { kind: 'confirmed', change: answer.value as NetworkChange };
}

/** The origin of the page at `host`, with this page's scheme and port. */
export function originAt(host: string, here: { protocol: string; port: string }): string {
  return `${here.protocol}//${host}${here.port ? `:${here.port}` : ''}`;
}

export type Outcome =
  | { kind: 'confirmed'; change?: NetworkChange }
  /** The deadline passed unconfirmed: the old settings came back by themselves. */
  | { kind: 'expired'; text?: string }
  | { kind: 'gone'; text: string }
  | { kind: 'refused'; text: string }
  | { kind: 'stopped' };

export interface ConfirmLoop {
  attempt: () => Promise<Attempt>;
  /** Unix seconds. */
  deadline: number;
  pause: (ms: number) => Promise<void>;
  /** True once the screen that waits has gone (or the user undid the change). */
  stop: () => boolean;
  everyMs?: number;
  now?: () => number;
}

/**
 * Tries to confirm every few seconds until the deadline. An answer that is not "not
 * reached" ends the loop at once: confirmed, rolled back, refused.
 */
export async function confirmUntilDeadline(l: ConfirmLoop): Promise<Outcome> {
  const { everyMs = 3_000, now = Date.now } = l;
  let last = '';
  for (;;) {
    if (l.stop()) return { kind: 'stopped' };
    if (now() >= l.deadline * 1000) return { kind: 'expired', text: last || undefined };
    const a = await l.attempt();
    if (l.stop()) return { kind: 'stopped' };
    if (a.kind !== 'unreached') return a;
    last = a.text;
    await l.pause(Math.min(everyMs, Math.max(0, l.deadline * 1000 - now())));
  }
}
