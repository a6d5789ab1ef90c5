import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../logic/format';
import type { ActionState, Loaded } from './hooks';

/** A screen's heading, focused when the screen opens so that screen readers announce it. */
export function Screen({ title, children }: { title: string; children: ComponentChildren }) {
  const h = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    document.title = `${title} · Gateway administration`;
    h.current?.focus();
  }, [title]);
  return (
    <>
      <h1 tabIndex={-1} ref={h}>
        {title}
      </h1>
      {children}
    </>
  );
}

export function Section(props: { title: string; id: string; wide?: boolean; children: ComponentChildren }) {
  const { title, id, children } = props;
  return (
    <section class={props.wide ? 'card wide' : 'card'} aria-labelledby={`${id}-h`}>
      <h2 id={`${id}-h`}>{title}</h2>
      {children}
    </section>
  );
}

export function ErrorText({ id, text }: { id?: string; text?: string }) {
  if (!text) return null;
  return (
    <p class="error" id={id} role="alert">
      {text}
    </p>
  );
}

/** The outcome of an action, spoken by screen readers when it changes. */
export function Outcome({ state, id }: { state: ActionState; id?: string }) {
  return (
    <div aria-live="polite" id={id}>
      {state.error ? (
        <p class="error" role="alert">
          {state.error}
        </p>
      ) : state.note ? (
        <p class="note">{state.note}</p>
      ) : null}
    </div>
  );
}

interface BusyProps extends Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'label'> {
  busy: boolean;
  label: string;
  busyLabel?: string;
  kind?: 'primary' | 'danger' | 'plain';
}

export function BusyButton({ busy, label, busyLabel, kind = 'plain', disabled, class: extra, ...rest }: BusyProps) {
  return (
    <button {...rest} class={`btn ${kind}${extra ? ` ${String(extra)}` : ''}`} disabled={busy || disabled} aria-busy={busy}>
      {busy && <span class="spinner" aria-hidden="true" />}
      {busy ? (busyLabel ?? `${label}…`) : label}
    </button>
  );
}

/** A button that runs an action, with its busy state and outcome beside it. */
export function ActionButton(props: {
  state: ActionState;
  label: string;
  busyLabel?: string;
  kind?: 'primary' | 'danger' | 'plain';
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <div class="action">
      <BusyButton
        type="button"
        busy={props.state.busy}
        label={props.label}
        busyLabel={props.busyLabel}
        kind={props.kind}
        onClick={props.onClick}
        disabled={props.disabled}
      />
      <Outcome state={props.state} />
    </div>
  );
}

/** Shows what a read gave: a busy line, its error with a retry, or the content. */
export function LoadView<T>({
  loaded,
  what,
  children,
}: {
  loaded: Loaded<T>;
  what: string;
  children: (data: T) => ComponentChildren;
}) {
  if (loaded.error !== undefined) {
    return (
      <div class="load-error">
        <p class="error" role="alert">
          Could not read {what}: {loaded.error}
        </p>
        <button type="button" class="btn plain" onClick={() => void loaded.reload()}>
          Try again
        </button>
      </div>
    );
  }
  if (loaded.data === undefined && loaded.loading) {
    return (
      <p class="muted" aria-busy="true">
        <span class="spinner" aria-hidden="true" /> Reading {what}…
      </p>
    );
  }
  return <>{children(loaded.data as T)}</>;
}

/** The last lines of a service's log, read when asked and again on refresh. */
export function LogPanel({ id, title, load }: { id: string; title: string; load: () => Promise<string> }) {
  const [text, setText] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const pre = useRef<HTMLPreElement>(null);
  const refresh = async () => {
    setBusy(true);
    setError(undefined);
    try {
      setText(await load());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    if (pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [text]);
  return (
    <div class="log">
      <BusyButton
        type="button"
        busy={busy}
        label={text === undefined ? `Show ${title}` : `Refresh ${title}`}
        busyLabel="Reading the log…"
        onClick={() => void refresh()}
        aria-controls={`${id}-log`}
      />
      <ErrorText text={error} />
      {text !== undefined && (
        <pre id={`${id}-log`} class="logtext" tabIndex={0} aria-label={title} ref={pre}>
          {text === '' ? '(the log is empty)' : text}
        </pre>
      )}
    </div>
  );
}

interface ConfirmRequest {
  title: string;
  body: ComponentChildren;
  confirm: string;
  danger?: boolean;
  resolve: (ok: boolean) => void;
}

let openConfirm: ((r: ConfirmRequest) => void) | null = null;

/** Asks before a destructive or disruptive action; resolves true when confirmed. */
export function confirmAction(req: Omit<ConfirmRequest, 'resolve'>): Promise<boolean> {
  return new Promise((resolve) => {
    if (openConfirm) openConfirm({ ...req, resolve });
    else resolve(window.confirm(req.title));
  });
}

/** The one confirmation dialog of the page (a modal: focus stays inside, Escape cancels). */
export function ConfirmHost() {
  const [req, setReq] = useState<ConfirmRequest | null>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  const returnTo = useRef<Element | null>(null);
  useEffect(() => {
    openConfirm = (r) => {
      returnTo.current = document.activeElement;
      setReq(r);
    };
    return () => {
      openConfirm = null;
    };
  }, []);
  useEffect(() => {
    const d = dialog.current;
    if (req && d && !d.open) {
      if (typeof d.showModal === 'function') d.showModal();
      else d.setAttribute('open', '');
    }
  }, [req]);
  const close = (ok: boolean) => {
    const d = dialog.current;
    if (d?.open) {
      if (typeof d.close === 'function') d.close();
      else d.removeAttribute('open');
    }
    req?.resolve(ok);
    setReq(null);
    (returnTo.current as HTMLElement | null)?.focus?.();
  };
  return (
    <dialog
      ref={dialog}
      class="confirm"
      aria-labelledby="confirm-title"
      aria-describedby="confirm-body"
      onCancel={(e) => {
        e.preventDefault();
        close(false);
      }}
    >
      {req && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            close(true);
          }}
        >
          <h2 id="confirm-title">{req.title}</h2>
          <div id="confirm-body">{req.body}</div>
          <div class="buttons">
            <button type="button" class="btn plain" autoFocus onClick={() => close(false)}>
              Cancel
            </button>
            <button type="submit" class={`btn ${req.danger ? 'danger' : 'primary'}`}>
              {req.confirm}
            </button>
          </div>
        </form>
      )}
    </dialog>
  );
}
