// The cloud portal: sign-in, the gateway list, create, register and deregister.

import { useEffect, useRef, useState } from 'preact/hooks';
import { readGatewayList, readRegistration, UNREGISTERED } from '../logic/portal';
import { ep } from '../session';
import { BusyButton, confirmAction, LoadView, Outcome, Screen, Section } from '../ui/components';
import { TextInput } from '../ui/fields';
import { useUnsaved } from '../ui/guard';
import { useAction, useLoad } from '../ui/hooks';

/** The portal sign-in lasts as long as the page: it is never stored. */
const portal = { token: '', url: '', username: '', password: '' };

const URL_KEY = 'tarvo.portal-url';
function lastUrl(): string {
  try {
    return localStorage.getItem(URL_KEY) ?? '';
  } catch {
    return '';
  }
}

function SignIn({ onSignedIn }: { onSignedIn: () => void }) {
  const [url, setUrl] = useState(portal.url || lastUrl());
  const [username, setUsername] = useState(portal.username);
  const [password, setPassword] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [state, run] = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const errs: Record<string, string> = {};
    if (!/^https?:\/\/[^/\s]+/.test(url.trim())) errs.url = 'Enter the portal address, for example https://portal.example.com.';
    if (!username) errs.username = 'Enter your portal user name.';
    if (!password) errs.password = 'Enter your portal password.';
    setErrors(errs);
    if (Object.keys(errs).length) return;
    const origin = url.trim().replace(/\/+$/, '');
    const r = await run(() => ep.portalSignIn(origin, username, password), 'Signed in at the portal.');
    if (r.ok) {
      Object.assign(portal, { token: r.value ?? '', url: origin, username, password });
      try {
        localStorage.setItem(URL_KEY, origin);
      } catch {
        // not kept
      }
      onSignedIn();
    }
  };
  return (
    <form onSubmit={submit} noValidate>
      <div class="grid">
        <TextInput id="portal-url" label="Portal address" type="url" value={url} onInput={setUrl} error={errors.url} placeholder="https://portal.example.com" />
        <TextInput id="portal-user" label="User name" value={username} onInput={setUsername} error={errors.username} autoComplete="username" />
        <TextInput
          id="portal-password"
          label="Password"
          type="password"
          value={password}
          onInput={setPassword}
          error={errors.password}
          autoComplete="current-password"
        />
      </div>
      <p class="help">A successful sign-in also hands the portal's token and address to every OPC UA connector, which restarts them.</p>
      <BusyButton type="submit" kind="primary" busy={state.busy} label="Sign in at the portal" busyLabel="Signing in…" />
      <Outcome state={state} />
    </form>
  );
}

function Gateways({ onPick }: { onPick: (id: string, uid: string) => void }) {
  const list = useLoad(async () => readGatewayList(await ep.portalGateways(portal.token)));
  const [description, setDescription] = useState('');
  const [customerId, setCustomerId] = useState('');
  const [state, run] = useAction();
  useUnsaved(description.trim() !== '' || customerId.trim() !== '');
  const create = async (e: Event) => {
    e.preventDefault();
    const r = await run(() => ep.portalCreate(portal.token, description.trim(), customerId.trim()), 'The gateway was created at the portal.');
    if (r.ok) {
      setDescription('');
      setCustomerId('');
      await list.reload();
    }
  };
  return (
    <>
      <Section title="Gateways at the portal" id="portal-list">
        <LoadView loaded={list} what="the portal's gateways">
          {({ rows, notice }) =>
            notice ? (
              <p class="error" role="alert">
                The portal answered: {notice}
              </p>
            ) : rows.length === 0 ? (
              <p>The portal lists no gateway.</p>
            ) : (
              <div class="table-wrap">
                <table class="list">
                  <caption class="sr-only">Gateways at the portal</caption>
                  <thead>
                    <tr>
                      <th scope="col">Portal identifier</th>
                      <th scope="col">Name</th>
                      <th scope="col">Gateway identifier</th>
                      <th scope="col">Customer</th>
                      <th scope="col">More</th>
                      <th scope="col">
                        <span class="sr-only">Actions</span>
                      </th>
                    </tr>
                  </thead>
                  <tbody>
                    {rows.map((g, i) => (
                      <tr key={i}>
                        <td data-label="Portal identifier" class="wrap">
                          {g.id}
                        </td>
                        <td data-label="Name">{g.name}</td>
                        <td data-label="Gateway identifier" class="wrap">
                          {g.uid}
                        </td>
                        <td data-label="Customer">{g.customer}</td>
                        <td data-label="More" class="wrap small">
                          {g.more.map(([k, v]) => `${k}: ${v}`).join(', ')}
                        </td>
                        <td>
                          <button type="button" class="btn plain small" disabled={!g.id} onClick={() => onPick(g.id, g.uid)}>
                            Register here<span class="sr-only"> as {g.name || g.id}</span>
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )
          }
        </LoadView>
        <button type="button" class="btn plain" onClick={() => void list.reload()}>
          Refresh
        </button>
      </Section>
      <Section title="Create a gateway at the portal" id="portal-create">
        <form onSubmit={create} noValidate>
          <div class="grid">
            <TextInput id="create-description" label="Description" value={description} onInput={setDescription} />
            <TextInput id="create-customer" label="Customer identifier" value={customerId} onInput={setCustomerId} />
          </div>
          <BusyButton type="submit" kind="primary" busy={state.busy} label="Create" busyLabel="Creating…" />
          <Outcome state={state} />
        </form>
      </Section>
    </>
  );
}

function Credentials(props: {
  prefix: string;
  username: string;
  password: string;
  set: (u: string, p: string) => void;
  errors: Record<string, string>;
}) {
  return (
    <>
      <TextInput
        id={`${props.prefix}-user`}
        label="Portal user name"
        value={props.username}
        onInput={(v) => props.set(v, props.password)}
        error={props.errors.username}
        autoComplete="username"
      />
      <TextInput
        id={`${props.prefix}-password`}
        label="Portal password"
        type="password"
        value={props.password}
        onInput={(v) => props.set(props.username, v)}
        error={props.errors.password}
        autoComplete="current-password"
      />
    </>
  );
}

function Registration({ picked, current, onChanged }: { picked?: { id: string; uid: string }; current?: string; onChanged: () => void }) {
  const [id, setId] = useState('');
  const [uid, setUid] = useState('');
  const [cred, setCred] = useState({ username: portal.username, password: portal.password });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [state, run] = useAction();
  const [dState, dRun] = useAction();
  // A pick fills the form once; later changes of the identifier leave it alone.
  const now = useRef(current);
  now.current = current;

  useEffect(() => {
    if (picked) {
      const c = now.current;
      setId(picked.id);
      setUid(picked.uid || (c && c !== UNREGISTERED ? c : ''));
      document.getElementById('reg-id')?.focus();
    }
  }, [picked]);

  const need = () => {
    const errs: Record<string, string> = {};
    if (!cred.username) errs.username = 'Enter the portal user name.';
    if (!cred.password) errs.password = 'Enter the portal password.';
    return errs;
  };

  const register = async (e: Event) => {
    e.preventDefault();
    const errs = need();
    if (!id.trim()) errs.id = 'Enter or pick the portal gateway to link to.';
    setErrors(errs);
    if (Object.keys(errs).length) return;
    const r = await run(
      () => ep.portalRegister(id.trim(), uid.trim(), cred.username, cred.password),
      (answer) => {
        const { uuid, vhost } = readRegistration(answer);
        return `Registered. Gateway identifier ${uuid || '(none given)'}, AMQP virtual host ${vhost || '(none given)'}.`;
      },
    );
    if (r.ok) onChanged();
  };

  const deregister = async () => {
    const errs = need();
    setErrors(errs);
    if (Object.keys(errs).length) return;
    const gatewayUID = current ?? '';
    const ok = await confirmAction({
      title: 'Deregister this gateway?',
      body: <p>The portal forgets the gateway {gatewayUID}, and its identifier here becomes {UNREGISTERED}. Data is no longer accepted for it.</p>,
      confirm: 'Deregister',
      danger: true,
    });
    if (!ok) return;
    const r = await dRun(() => ep.portalDeregister(gatewayUID, cred.username, cred.password), 'The gateway was deregistered.');
    if (r.ok) onChanged();
  };

  const registered = current !== undefined && current !== UNREGISTERED;
  return (
    <Section title="Registration of this gateway" id="registration">
      <p>
        Current gateway identifier: <code>{current ?? '…'}</code> {registered ? '(registered)' : '(not registered)'}
      </p>
      <p class="help">Registering and deregistering sign in at the portal again with these credentials.</p>
      <div class="grid">
        <Credentials prefix="reg" {...cred} set={(username, password) => setCred({ username, password })} errors={errors} />
      </div>
      <form onSubmit={register} noValidate class="subform">
        <h3>Register (link)</h3>
        <div class="grid">
          <TextInput
            id="reg-id"
            label="Portal identifier"
            value={id}
            onInput={setId}
            error={errors.id}
            help={portal.token ? 'The gateway’s entry at the portal: pick it in the list above, or enter its identifier.' : 'The gateway’s entry at the portal: sign in above to pick it from the list, or enter its identifier.'}
          />
          <TextInput id="reg-uid" label="Gateway identifier" value={uid} onInput={setUid} help="The identifier under which the portal is to know this gateway." />
        </div>
        <BusyButton type="submit" kind="primary" busy={state.busy} label="Register this gateway" busyLabel="Registering…" />
        <Outcome state={state} />
      </form>
      <div class="subform">
        <h3>Deregister</h3>
        <p class="help">{registered ? `The portal is asked to forget the gateway ${current}.` : 'Not registered: there is nothing to deregister.'}</p>
        <BusyButton type="button" kind="danger" busy={dState.busy} label="Deregister this gateway" busyLabel="Deregistering…" onClick={() => void deregister()} disabled={!registered} />
        <Outcome state={dState} />
      </div>
    </Section>
  );
}

export function Portal() {
  const [signedIn, setSignedIn] = useState(portal.token !== '');
  const [picked, setPicked] = useState<{ id: string; uid: string } | undefined>();
  const uuid = useLoad(ep.uuid);
  return (
    <Screen title="Cloud portal">
      <Section title={signedIn ? `Signed in at ${portal.url}` : 'Sign in at the portal'} id="portal-signin">
        {signedIn ? (
          <button
            type="button"
            class="btn plain"
            onClick={() => {
              Object.assign(portal, { token: '', password: '' });
              setSignedIn(false);
            }}
          >
            Sign out of the portal
          </button>
        ) : (
          <SignIn onSignedIn={() => setSignedIn(true)} />
        )}
      </Section>
      {signedIn && <Gateways onPick={(id, uid) => setPicked({ id, uid })} />}
      <LoadView loaded={uuid} what="the gateway identifier">
        {(current) => <Registration key={String(signedIn)} picked={picked} current={current} onChanged={() => void uuid.reload()} />}
      </LoadView>
    </Screen>
  );
}
