// The page's single connection to the service.

import { Api, type KeyValueStore, TokenStore } from './api/client';
import { endpoints } from './api/endpoints';
import { type RestartWait, waitForRestart } from './logic/restart';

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

const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function answers(): Promise<boolean> {
  try {
    await ep.ping();
    return true;
  } catch {
    return false;
  }
}

/** Waits for the service to go away and answer again (see waitForRestart). */
export const waitForService = (stop: () => boolean, opts: Partial<RestartWait> = {}) =>
  waitForRestart({ answers, pause, stop, ...opts });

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
