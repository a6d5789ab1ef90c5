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

/** Asks the service until it answers again (after an update or a reboot); false when it never did. */
export async function waitForService(stop: () => boolean, limitMs = 300_000, everyMs = 3_000): Promise<boolean> {
  const until = Date.now() + limitMs;
  while (Date.now() < until && !stop()) {
    await new Promise((r) => setTimeout(r, everyMs));
    try {
      await ep.ping();
      return true;
    } catch {
      // not back yet
    }
  }
  return false;
}
