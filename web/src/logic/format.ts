// Small readings of the service's answers for the screens.

import { ApiError } from '../api/client';

export function waitText(seconds: number): string {
  if (seconds < 60) return `${seconds} s`;
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  if (m < 60) return s ? `${m} min ${s} s` : `${m} min`;
  const h = Math.floor(m / 60);
  return m % 60 ? `${h} h ${m % 60} min` : `${h} h`;
}

/** The words shown for a failed call. */
export function errorText(e: unknown): string {
  if (!(e instanceof ApiError)) return e instanceof Error ? e.message : String(e);
  if (e.sessionEnded) return 'Your session has ended. Log in again.';
  if (e.status === 429) {
    return e.retryAfter !== undefined
      ? `Too many failed log-ins. Try again in ${waitText(e.retryAfter)}.`
      : `Too many failed log-ins. Try again later.`;
  }
  if (e.status === 501) return `Not available in the installed service version (${e.message}).`;
  return e.message;
}

/** The gateway identifier of a gateway that is not registered at the cloud portal. */
export const UNREGISTERED = 'NOT_INITIALIZED';

export type Mode = { mode: 'online' | 'local'; detail?: string } | { mode: 'unknown'; detail: string };

/**
 * The mode check asks whether the buffer service runs: true is online mode. A stopped
 * buffer service makes the check itself fail with the service manager's exit status,
 * which also means local mode.
 */
export function readMode(result: { value: boolean } | { error: unknown }): Mode {
  if ('value' in result) return { mode: result.value ? 'online' : 'local' };
  const e = result.error;
  if (e instanceof ApiError && e.status === 500 && /^systemctl check: exit status \d+/.test(e.message)) {
    return { mode: 'local', detail: e.message };
  }
  return { mode: 'unknown', detail: errorText(e) };
}

/** "42%" as 42; undefined for "N.A." and anything else. */
export function storagePercent(text: string): number | undefined {
  const m = /^(\d+(?:\.\d+)?)%$/.exec(text.trim());
  return m ? Number(m[1]) : undefined;
}

const MODE_NAME = { online: 'online mode', local: 'local mode', unknown: 'an unknown mode' } as const;

/**
 * What a mode switch did, as read back from the mode check afterwards: success is
 * claimed only when the check shows the mode asked for.
 */
export function switchOutcome(
  target: 'local' | 'online',
  ran: { ok: boolean; error?: unknown },
  now: Mode,
): { note?: string; error?: string; detail?: string } {
  const shown = `The mode check now says: ${MODE_NAME[now.mode]}.`;
  if (!ran.ok) return { error: errorText(ran.error), detail: shown };
  if (now.mode === target) return { note: `Switched to ${target} mode; the mode check confirms it.` };
  return { error: `The switch reported no error, but the gateway is not in ${target} mode.`, detail: shown };
}
