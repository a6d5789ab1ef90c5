// The administrator's password.

import { useState } from 'preact/hooks';
import { checkNewPassword } from '../logic/validate';
import { ep, tokens } from '../session';
import { BusyButton, Outcome, Screen, Section } from '../ui/components';
import { NewPasswordFields, TextInput } from '../ui/fields';
import { leaveOk, useUnsaved } from '../ui/guard';
import { useAction } from '../ui/hooks';

export function Account({ onLogOut }: { onLogOut: () => void }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [state, run] = useAction();
  // The new password, held only until the offer to end the other sessions is taken
  // or the screen is left: signing in again afterwards needs it.
  const [changedTo, setChangedTo] = useState<string>();
  const [endState, runEnd] = useAction();
  useUnsaved(current !== '' || next !== '' || again !== '');
  const submit = async (e: Event) => {
    e.preventDefault();
    const errs: Record<string, string> = {};
    if (!current) errs.current = 'Enter the current password.';
    const bad = checkNewPassword(next);
    if (bad) errs.next = bad;
    else if (next !== again) errs.again = 'The two new passwords differ.';
    setErrors(errs);
    if (Object.keys(errs).length) return;
    const r = await run(() => ep.changePassword(current, next), 'The password was changed.');
    if (r.ok) {
      setChangedTo(next);
      setCurrent('');
      setNext('');
      setAgain('');
    }
  };
  const endOthers = async () => {
    if (changedTo === undefined) return;
    const remember = tokens.remembered();
    const r = await runEnd(async () => {
      // Ends this page's token too; a log-in with the new password follows at once.
      await ep.logoutEverywhere();
      tokens.set(await ep.login('admin', changedTo, remember), remember);
    }, 'Every other session has ended; this page signed in again.');
    if (r.ok) setChangedTo(undefined);
  };
  return (
    <Screen title="Account">
      <Section title="Change the admin password" id="password">
        <form onSubmit={submit} noValidate>
          <input type="text" name="username" value="admin" autoComplete="username" hidden readOnly />
          <TextInput id="pw-current" label="Current password" type="password" value={current} onInput={setCurrent} error={errors.current} autoComplete="current-password" />
          <NewPasswordFields prefix="pw" next={next} again={again} onNext={setNext} onAgain={setAgain} errors={errors} />
          <p class="help">Sessions that are already open stay valid until they expire, unless you end them after the change.</p>
          <BusyButton type="submit" kind="primary" busy={state.busy} label="Change the password" busyLabel="Changing…" />
          <Outcome state={state} />
        </form>
        {changedTo !== undefined && (
          <div>
            <p>Browsers that signed in with the old password stay signed in until you end their sessions.</p>
            <BusyButton type="button" busy={endState.busy} label="End all other sessions" busyLabel="Ending…" onClick={() => void endOthers()} />
          </div>
        )}
        <Outcome state={endState} />
      </Section>
      <Section title="Session" id="session">
        <button type="button" class="btn plain" onClick={() => void leaveOk('Log out').then((ok) => ok && onLogOut())}>
          Log out
        </button>
      </Section>
    </Screen>
  );
}
