// The page's single connection to the service.

import { Api, type KeyValueStore, TokenStore } from './api/client';
import { endpoints } from './api/endpoints';

function memoryStore(): KeyValueStore {
  const m = new Map<string, string>();
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, v),
    removeItem: (k) => void m.delete(k),
  };
}

function storage(get: () => Storage): KeyValueStore {
  try {
    const s = get();
    s.getItem('probe');
    return s;
  } catch {
    // Storage switched off in the browser: the session lasts as long as the page.
    return memoryStore();
  }
}

export const tokens = new TokenStore(
  storage(() => window.sessionStorage),
  storage(() => window.localStorage),
);
export const api = new Api((url, init) => fetch(url, init), tokens);
export const ep = endpoints(api);

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function answers(): Promise<boolean> {
  try {
    await ep.ping();
    return true;
  } catch {
    return false;
  }
}

/**
 * Asks the service until it answers again (after an update or a reboot); false when it
 * never did. With `downFirst` it first waits, up to a minute, for the service to go away,
 * so that a reboot that has not begun yet is not taken for one that has ended.
 */
export async function waitForService(
  stop: () => boolean,
  { limitMs = 300_000, everyMs = 3_000, downFirst = false } = {},
): Promise<boolean> {
  const until = Date.now() + limitMs;
  if (downFirst) {
    const downBy = Date.now() + 60_000;
    while (!stop() && Date.now() < downBy && (await answers())) await pause(everyMs);
  }
  while (Date.now() < until && !stop()) {
    await pause(everyMs);
    if (await answers()) return true;
  }
  return false;
}

/** A note for the next screen (after an action that moves to another address). */
let flashed: string | undefined;
export const flash = {
  set: (note: string) => {
    flashed = note;
  },
  take: (): string | undefined => {
    const n = flashed;
    flashed = undefined;
    return n;
  },
};
