// The first setup of a gateway without an account: the administrator's password, proven
// by the one-time code that the gateway shows on its console and to whoever logs in on it.

import { useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import { errorText } from '../logic/format';
import { checkNewPassword } from '../logic/validate';
import { ep, tokens } from '../session';
import { BusyButton } from '../ui/components';
import { NewPasswordFields, TextInput } from '../ui/fields';

/** The setup form; `onSignedIn` once the account exists and the page has signed in with it. */
export function Setup({ onSignedIn, onTaken }: { onSignedIn: () => void; onTaken: (note: string) => void }) {
  const [code, setCode] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();

  const submit = async (e: Event) => {
    e.preventDefault();
    const errs: Record<string, string> = {};
    if (!code.trim()) errs.code = 'Enter the setup code shown on the gateway.';
    const bad = checkNewPassword(next);
    if (bad) errs.next = bad;
    else if (next !== again) errs.again = 'The two passwords differ.';
    setErrors(errs);
    if (Object.keys(errs).length) return;
    setBusy(true);
    setError(undefined);
    try {
      await ep.setupAdmin(code, next);
      tokens.set(await ep.login('admin', next, false), false);
      onSignedIn();
    } catch (err) {
      setBusy(false);
      if (err instanceof ApiError && err.status === 409) return onTaken('The administrator password has been set already. Log in.');
      if (err instanceof ApiError && err.status === 401) setErrors({ code: 'This is not the setup code the gateway shows.' });
      else setError(errorText(err));
    }
  };

  return (
    <form onSubmit={submit} noValidate class="card" aria-labelledby="setup-h">
      <img src="/favicon.svg" alt="" width={40} height={40} />
      <h1 id="setup-h" tabIndex={-1}>
        Set the administrator password
      </h1>
      <p class="help">
        This gateway has no administrator password yet. Its setup code is shown on its local console, to whoever logs in on
        it, and in its service log.
      </p>
      <TextInput id="setup-code" label="Setup code" value={code} onInput={setCode} error={errors.code} autoComplete="off" help="Such as K7QF-3MZD-W9RX; letter case does not matter." />
      <input type="text" name="username" value="admin" autoComplete="username" hidden readOnly />
      <NewPasswordFields prefix="setup" next={next} again={again} onNext={setNext} onAgain={setAgain} errors={errors} />
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <BusyButton type="submit" kind="primary" busy={busy} label="Set the password" busyLabel="Setting…" />
    </form>
  );
}
