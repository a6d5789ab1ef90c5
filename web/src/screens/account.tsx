// The administrator's password.

import { useState } from 'preact/hooks';
import { ep } from '../session';
import { BusyButton, Outcome, Screen, Section } from '../ui/components';
import { TextInput } from '../ui/fields';
import { useAction } from '../ui/hooks';

// The service refuses shorter ones as well.
const MIN_LENGTH = 8;

export function Account({ onLogOut }: { onLogOut: () => void }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [state, run] = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const errs: Record<string, string> = {};
    if (!current) errs.current = 'Enter the current password.';
    if (!next) errs.next = 'Enter a new password.';
    else if ([...next].length < MIN_LENGTH) errs.next = `Use at least ${MIN_LENGTH} characters.`;
    else if (next !== again) errs.again = 'The two new passwords differ.';
    setErrors(errs);
    if (Object.keys(errs).length) return;
    const r = await run(() => ep.changePassword(current, next), 'The password was changed.');
    if (r.ok) {
      setCurrent('');
      setNext('');
      setAgain('');
    }
  };
  return (
    <Screen title="Account">
      <Section title="Change the admin password" id="password">
        <form onSubmit={submit} noValidate>
          <input type="text" name="username" value="admin" autoComplete="username" hidden readOnly />
          <TextInput id="pw-current" label="Current password" type="password" value={current} onInput={setCurrent} error={errors.current} autoComplete="current-password" />
          <TextInput id="pw-new" label="New password" type="password" value={next} onInput={setNext} error={errors.next} autoComplete="new-password" />
          <TextInput id="pw-again" label="New password again" type="password" value={again} onInput={setAgain} error={errors.again} autoComplete="new-password" />
          <p class="help">Sessions that are already open stay valid until they expire.</p>
          <BusyButton type="submit" kind="primary" busy={state.busy} label="Change the password" busyLabel="Changing…" />
          <Outcome state={state} />
        </form>
      </Section>
      <Section title="Session" id="session">
        <button type="button" class="btn plain" onClick={onLogOut}>
          Log out
        </button>
      </Section>
    </Screen>
  );
}
