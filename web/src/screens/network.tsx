// Wired connections, routing table, time server and diagnostics.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import type { Diagnostic, Iface } from '../api/types';
import { errorText, waitText } from '../logic/format';
import { formFromIface, type Ipv4Form, ipv4Body, newPageAddress, pageUsesConnection, validateIpv4 } from '../logic/network';
import {
  type Attempt,
  attemptFromCall,
  changeRows,
  clock,
  confirmUntilDeadline,
  confirmWithSecret,
  type NetworkChange,
  newSecret,
  originAt,
  ROLLBACK_SECONDS,
  secondsLeft,
} from '../logic/network_change';
import { checkHost, checkNtpServer } from '../logic/validate';
import { ep } from '../session';
import { BusyButton, confirmAction, ErrorText, LoadView, Outcome, Screen, Section } from '../ui/components';
import { focusFirstError, TextInput } from '../ui/fields';
import { useUnsaved } from '../ui/guard';
import { useAction, useLoad } from '../ui/hooks';

const show = (v: string) => (v === '' || v === '--' ? '—' : v);

/** Starts a guarded change; resolves once the change is under way, rejects when it was refused. */
type Apply = (iface: Iface, form: Ipv4Form) => Promise<void>;

function Ipv4Editor({ iface, n, onApply, onDirty }: { iface: Iface; n: number; onApply: Apply; onDirty: (d: boolean) => void }) {
  const [start, setStart] = useState<Ipv4Form>(() => formFromIface(iface));
  const [form, setForm] = useState<Ipv4Form>(start);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const dirty = JSON.stringify(form) !== JSON.stringify(start);
  useUnsaved(dirty);
  useEffect(() => onDirty(dirty), [dirty, onDirty]);
  const [state, run] = useAction();
  const ref = useRef<HTMLFormElement>(null);
  const pageHost = location.hostname;
  const id = `con-${n}`;

  const submit = async (e: Event) => {
    e.preventDefault();
    const errs = validateIpv4(form);
    setErrors(errs);
    if (Object.keys(errs).length) {
      requestAnimationFrame(() => focusFirstError(ref.current));
      return;
    }
    const here = pageUsesConnection(iface, pageHost);
    const moveTo = newPageAddress(iface, form, pageHost);
    const rows = changeRows(formFromIface(iface), form);
    const ok = await confirmAction({
      title: `Change the IPv4 settings of “${iface.name}”?`,
      body: (
        <>
          {rows.length ? (
            <table class="list changes">
              <caption>What changes</caption>
              <thead>
                <tr>
                  <th scope="col">Setting</th>
                  <th scope="col">Now</th>
                  <th scope="col">Afterwards</th>
                </tr>
              </thead>
              <tbody>
                {rows.map(([label, was, will]) => (
                  <tr key={label}>
                    <th scope="row">{label}</th>
                    <td data-label="Now">{was}</td>
                    <td data-label="Afterwards">{will}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <p>The settings stay as they are; the connection is applied again.</p>
          )}
          <p class={here ? 'warning' : undefined}>
            {here
              ? 'You are connected to this page through this connection. '
              : 'If you reach this page through this connection, '}
            the connection is taken down and up again to apply the change.
          </p>
          <p>
            The page then has {waitText(ROLLBACK_SECONDS)} to reach the gateway with the new settings and keep them.
            If it cannot, the gateway puts the old settings back by itself.
          </p>
          {moveTo && (
            <p>
              Afterwards the page is at <strong>http://{moveTo}/</strong>.
            </p>
          )}
          {form.method === 'auto' && here && (
            <p>With automatic addressing the gateway gets its address from the network's DHCP server; it may change.</p>
          )}
        </>
      ),
      confirm: 'Apply the change',
      danger: true,
    });
    if (!ok) return;
    const r = await run(() => onApply(iface, form), 'The change is under way: see its state above.');
    if (r.ok) setStart(form);
  };

  const manual = form.method === 'manual';
  return (
    <form ref={ref} onSubmit={submit} noValidate class="subform">
      <fieldset>
        <legend>Addressing</legend>
        <div class="radios">
          <label>
            <input type="radio" name={`${id}-method`} checked={!manual} onChange={() => setForm({ ...form, method: 'auto' })} />{' '}
            Automatic (DHCP)
          </label>
          <label>
            <input type="radio" name={`${id}-method`} checked={manual} onChange={() => setForm({ ...form, method: 'manual' })} />{' '}
            Manual
          </label>
        </div>
      </fieldset>
      {manual && (
        <div class="grid">
          <TextInput
            id={`${id}-address`}
            label="Address with prefix length"
            value={form.address}
            onInput={(v) => setForm({ ...form, address: v })}
            error={errors.address}
            placeholder="192.168.1.10/24"
            required
          />
          <TextInput
            id={`${id}-gateway`}
            label="Gateway"
            value={form.gateway}
            onInput={(v) => setForm({ ...form, gateway: v })}
            error={errors.gateway}
            placeholder="192.168.1.1"
            help="Empty: no default gateway."
          />
          <TextInput
            id={`${id}-dns`}
            label="Name server"
            value={form.dns}
            onInput={(v) => setForm({ ...form, dns: v })}
            error={errors.dns}
            placeholder="192.168.1.1"
            help="Empty: none."
          />
        </div>
      )}
      {!manual && <p class="help">The static address and gateway are cleared; the name server setting stays as it is.</p>}
      <div class="buttons">
        <BusyButton type="submit" kind="primary" busy={state.busy} label="Apply" busyLabel="Applying… the connection restarts" />
      </div>
      <Outcome state={state} />
    </form>
  );
}

function Connection({ iface, n, onApply }: { iface: Iface; n: number; onApply: Apply }) {
  const [open, setOpen] = useState(false);
  const [dirty, setDirty] = useState(false);
  const toggle = async () => {
    if (open && dirty) {
      const ok = await confirmAction({
        title: 'Close without applying?',
        body: 'The changed IPv4 settings are not applied yet. They are lost if you close the editor.',
        confirm: 'Close without applying',
        danger: true,
      });
      if (!ok) return;
    }
    setDirty(false);
    setOpen(!open);
  };
  const here = pageUsesConnection(iface, location.hostname);
  return (
    <article class="conn" aria-labelledby={`con-${n}-h`}>
      <h3 id={`con-${n}-h`}>
        {iface.name} {here && <span class="badge">this page</span>}
      </h3>
      <dl class="pairs">
        <dt>State</dt>
        <dd>{iface.active ? iface.active : 'not active'}</dd>
        <dt>Addressing</dt>
        <dd>{iface.method === 'manual' ? 'manual' : iface.method === 'auto' ? 'automatic (DHCP)' : show(iface.method)}</dd>
        <dt>Address</dt>
        <dd>{show(iface.address)}</dd>
        <dt>Gateway</dt>
        <dd>{show(iface.gateway)}</dd>
        <dt>Name server</dt>
        <dd>{show(iface.dns)}</dd>
      </dl>
      <button type="button" class="btn plain" aria-expanded={open} onClick={() => void toggle()}>
        {open ? 'Close' : 'Change IPv4 settings'}
        <span class="sr-only"> of {iface.name}</span>
      </button>
      {open && (
        <Ipv4Editor iface={iface} n={n} onApply={onApply} onDirty={setDirty} />
      )}
    </article>
  );
}

/** A guarded change as this page follows it. */
interface Watch {
  /** "applying": the change is being made; "waiting": pending, until it is kept or its deadline. */
  phase: 'applying' | 'waiting' | 'confirmed' | 'expired' | 'undone' | 'ended';
  connection: string;
  /** Unix seconds. */
  deadline: number;
  /** This tab made the change and confirms it by itself once it reaches the gateway. */
  own: boolean;
  /** The page's address afterwards, when the change moves it. */
  moveTo?: string;
  /** Why the change ended, as the gateway said. */
  text?: string;
}

/** Ticks every second while `on`, for a countdown. */
function useNow(on: boolean): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [on]);
  return now;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Confirms with the token here; whether it held is read back afterwards. */
async function confirmHere(): Promise<Attempt> {
  try {
    await ep.confirmChange();
    return { kind: 'confirmed' };
  } catch (e) {
    return attemptFromCall(e);
  }
}

/** The state the gateway reports now, or undefined when it cannot be read. */
async function readState(): Promise<NetworkChange | null | undefined> {
  try {
    return await ep.pendingChange();
  } catch {
    return undefined;
  }
}

const ENDED_TEXT: Record<string, string> = {
  confirmed: 'The change was kept.',
  undone: 'The change was undone: the old settings are back.',
  expired: 'The change was not confirmed in time: the old settings came back by themselves.',
  failed: 'The change failed and was rolled back: the old settings are back.',
};

function ChangeWatch({ watch, onUndo, onKeep, busy, error }: { watch: Watch; onUndo: () => void; onKeep: () => void; busy: boolean; error?: string }) {
  const waiting = watch.phase === 'waiting' || watch.phase === 'applying';
  const now = useNow(waiting);
  const left = secondsLeft(watch.deadline, now);
  const oldPage = `${location.protocol}//${location.host}/`;
  const newPage = watch.moveTo ? `${originAt(watch.moveTo, location)}/` : undefined;
  let body;
  switch (watch.phase) {
    case 'applying':
      return (
        <div class="pending-change" role="status">
          <p>
            <span class="spinner" aria-hidden="true" /> Applying the change to “{watch.connection}”… the connection restarts.
          </p>
        </div>
      );
    case 'waiting':
      body = (
        <>
          <p>
            {watch.own
              ? newPage
                ? `Trying to reach the gateway at its new address ${watch.moveTo} to keep the change…`
                : 'Checking that the page still reaches the gateway, to keep the change…'
              : 'A change of the network settings waits for confirmation. Keep it if the gateway works as it should.'}
          </p>
          <p class="countdown" role="timer" aria-live="off">
            Unless it is kept, the old settings come back by themselves in <strong>{clock(left)}</strong>.
          </p>
          <div class="buttons">
            {!watch.own && <BusyButton kind="primary" busy={busy} label="Keep the change" busyLabel="Keeping…" onClick={onKeep} />}
            <BusyButton kind="danger" busy={busy} label="Undo now" busyLabel="Undoing…" onClick={onUndo} />
          </div>
        </>
      );
      break;
    case 'confirmed':
      body = (
        <p class="note">
          The change is kept: the new settings of “{watch.connection}” stay.
          {newPage && (
            <>
              {' '}
              The page is now at <a href={newPage}>{newPage}</a>.
            </>
          )}
        </p>
      );
      break;
    case 'expired':
      body = (
        <p class="warning">
          The change was not confirmed in time: the old settings of “{watch.connection}” came back by themselves. Find the
          page at its old address, <a href={oldPage}>{oldPage}</a>.{watch.text ? ` (${watch.text})` : ''}
        </p>
      );
      break;
    case 'undone':
      body = <p class="note">The change was undone: the old settings of “{watch.connection}” are back.</p>;
      break;
    case 'ended':
      body = <p class="warning">{watch.text}</p>;
      break;
  }
  return (
    <div class="pending-change" aria-labelledby="pending-change-h">
      <h3 id="pending-change-h">{waiting ? 'Network change in progress' : 'Network change'}</h3>
      <div aria-live="polite">{body}</div>
      {error && <ErrorText text={error} />}
    </div>
  );
}

function Connections() {
  const list = useLoad(ep.networks);
  const pending = useLoad(ep.pendingChange);
  const [watch, setWatch] = useState<Watch | undefined>();
  const [action, run] = useAction();
  // Set when the screen goes or the change is undone: the confirmation loop stops.
  const stopped = useRef(false);
  useEffect(
    () => () => {
      stopped.current = true;
    },
    [],
  );
  // Leaving while this tab confirms its own change would let it roll back.
  useUnsaved(watch?.own === true && (watch.phase === 'waiting' || watch.phase === 'applying'));

  // A change under way found on opening (another tab's, or this one's before a reload).
  useEffect(() => {
    const c = pending.data;
    if (c && c.state === 'pending') {
      setWatch((w) => w ?? { phase: 'waiting', connection: c.connection, deadline: c.deadline, own: false });
    }
  }, [pending.data]);

  const finish = useCallback(
    (w: Watch) => {
      setWatch(w);
      void list.reload();
    },
    [list],
  );

  /** Watches a change this tab can no longer act on until its deadline passes, then reads how it ended. */
  const settle = useCallback(
    async (base: Watch, outcome: Awaited<ReturnType<typeof confirmUntilDeadline>>) => {
      switch (outcome.kind) {
        case 'stopped':
          return;
        case 'confirmed': {
          // Never a success the gateway did not report: read the state back.
          const state = base.moveTo ? outcome.change : await readState();
          if (state?.state === 'confirmed') return finish({ ...base, phase: 'confirmed' });
          return finish({
            ...base,
            phase: 'ended',
            text: `The gateway did not report the change as kept (it reads “${state?.state ?? 'nothing'}”). Look at the connections below.`,
          });
        }
        case 'expired': {
          const state = base.moveTo ? undefined : await readState();
          if (state && state.state !== 'pending' && state.state !== 'expired')
            return finish({ ...base, phase: 'ended', text: ENDED_TEXT[state.state] ?? state.state });
          return finish({ ...base, phase: 'expired' });
        }
        case 'gone':
          return finish({ ...base, phase: 'ended', text: outcome.text });
        case 'refused':
          return finish({
            ...base,
            phase: 'ended',
            text: `The gateway refused to keep the change (${outcome.text}). Unless it is kept, the old settings come back by themselves at the deadline.`,
          });
      }
    },
    [finish],
  );

  // A change this tab only watches (another tab's, or its own before a reload): at its
  // deadline, read how it ended.
  useEffect(() => {
    if (!watch || watch.own || watch.phase !== 'waiting') return;
    const t = setTimeout(() => void settle(watch, { kind: 'expired' }), Math.max(0, watch.deadline * 1000 - Date.now()) + 500);
    return () => clearTimeout(t);
  }, [watch, settle]);

  const apply: Apply = useCallback(
    async (iface, form) => {
      const secret = newSecret();
      const moveTo = newPageAddress(iface, form, location.hostname);
      const base: Watch = {
        phase: 'applying',
        connection: iface.name,
        deadline: Math.floor(Date.now() / 1000) + ROLLBACK_SECONDS,
        own: true,
        moveTo,
      };
      stopped.current = false;
      setWatch(base);
      try {
        const g = await ep.setNetworkGuarded(iface.name, ipv4Body(iface, form), ROLLBACK_SECONDS, secret);
        base.deadline = g.change.deadline;
      } catch (e) {
        // No answer: the change probably cut the connection the answer came back on. The
        // page holds the secret and goes on as if it had the answer.
        if (!(e instanceof ApiError) || e.status !== 0) {
          setWatch(undefined);
          if (e instanceof ApiError && e.status === 409) void pending.reload();
          throw e;
        }
      }
      const waiting: Watch = { ...base, phase: 'waiting' };
      setWatch(waiting);
      // The editor is done once the change is under way; the confirmation goes on here.
      void confirmUntilDeadline({
        attempt: moveTo ? () => confirmWithSecret(originAt(moveTo, location), secret) : confirmHere,
        deadline: waiting.deadline,
        pause: sleep,
        stop: () => stopped.current,
      }).then((outcome) => settle(waiting, outcome));
    },
    [pending, settle],
  );

  const undo = () => {
    if (!watch) return;
    void run(async () => {
      stopped.current = true;
      try {
        await ep.undoChange();
        finish({ ...watch, phase: 'undone' });
      } catch (e) {
        const state = await readState();
        if (state && state.state !== 'pending') finish({ ...watch, phase: 'ended', text: ENDED_TEXT[state.state] ?? errorText(e) });
        else stopped.current = false;
        throw e;
      }
    });
  };

  const keep = () => {
    if (!watch) return;
    void run(async () => {
      const a = await confirmHere();
      if (a.kind === 'unreached' || a.kind === 'refused') throw new Error(a.text);
      await settle(watch, a.kind === 'confirmed' ? a : { kind: 'gone', text: a.text });
    });
  };

  return (
    <Section title="Wired connections" id="connections">
      {watch && <ChangeWatch watch={watch} onUndo={undo} onKeep={keep} busy={action.busy} error={action.error} />}
      <LoadView loaded={list} what="the connections">
        {(items) =>
          !items || items.length === 0 ? (
            <p>No wired connection.</p>
          ) : (
            <div class="conns">
              {items.map((c, i) => (
                <Connection key={c.name} iface={c} n={i} onApply={apply} />
              ))}
            </div>
          )
        }
      </LoadView>
      <button type="button" class="btn plain" onClick={() => void list.reload()}>
        Refresh
      </button>
    </Section>
  );
}

function Routing() {
  const routes = useLoad(ep.routing);
  return (
    <Section title="Routing table" id="routing">
      <LoadView loaded={routes} what="the routing table">
        {(items) =>
          !items || items.length === 0 ? (
            <p>No routes on the managed interfaces.</p>
          ) : (
            <div class="table-wrap">
              <table class="list">
                <caption class="sr-only">IPv4 routes</caption>
                <thead>
                  <tr>
                    <th scope="col">Destination</th>
                    <th scope="col">Gateway</th>
                    <th scope="col">Mask</th>
                    <th scope="col">Interface</th>
                    <th scope="col">Flags</th>
                    <th scope="col">Ref.</th>
                    <th scope="col">Use</th>
                  </tr>
                </thead>
                <tbody>
                  {items.map((r, i) => (
                    <tr key={i}>
                      <td data-label="Destination">{r.destination}</td>
                      <td data-label="Gateway">{r.gateway}</td>
                      <td data-label="Mask">{r.genmask}</td>
                      <td data-label="Interface">{r.interface}</td>
                      <td data-label="Flags">{r.flags}</td>
                      <td data-label="Ref.">{r.refcnt}</td>
                      <td data-label="Use">{r.use}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )
        }
      </LoadView>
      <button type="button" class="btn plain" onClick={() => void routes.reload()}>
        Refresh
      </button>
    </Section>
  );
}

/** The last time server set from this browser: the gateway offers no way to read its own. */
const NTP_KEY = 'tarvo.ntp-server';
function lastNtp(): string | undefined {
  try {
    return localStorage.getItem(NTP_KEY) ?? undefined;
  } catch {
    return undefined;
  }
}

function TimeServer() {
  const [server, setServer] = useState('');
  const [last, setLast] = useState(lastNtp);
  const [error, setError] = useState<string | undefined>();
  const [state, run] = useAction();
  useUnsaved(server.trim() !== '');
  const submit = async (e: Event) => {
    e.preventDefault();
    const err = checkNtpServer(server);
    setError(err);
    if (err) return;
    const name = server.trim();
    const r = await run(() => ep.saveNtp(name), `The time server is now ${name}; the time service was restarted.`);
    if (!r.ok) return;
    setServer('');
    setLast(name);
    try {
      localStorage.setItem(NTP_KEY, name);
    } catch {
      // not kept
    }
  };
  return (
    <Section title="Time server" id="ntp">
      <p>
        {last
          ? `Set from this browser last: ${last}.`
          : 'The gateway does not tell which time server it uses now, and none was set from this browser.'}
      </p>
      <form onSubmit={submit} noValidate>
        <TextInput
          id="ntp-server"
          label="New time server (NTP)"
          value={server}
          onInput={setServer}
          error={error}
          help="A host name or address, for example pool.ntp.org. It replaces the servers configured in the gateway’s time service."
        />
        <BusyButton type="submit" kind="primary" busy={state.busy} label="Save the time server" busyLabel="Saving…" />
        <Outcome state={state} />
      </form>
    </Section>
  );
}

const DIAGNOSTICS: { value: Diagnostic; label: string }[] = [
  { value: 'ping', label: 'Ping' },
  { value: 'dns', label: 'Name look-up' },
  { value: 'ntp', label: 'Time-server probe' },
];

function Diagnostics() {
  const [option, setOption] = useState<Diagnostic>('ping');
  const [host, setHost] = useState('');
  const [error, setError] = useState<string | undefined>();
  const [output, setOutput] = useState<string | undefined>();
  const [state, run] = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const err = checkHost(host, option === 'ntp');
    setError(err);
    if (err) return;
    setOutput(undefined);
    const r = await run(() => ep.diagnose(option, host));
    if (r.ok) setOutput(r.value ?? '');
  };
  return (
    <Section title="Diagnostics" id="diag">
      <form onSubmit={submit} noValidate>
        <div class="grid">
          <div class="field">
            <label for="diag-option">Test</label>
            <select id="diag-option" value={option} onChange={(e) => setOption((e.target as HTMLSelectElement).value as Diagnostic)}>
              {DIAGNOSTICS.map((d) => (
                <option key={d.value} value={d.value}>
                  {d.label}
                </option>
              ))}
            </select>
          </div>
          <TextInput
            id="diag-host"
            label={option === 'ntp' ? 'Time server' : 'Host name or address'}
            value={host}
            onInput={setHost}
            error={error}
            help={option === 'ntp' ? 'Empty: the gateway’s default time server.' : 'For example example.com or 192.168.1.1.'}
          />
        </div>
        <BusyButton type="submit" kind="primary" busy={state.busy} label="Run" busyLabel="Running… (up to 8 s)" />
        <Outcome state={state} />
      </form>
      {output !== undefined && (
        <pre class="logtext" tabIndex={0} aria-label="Output of the test" aria-live="polite">
          {output === '' ? '(no output)' : output}
        </pre>
      )}
    </Section>
  );
}

export function Network() {
  return (
    <Screen title="Network">
      <Connections />
      <Routing />
      <TimeServer />
      <Diagnostics />
    </Screen>
  );
}
