import { Component, type ComponentChildren, type JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { explain } from '../logic/explain';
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

/** The service's own failure text, and under it what it means when the page knows. */
export function ErrorText({ id, text, prefix }: { id?: string; text?: string; prefix?: string }) {
  if (!text) return null;
  const hint = explain(text);
  return (
    <>
      <p class="error" id={id} role="alert">
        {prefix}
        {text}
      </p>
      {hint && <p class="hint">{hint}</p>}
    </>
  );
}

/** The outcome of an action, spoken by screen readers when it changes. */
export function Outcome({ state, id }: { state: ActionState; id?: string }) {
  return (
    <div aria-live="polite" id={id} tabIndex={id ? -1 : undefined}>
      {state.error ? <ErrorText text={state.error} /> : state.note ? <p class="note">{state.note}</p> : null}
      {state.detail && <p class="detail">{state.detail}</p>}
    </div>
  );
}

interface BusyProps extends Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'label'> {
  busy: boolean;
  label: string;
  busyLabel?: string;
  kind?: 'primary' | 'danger' | 'plain';
}

/**
 * A button that shows its action running. It stays enabled (and so keeps the focus) while
 * busy, but does nothing then, not even submit its form.
 */
export function BusyButton({ busy, label, busyLabel, kind = 'plain', disabled, class: extra, onClick, ...rest }: BusyProps) {
  return (
    <button
      {...rest}
      class={`btn ${kind}${extra ? ` ${String(extra)}` : ''}`}
      disabled={disabled}
      aria-disabled={busy || undefined}
      aria-busy={busy}
      onClick={(e) => {
        if (busy) e.preventDefault();
        else (onClick as ((e: Event) => void) | undefined)?.(e);
      }}
    >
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
        <ErrorText prefix={`Could not read ${what}: `} text={loaded.error} />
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
        aria-controls={text === undefined ? undefined : `${id}-log`}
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

/**
 * The bar with a form's Save button. While the form has changes it stays in view at the
 * bottom of the window and says so, however long the form.
 */
export function SaveBar(props: { dirty: boolean; busy: boolean; label?: string; busyLabel?: string; onDiscard?: () => void }) {
  return (
    <div class={props.dirty ? 'buttons savebar dirty' : 'buttons savebar'}>
      <BusyButton type="submit" kind="primary" busy={props.busy} label={props.label ?? 'Save'} busyLabel={props.busyLabel ?? 'Saving…'} />
      {props.onDiscard && (
        <button type="button" class="btn plain" disabled={props.busy} onClick={props.onDiscard}>
          Discard changes
        </button>
      )}
      {props.dirty && <span class="muted">Unsaved changes</span>}
    </div>
  );
}

/** Keeps a failing screen from blanking the page: shows its error with a way on. */
export class ErrorBoundary extends Component<{ children: ComponentChildren }, { error?: unknown }> {
  state: { error?: unknown } = {};
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  render() {
    if (this.state.error === undefined) return this.props.children;
    return (
      <>
        <h1>This screen failed</h1>
        <p class="error" role="alert">
          {errorText(this.state.error)}
        </p>
        <p>
          The rest of the page still works: open another screen from the menu, or{' '}
          <button type="button" class="btn plain small" onClick={() => this.setState({ error: undefined })}>
            try this screen again
          </button>
          .
        </p>
      </>
    );
  }
}
