// Log-in with the gateway's local account.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import { errorText, waitText } from '../logic/format';
import { ep, tokens } from '../session';
import { BusyButton } from '../ui/components';
import { TextInput } from '../ui/fields';
import { Setup } from './setup';

/** The log-in screen; `overlay`: over a screen whose session ended, which it keeps. */
export function Login({ notice, onLoggedIn, overlay = false }: { notice?: string; onLoggedIn: () => void; overlay?: boolean }) {
  const [username, setUsername] = useState('admin');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [retryAt, setRetryAt] = useState<number | undefined>();
  const [now, setNow] = useState(Date.now());
  const heading = useRef<HTMLHeadingElement>(null);
  // A gateway without an account offers its first setup instead of the log-in.
  const [setup, setSetup] = useState(false);
  const [setupNote, setSetupNote] = useState<string>();
  useEffect(() => {
    if (overlay) return;
    let live = true;
    ep.setupNeeded().then(
      (open) => live && setSetup(open === true),
      () => {
        // An older service, or none answering: the log-in as always.
      },
    );
    return () => {
      live = false;
    };
  }, [overlay]);

  useEffect(() => {
    const title = document.title;
    document.title = 'Log in · Gateway administration';
    heading.current?.focus();
    return () => {
      if (overlay) document.title = title;
    };
  }, [overlay]);
  useEffect(() => {
    if (retryAt === undefined) return;
    const t = setInterval(() => {
      setNow(Date.now());
      if (Date.now() >= retryAt) setRetryAt(undefined);
    }, 1000);
    return () => clearInterval(t);
  }, [retryAt]);

  const waiting = retryAt !== undefined && retryAt > now;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!password) {
      setError('Enter the password.');
      return;
    }
    setBusy(true);
    setError(undefined);
    try {
      const token = await ep.login(username, password, remember);
      tokens.set(token, remember);
      onLoggedIn();
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) setError('Wrong user name or password.');
      else setError(errorText(err));
      if (err instanceof ApiError && err.status === 429 && err.retryAfter) setRetryAt(Date.now() + err.retryAfter * 1000);
      setBusy(false);
    }
  };

  const Frame = overlay ? 'div' : 'main';
  if (setup) {
    return (
      <main id="main" class="login">
        <Setup
          onSignedIn={onLoggedIn}
          onTaken={(note) => {
            setSetupNote(note);
            setSetup(false);
          }}
        />
      </main>
    );
  }
  const shown = notice ?? setupNote;
  return (
    <Frame
      id={overlay ? undefined : 'main'}
      class={overlay ? 'login overlay' : 'login'}
      role={overlay ? 'dialog' : undefined}
      aria-modal={overlay || undefined}
      aria-labelledby={overlay ? 'login-h' : undefined}
    >
      <form onSubmit={submit} noValidate class="card" aria-labelledby="login-h">
        <img src="/favicon.svg" alt="" width={40} height={40} />
        <h1 id="login-h" tabIndex={-1} ref={heading}>
          Gateway administration
        </h1>
        {shown && (
          <p class="note" role="status">
            {shown}
          </p>
        )}
        <TextInput id="login-user" label="User name" value={username} onInput={setUsername} autoComplete="username" />
        <TextInput
          id="login-password"
          label="Password"
          type="password"
          value={password}
          onInput={setPassword}
          autoComplete="current-password"
          error={error}
        />
        <div class="field check">
          <input id="login-remember" type="checkbox" checked={remember} onChange={(e) => setRemember((e.target as HTMLInputElement).checked)} />
          <label for="login-remember">Remember me on this device for 90 days</label>
        </div>
        <BusyButton type="submit" kind="primary" busy={busy} label={waiting ? `Try again in ${waitText(Math.ceil((retryAt! - now) / 1000))}` : 'Log in'} busyLabel="Logging in…" disabled={waiting} />
      </form>
    </Frame>
  );
}
