// Every service's and connector's state with start, stop and restart; operating mode, disk
// usage, software versions with the update, the gateway's identifier.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import { errorText, readMode, storagePercent, switchOutcome, UNREGISTERED } from '../logic/format';
import { actionsOf, failureText, stateOf, timeText, type UnitAction, type UnitHealth, unitLabel } from '../logic/health';
import { ep, waitForService } from '../session';
import { ActionButton, BusyButton, confirmAction, ErrorText, LoadView, Outcome, Screen, Section } from '../ui/components';
import { useAction, useLoad } from '../ui/hooks';

const checkMode = () =>
  ep.modeCheck().then(
    (value) => readMode({ value }),
    (error) => {
      if (error instanceof ApiError && error.sessionEnded) throw error;
      return readMode({ error });
    },
  );

function Mode() {
  const mode = useLoad(checkMode);
  const [state, run, set] = useAction();
  const switchTo = async (target: 'local' | 'online') => {
    const ok = await confirmAction(
      target === 'local'
        ? {
            title: 'Switch to local mode?',
            body: (
              <p>
                The buffer and uplink services are stopped and disabled, and the time-series database is installed and
                started. Data is then kept on the device and no longer sent to the cloud. Installing needs the package
                sources; this takes up to half a minute.
              </p>
            ),
            confirm: 'Switch to local mode',
          }
        : {
            title: 'Switch to online mode?',
            body: (
              <p>
                The time-series database is stopped and disabled, and the buffer and uplink services are started. Data is
                then sent to the cloud through the uplink.
              </p>
            ),
            confirm: 'Switch to online mode',
          },
    );
    if (!ok) return;
    const r = await run(target === 'local' ? ep.startLocal : ep.startOnline);
    set({ busy: true });
    const now = (await mode.reload()) ?? { mode: 'unknown', detail: 'The mode check failed.' };
    set({ busy: false, ...switchOutcome(target, r, now) });
  };
  return (
    <Section title="Operating mode" id="mode">
      <LoadView loaded={mode} what="the operating mode">
        {(m) => (
          <>
            <p class="big" aria-live="polite">
              {m.mode === 'online' ? 'Online mode' : m.mode === 'local' ? 'Local mode' : 'Unknown'}
            </p>
            <p class="help">
              {m.mode === 'online'
                ? 'The buffer service runs: data goes to the cloud through the uplink.'
                : m.mode === 'local'
                  ? 'The buffer service does not run: data is kept in the time-series database on the device.'
                  : 'The mode could not be read.'}
            </p>
            {m.detail && (
              <details>
                <summary>Details from the service manager</summary>
                <pre class="logtext">{m.detail}</pre>
              </details>
            )}
            <div class="buttons">
              {m.mode !== 'local' && (
                <ActionButton
                  state={state}
                  label="Switch to local mode"
                  busyLabel="Switching to local mode…"
                  onClick={() => void switchTo('local')}
                />
              )}
              {m.mode !== 'online' && (
                <ActionButton
                  state={state}
                  label="Switch to online mode"
                  busyLabel="Switching to online mode…"
                  onClick={() => void switchTo('online')}
                />
              )}
            </div>
          </>
        )}
      </LoadView>
    </Section>
  );
}

/** How often the state of the units is read again while the page is shown. */
const HEALTH_EVERY_MS = 5000;

function run(u: UnitHealth, action: UnitAction): Promise<unknown> {
  if (u.service === 'opcua')
    return action === 'start' ? ep.opcuaStart(u.id) : action === 'stop' ? ep.opcuaStop(u.id) : ep.opcuaRestart(u.id);
  const calls = {
    amqp: { start: ep.startAmqp, stop: ep.stopAmqp, restart: ep.restartAmqp },
    buffer: { start: ep.startBuffer, stop: ep.stopBuffer, restart: ep.restartBuffer },
    influx: { start: ep.startInflux, stop: ep.stopInflux, restart: ep.startInflux },
  } as const;
  return calls[u.service][action]();
}

const ACTION_LABEL: Record<UnitAction, string> = { start: 'Start', stop: 'Stop', restart: 'Restart' };

function UnitRow({ u, now, reload }: { u: UnitHealth; now: number; reload: () => Promise<unknown> }) {
  const [state, runAction] = useAction();
  const st = stateOf(u);
  const label = unitLabel(u);
  const act = async (a: UnitAction) => {
    if (a === 'stop') {
      const ok = await confirmAction({
        title: `Stop the ${label}?`,
        body: <p>It stays stopped until it is started again here, by a mode switch or when the gateway restarts{u.enabled ? '' : ' (it is not started with the gateway)'}.</p>,
        confirm: `Stop the ${label}`,
        danger: true,
      });
      if (!ok) return;
    }
    await runAction(() => run(u, a));
    await reload();
  };
  return (
    <tr>
      <th scope="row">{label}</th>
      <td>
        <span class={`state ${st.tone}`}>{st.text}</span>
        {u.found && !u.enabled && <span class="help"> (not started with the gateway)</span>}
      </td>
      <td>{timeText(u.since, now)}</td>
      <td>{failureText(u, now) || '—'}</td>
      <td>
        <div class="buttons">
          {actionsOf(u).map((a) => (
            <BusyButton
              key={a}
              type="button"
              busy={state.busy}
              label={ACTION_LABEL[a]}
              aria-label={`${ACTION_LABEL[a]} the ${label}`}
              onClick={() => void act(a)}
            />
          ))}
        </div>
        <Outcome state={state} />
      </td>
    </tr>
  );
}

function Health() {
  const health = useLoad(ep.health);
  const [now, setNow] = useState(Date.now());
  const reload = health.reload;
  useEffect(() => {
    const tick = () => {
      if (document.visibilityState !== 'visible') return;
      setNow(Date.now());
      void reload();
    };
    const timer = setInterval(tick, HEALTH_EVERY_MS);
    document.addEventListener('visibilitychange', tick);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', tick);
    };
  }, [reload]);
  return (
    <Section title="Services" id="health" wide>
      <LoadView loaded={health} what="the state of the services">
        {(units) => (
          <div class="table-wrap">
            <table class="health">
              <caption class="help">Read again every {HEALTH_EVERY_MS / 1000} seconds.</caption>
              <thead>
                <tr>
                  <th scope="col">Service</th>
                  <th scope="col">State</th>
                  <th scope="col">Since</th>
                  <th scope="col">Last failure</th>
                  <th scope="col">Actions</th>
                </tr>
              </thead>
              <tbody>
                {(units as UnitHealth[]).map((u) => (
                  <UnitRow key={u.unit} u={u} now={now} reload={reload} />
                ))}
              </tbody>
            </table>
          </div>
        )}
      </LoadView>
    </Section>
  );
}

function Storage() {
  const usage = useLoad(ep.storage);
  return (
    <Section title="Disk usage" id="disk">
      <LoadView loaded={usage} what="the disk usage">
        {(text) => {
          const pct = storagePercent(text);
          return pct === undefined ? (
            <p>Not available ({text}).</p>
          ) : (
            <>
              <p class="big" id="disk-text">
                {text} used
              </p>
              <meter min={0} max={100} low={70} high={90} optimum={0} value={pct} aria-labelledby="disk-text" />
            </>
          );
        }}
      </LoadView>
    </Section>
  );
}

function Version({ label, load }: { label: string; load: () => Promise<string> }) {
  const v = useLoad(async () => {
    try {
      return { text: await load() };
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) return { text: 'not installed' };
      if (e instanceof ApiError && e.sessionEnded) throw e;
      return { error: errorText(e) };
    }
  });
  return (
    <>
      <dt>{label}</dt>
      <dd>{v.loading && !v.data ? '…' : v.data?.error ? <ErrorText text={v.data.error} /> : v.data?.text}</dd>
    </>
  );
}

function Software() {
  const [state, run, set] = useAction();
  const gone = useRef(false);
  useEffect(
    () => () => {
      gone.current = true;
    },
    [],
  );
  const update = async () => {
    const ok = await confirmAction({
      title: 'Update the gateway software?',
      body: (
        <p>
          The package lists are refreshed, the gateway and web page packages are installed in their latest versions, and
          this service restarts. The page loses its connection for a while and comes back by itself.
        </p>
      ),
      confirm: 'Update now',
    });
    if (!ok) return;
    const r = await run(ep.update, 'The update is installed; the service answered without restarting.');
    const closed = !r.ok && r.error instanceof ApiError && r.error.status === 0;
    if (closed) {
      // The last step restarts this service, which closes the connection of the update.
      set({ busy: true, note: undefined });
      const back = await waitForService(() => gone.current, { gone: true, backWithinMs: 300_000 });
      if (back === 'stopped') return;
      set(
        back === 'back'
          ? { busy: false, note: 'The service restarted after the update. Reloading the page to read the versions…' }
          : { busy: false, error: 'The service has not come back yet. Reload the page in a few minutes.' },
      );
      if (back === 'back') setTimeout(() => location.reload(), 1500);
    } else if (r.ok) setTimeout(() => location.reload(), 1500);
  };
  return (
    <Section title="Software" id="software" wide>
      <dl class="pairs">
        <Version label="Gateway, installed" load={() => ep.installedVersion('gateway')} />
        <Version label="Gateway, latest" load={() => ep.latestVersion('gateway')} />
        <Version label="Web page, installed" load={() => ep.installedVersion('webapp')} />
        <Version label="Web page, latest" load={() => ep.latestVersion('webapp')} />
      </dl>
      <ActionButton
        state={state}
        label="Update the software"
        busyLabel="Updating… this can take several minutes"
        onClick={() => void update()}
      />
    </Section>
  );
}

function Identity() {
  const uuid = useLoad(ep.uuid);
  return (
    <Section title="Gateway identifier" id="uuid">
      <LoadView loaded={uuid} what="the gateway identifier">
        {(id) =>
          id === UNREGISTERED ? (
            <p>
              Not registered at the cloud portal (<code>{id}</code>). <a href="#/portal">Register it</a>.
            </p>
          ) : (
            <p>
              <code class="uuid">{id}</code>
            </p>
          )
        }
      </LoadView>
    </Section>
  );
}

export function Overview() {
  return (
    <Screen title="Overview">
      <div class="cards">
        <Health />
        <Mode />
        <Storage />
        <Identity />
        <Software />
      </div>
    </Screen>
  );
}
