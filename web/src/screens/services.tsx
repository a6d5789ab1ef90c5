// The uplink, buffer and time-series database: their settings, restarts and logs.

import { useEffect, useRef, useState } from 'preact/hooks';
import {
  AMQP_FIELDS,
  BUFFER_FIELDS,
  bodyFromValues,
  type Categories,
  type Errors,
  type Field,
  fieldId,
  INFLUX_FIELDS,
  keepOrder,
  validateValues,
  type Values,
  valuesFromRecord,
} from '../logic/fields';
import { readMode } from '../logic/format';
import { toYaml } from '../logic/yaml';
import { ep } from '../session';
import { ActionButton, LoadView, LogPanel, Outcome, SaveBar, Screen, Section } from '../ui/components';
import { LiveLog } from '../ui/live_log';
import { FieldControls, focusFirstError } from '../ui/fields';
import { useUnsaved } from '../ui/guard';
import { useAction, useLoad } from '../ui/hooks';

/** Values read back after a save, with table rows in the order the person left them. */
function inOrderOf(fields: Field[], fresh: Values, before: Values | null): Values {
  if (!before) return fresh;
  const out = { ...fresh };
  for (const f of fields) {
    if (f.kind !== 'categories') continue;
    const id = fieldId(f);
    const now = fresh[id] as Categories;
    const names = (before[id] as Categories).rows.map((r) => r.name);
    out[id] = { ...now, rows: keepOrder(now.rows, names, (r) => r.name) };
  }
  return out;
}

function SettingsForm(props: {
  id: string;
  fields: Field[];
  load: () => Promise<unknown>;
  save: (yaml: string) => Promise<unknown>;
  saveNote: string;
}) {
  const { fields } = props;
  const loaded = useLoad(props.load);
  const [values, setValues] = useState<Values | null>(null);
  const [initial, setInitial] = useState<Values | null>(null);
  const [errors, setErrors] = useState<Errors>({});
  const [state, run] = useAction();
  const form = useRef<HTMLFormElement>(null);
  const last = useRef<Values | null>(null);
  last.current = values;

  useEffect(() => {
    if (loaded.data === undefined) return;
    const fresh = inOrderOf(fields, valuesFromRecord(fields, loaded.data), last.current);
    setValues(fresh);
    setInitial(fresh);
  }, [loaded.data, fields]);
  const dirty = values !== null && JSON.stringify(values) !== JSON.stringify(initial);
  useUnsaved(dirty);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!values) return;
    const errs = validateValues(fields, values);
    setErrors(errs);
    if (Object.keys(errs).length) {
      requestAnimationFrame(() => focusFirstError(form.current));
      return;
    }
    // Saved values are no longer unsaved, also while they are read back.
    await run(async () => {
      await props.save(toYaml(bodyFromValues(fields, values)));
      setInitial(values);
      await loaded.reload();
    }, 'Saved.');
  };

  return (
    <LoadView loaded={loaded} what="the settings">
      {() =>
        values && (
          <form ref={form} onSubmit={submit} noValidate aria-describedby={`${props.id}-note`}>
            <div class="grid">
              <FieldControls
                form={props.id}
                fields={props.fields}
                values={values}
                errors={errors}
                onChange={(k, v) => setValues({ ...values, [k]: v })}
              />
            </div>
            <p class="help" id={`${props.id}-note`}>
              {props.saveNote}
            </p>
            <SaveBar dirty={dirty} busy={state.busy} onDiscard={() => setValues(initial)} />
            <Outcome state={state} />
          </form>
        )
      }
    </LoadView>
  );
}

/**
 * Restarts a service; `check` reads afterwards whether it runs, where the gateway can tell,
 * so that the note says what is true rather than what was asked.
 */
function RestartButton({ what, restart, check }: { what: string; restart: () => Promise<unknown>; check?: () => Promise<boolean> }) {
  const [state, run, set] = useAction();
  const go = async () => {
    const r = await run(restart, `The service manager restarted the ${what}.`);
    if (!r.ok || !check) return;
    const runs = await check();
    set(
      runs
        ? { busy: false, note: `The ${what} was restarted and runs.` }
        : { busy: false, error: `The ${what} was restarted, but it does not run now. Its log below may tell why.` },
    );
  };
  return <ActionButton state={state} label={`Restart the ${what}`} busyLabel={`Restarting the ${what}…`} onClick={() => void go()} />;
}

/** Whether the buffer service runs, from the mode check (which asks exactly that). */
const bufferRuns = () =>
  ep.modeCheck().then(
    (value) => readMode({ value }).mode === 'online',
    () => false,
  );

export function Uplink() {
  return (
    <Screen title="AMQP uplink">
      <p class="lead">In online mode the uplink service sends the gateway's data to the cloud through an AMQP broker.</p>
      <Section title="Settings" id="amqp-settings">
        <SettingsForm
          id="amqp"
          fields={AMQP_FIELDS}
          load={ep.amqpConfig}
          save={ep.saveAmqp}
          saveNote="Saving does not restart the uplink service: restart it below to apply the new settings."
        />
      </Section>
      <Section title="Service" id="amqp-service">
        <RestartButton what="uplink service" restart={ep.restartAmqp} />
        <LogPanel id="amqp" title="uplink log (last 100 lines)" load={ep.amqpLogs} />
        <LiveLog id="amqp" title="the uplink log" source={{ service: 'amqp' }} ticket={ep.logTicket} />
      </Section>
    </Screen>
  );
}

export function Buffer() {
  return (
    <Screen title="Buffer">
      <p class="lead">In online mode the buffer service holds the data until the uplink has sent it.</p>
      <Section title="Settings" id="buffer-settings">
        <SettingsForm
          id="buffer"
          fields={BUFFER_FIELDS}
          load={ep.bufferConfig}
          save={ep.saveBuffer}
          saveNote="Saving restarts the buffer service (and so starts it, also in local mode)."
        />
      </Section>
      <Section title="Service" id="buffer-service">
        <RestartButton what="buffer service" restart={ep.restartBuffer} check={bufferRuns} />
        <LogPanel id="buffer" title="buffer log (last 100 lines)" load={ep.bufferLogs} />
        <LiveLog id="buffer" title="the buffer log" source={{ service: 'buffer' }} ticket={ep.logTicket} />
      </Section>
    </Screen>
  );
}

export function TimeSeries() {
  return (
    <Screen title="Time-series database">
      <p class="lead">In local mode the gateway keeps its data in a time-series database on the device.</p>
      <Section title="Settings" id="influx-settings">
        <SettingsForm
          id="influx"
          fields={INFLUX_FIELDS}
          load={ep.influxConfig}
          save={ep.saveInflux}
          saveNote="Saving restarts the database service, which starts it even in online mode. The database has no log of its own here; the operating mode on the overview starts and stops it."
        />
      </Section>
    </Screen>
  );
}
