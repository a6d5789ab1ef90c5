// The page's one way to the service: every call goes through Api.call, which adds the
// session token, reads the answer envelope and turns every failure into an ApiError whose
// text can be shown next to what caused it.

/** A failed call: status 0 when the service did not answer at all. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    /** Seconds to wait before trying again (429 answers). */
    readonly retryAfter?: number,
    /** The call ended the session: the page goes back to the log-in. */
    readonly sessionEnded = false,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export type Answer = { ok: true; value: unknown } | { ok: false; error: string };

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * Reads one answer of the service. Success answers are `{"message": ...}`, an empty body,
 * a plain text, or (with `raw`) a body that is passed on whole: the relayed portal answers
 * and `{"id": ...}`. Failures are `{"error": "..."}`, once `{"Not found": "..."}`, and for
 * a crashed handler an empty body.
 */
export function parseAnswer(status: number, contentType: string | null, text: string, raw = false): Answer {
  const ok = status >= 200 && status < 300;
  const type = (contentType ?? '').toLowerCase();
  if (type.includes('text/html') || /^\s*<!doctype html/i.test(text)) {
    // The service hands its page to every path it does not know.
    return {
      ok: false,
      error: `The service answered with a web page instead of data (status ${status}): this function is missing from the installed service.`,
    };
  }
  if (text.trim() === '') {
    return ok ? { ok, value: undefined } : { ok, error: `The service answered status ${status} without a reason.` };
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return ok ? { ok, value: text } : { ok, error: text.trim() };
  }
  if (isRecord(parsed)) {
    const keys = Object.keys(parsed);
    if (keys.length === 1 && keys[0] === 'error') return { ok: false, error: String(parsed.error) };
    if (!ok) {
      const reason = keys.length === 1 ? parsed[keys[0]] : (parsed.error ?? parsed.message);
      return { ok, error: typeof reason === 'string' ? reason : text.trim() };
    }
    if (!raw && keys.length === 1 && keys[0] === 'message') return { ok, value: parsed.message };
    return { ok, value: parsed };
  }
  return ok ? { ok, value: parsed } : { ok, error: text.trim() };
}

/** Retry-After as seconds from `now`: delay-seconds or an HTTP date. */
export function parseRetryAfter(header: string | null, now = Date.now()): number | undefined {
  if (header === null) return undefined;
  const h = header.trim();
  if (/^\d+$/.test(h)) return Number(h);
  const at = Date.parse(h);
  if (Number.isNaN(at)) return undefined;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

/** The part of Web Storage the token store needs. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const TOKEN_KEY = 'tarvo.session';

/**
 * The session token: kept for the tab (session storage), or, after "remember me", in local
 * storage so that it outlives the tab. Only Api.call reads it, to send it as the
 * Authorization header.
 */
export class TokenStore {
  constructor(
    private readonly tab: KeyValueStore,
    private readonly kept: KeyValueStore,
  ) {}

  get(): string | null {
    return this.tab.getItem(TOKEN_KEY) ?? this.kept.getItem(TOKEN_KEY);
  }

  /** Whether the token is kept beyond the tab ("remember me"). */
  remembered(): boolean {
    return this.tab.getItem(TOKEN_KEY) === null && this.kept.getItem(TOKEN_KEY) !== null;
  }

  set(token: string, remember: boolean): void {
    this.clear();
    (remember ? this.kept : this.tab).setItem(TOKEN_KEY, token);
  }

  clear(): void {
    this.tab.removeItem(TOKEN_KEY);
    this.kept.removeItem(TOKEN_KEY);
  }
}

/** The expiry of a session token in ms since the epoch, when it can be read. */
export function tokenExpiry(token: string): number | undefined {
  const part = token.split('.')[1];
  if (!part) return undefined;
  try {
    const json = atob(part.replace(/-/g, '+').replace(/_/g, '/'));
    const exp = (JSON.parse(json) as { exp?: unknown }).exp;
    return typeof exp === 'number' ? exp * 1000 : undefined;
  } catch {
    return undefined;
  }
}

export interface CallOptions {
  method?: 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  /** A JSON body. */
  json?: unknown;
  /** A YAML body (the settings writes). */
  yaml?: string;
  query?: Record<string, string>;
  /** Hand over the success body whole instead of its "message". */
  raw?: boolean;
  /** Send no token (the log-in). */
  open?: boolean;
  /**
   * The handler itself may answer 401 for its own reasons (a wrong current password, a
   * refused portal sign-in): a 401 then ends the session only if the token is refused too.
   */
  own401?: boolean;
}

type Fetch = (input: string, init: RequestInit) => Promise<Response>;

/** A protected route that only reads a settings file: used to ask whether the token still holds. */
const SESSION_PROBE = '/api/v2/system/uuid';

export class Api {
  /** Called once a call has found the session ended (401). */
  onSessionEnded: () => void = () => {};

  constructor(
    private readonly fetcher: Fetch,
    readonly tokens: TokenStore,
  ) {}

  async call<T = unknown>(path: string, opts: CallOptions = {}): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    const token = opts.open ? null : this.tokens.get();
    // Without a token a protected route can only refuse: a timer or a late effect that
    // outlived the session is not sent, it ends as the session did.
    if (!opts.open && !token) throw new ApiError('The session has ended; sign in again.', 401, undefined, true);
    if (token) headers.Authorization = `Bearer ${token}`;
    let body: string | undefined;
    if (opts.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(opts.json);
    } else if (opts.yaml !== undefined) {
      headers['Content-Type'] = 'application/yaml';
      body = opts.yaml;
    }
    const url = opts.query ? `${path}?${new URLSearchParams(opts.query).toString()}` : path;

    let res: Response;
    let text: string;
    try {
      res = await this.fetcher(url, {
        method: opts.method ?? 'GET',
        headers,
        body,
        credentials: 'omit',
        cache: 'no-store',
      });
      text = await res.text();
    } catch (e) {
      throw new ApiError(`The gateway did not answer (${e instanceof Error ? e.message : String(e)}).`, 0);
    }

    const answer = parseAnswer(res.status, res.headers.get('Content-Type'), text, opts.raw);
    if (answer.ok) return answer.value as T;

    if (res.status === 401 && !opts.open) {
      if (!opts.own401 || (await this.tokenRefused())) {
        this.tokens.clear();
        this.onSessionEnded();
        throw new ApiError(answer.error, 401, undefined, true);
      }
    }
    const retry = res.status === 429 ? parseRetryAfter(res.headers.get('Retry-After')) : undefined;
    throw new ApiError(answer.error, res.status, retry);
  }

  private async tokenRefused(): Promise<boolean> {
    const token = this.tokens.get();
    if (!token) return true;
    try {
      const res = await this.fetcher(SESSION_PROBE, {
        headers: { Accept: 'application/json', Authorization: `Bearer ${token}` },
        credentials: 'omit',
        cache: 'no-store',
      });
      return res.status === 401;
    } catch {
      return false;
    }
  }
}
