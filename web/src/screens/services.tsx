// The uplink, buffer and time-series database: their settings, restarts and logs.

import { useEffect, useRef, useState } from 'preact/hooks';
import {
  AMQP_FIELDS,
  BUFFER_FIELDS,
  bodyFromValues,
  type Errors,
  type Field,
  INFLUX_FIELDS,
  validateValues,
  type Values,
  valuesFromRecord,
} from '../logic/fields';
import { toYaml } from '../logic/yaml';
import { ep } from '../session';
import { ActionButton, BusyButton, LoadView, LogPanel, Outcome, Screen, Section } from '../ui/components';
import { FieldControls, focusFirstError } from '../ui/fields';
import { useAction, useLoad } from '../ui/hooks';

function SettingsForm(props: {
  id: string;
  fields: Field[];
  load: () => Promise<unknown>;
  save: (yaml: string) => Promise<unknown>;
  saveNote: string;
}) {
  const loaded = useLoad(props.load);
  const [values, setValues] = useState<Values | null>(null);
  const [errors, setErrors] = useState<Errors>({});
  const [state, run] = useAction();
  const form = useRef<HTMLFormElement>(null);

  useEffect(() => {
    if (loaded.data !== undefined) setValues(valuesFromRecord(props.fields, loaded.data));
  }, [loaded.data]);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!values) return;
    const errs = validateValues(props.fields, values);
    setErrors(errs);
    if (Object.keys(errs).length) {
      requestAnimationFrame(() => focusFirstError(form.current));
      return;
    }
    const done = await run(() => props.save(toYaml(bodyFromValues(props.fields, values))), 'Saved.');
    if (done.ok) await loaded.reload();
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
            <div class="buttons">
              <BusyButton type="submit" kind="primary" busy={state.busy} label="Save" busyLabel="Saving…" />
              <button type="button" class="btn plain" disabled={state.busy} onClick={() => void loaded.reload()}>
                Discard changes
              </button>
            </div>
            <Outcome state={state} />
          </form>
        )
      }
    </LoadView>
  );
}

function RestartButton({ what, restart }: { what: string; restart: () => Promise<unknown> }) {
  const [state, run] = useAction();
  return (
    <ActionButton
      state={state}
      label={`Restart the ${what}`}
      busyLabel={`Restarting the ${what}…`}
      onClick={() => void run(restart, `The ${what} was restarted.`)}
    />
  );
}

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
        <RestartButton what="buffer service" restart={ep.restartBuffer} />
        <LogPanel id="buffer" title="buffer log (last 100 lines)" load={ep.bufferLogs} />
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
