// Wired connections, routing table, time server and diagnostics.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import type { Diagnostic, Iface } from '../api/types';
import { formFromIface, type Ipv4Form, ipv4Body, newPageAddress, pageUsesConnection, validateIpv4 } from '../logic/network';
import { checkHost, checkNtpServer } from '../logic/validate';
import { ep } from '../session';
import { BusyButton, confirmAction, LoadView, Outcome, Screen, Section } from '../ui/components';
import { focusFirstError, TextInput } from '../ui/fields';
import { useUnsaved } from '../ui/guard';
import { useAction, useLoad } from '../ui/hooks';

const show = (v: string) => (v === '' || v === '--' ? '—' : v);

function Ipv4Editor({ iface, n, onDone, onDirty }: { iface: Iface; n: number; onDone: () => void; onDirty: (d: boolean) => void }) {
  const [start, setStart] = useState<Ipv4Form>(() => formFromIface(iface));
  const [form, setForm] = useState<Ipv4Form>(start);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const dirty = JSON.stringify(form) !== JSON.stringify(start);
  useUnsaved(dirty);
  useEffect(() => onDirty(dirty), [dirty, onDirty]);
  const [state, run, set] = useAction();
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
    const ok = await confirmAction({
      title: `Change the IPv4 settings of “${iface.name}”?`,
      body: (
        <>
          <p class={here ? 'warning' : undefined}>
            {here
              ? 'You are connected to this page through this connection. '
              : 'If you reach this page through this connection, '}
            the connection is taken down and up again to apply the change, and wrong settings can make the gateway
            unreachable. You may then need to connect to it directly.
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
    const r = await run(() => ep.setNetwork(iface.name, ipv4Body(iface, form)), (text) => text || 'Applied.');
    if (!r.ok && r.error instanceof ApiError && r.error.status === 0) {
      set({
        busy: false,
        error: moveTo
          ? `No answer: the connection was probably re-configured. Open the page at http://${moveTo}/.`
          : 'No answer: the connection was probably re-configured. Reload the page, or reach the gateway at its new address.',
      });
    }
    if (r.ok) {
      setStart(form);
      onDone();
    }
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

function Connection({ iface, n, onChanged }: { iface: Iface; n: number; onChanged: () => void }) {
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
        <Ipv4Editor iface={iface} n={n} onDone={onChanged} onDirty={setDirty} />
      )}
    </article>
  );
}

function Connections() {
  const list = useLoad(ep.networks);
  return (
    <Section title="Wired connections" id="connections">
      <LoadView loaded={list} what="the connections">
        {(items) =>
          !items || items.length === 0 ? (
            <p>No wired connection.</p>
          ) : (
            <div class="conns">
              {items.map((c, i) => (
                <Connection key={c.name} iface={c} n={i} onChanged={() => void list.reload()} />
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
