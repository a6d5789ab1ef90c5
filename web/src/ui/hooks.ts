import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../logic/format';

export interface ActionState {
  busy: boolean;
  error?: string;
  note?: string;
  /** What the page read back after the action, shown under its outcome. */
  detail?: string;
}

/** A long action: busy while it runs, then its error or a note of what it did. */
export function useAction() {
  const [state, setState] = useState<ActionState>({ busy: false });
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const run = useCallback(
    async <R>(work: () => Promise<R>, done?: string | ((r: R) => string)): Promise<{ ok: boolean; value?: R; error?: unknown }> => {
      setState({ busy: true });
      try {
        const value = await work();
        if (live.current) setState({ busy: false, note: typeof done === 'function' ? done(value) : done });
        return { ok: true, value };
      } catch (error) {
        if (live.current) setState({ busy: false, error: errorText(error) });
        return { ok: false, error };
      }
    },
    [],
  );
  const set = useCallback((s: ActionState) => live.current && setState(s), []);
  return [state, run, set] as const;
}

export interface Loaded<T> {
  data?: T;
  error?: string;
  loading: boolean;
  /** Reads again; gives what was read, or undefined when the read failed. */
  reload: () => Promise<T | undefined>;
}

/** Data read when the screen opens (and again when `key` changes), with its error and a way to read it again. */
export function useLoad<T>(load: () => Promise<T>, key?: unknown): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error?: string; loading: boolean }>({ loading: true });
  const live = useRef(true);
  const loadRef = useRef(load);
  loadRef.current = load;
  const reload = useCallback(async () => {
    setState((s) => ({ ...s, loading: true }));
    try {
      const data = await loadRef.current();
      if (live.current) setState({ data, loading: false });
      return data;
    } catch (e) {
      if (live.current) setState({ error: errorText(e), loading: false });
      return undefined;
    }
  }, []);
  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload, key]);
  return { ...state, reload };
}
