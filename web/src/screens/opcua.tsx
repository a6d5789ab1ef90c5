// OPC UA connectors: the list with status and actions, and the editor of one connector.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import type { OpcuaConfig } from '../api/types';
import { emptyValues, type Errors, fieldId, keepOrder, validateValues, type Values, valuesFromRecord } from '../logic/fields';
import { errorText } from '../logic/format';
import {
  addRow,
  NEW_CONNECTOR,
  type NodeRow,
  nodeRows,
  OPCUA_FIELDS,
  opcuaBody,
  parseRows,
  removeRow,
  savePlan,
  updateRow,
  validateRows,
} from '../logic/opcua';
import { toYaml } from '../logic/yaml';
import { ep, flash } from '../session';
import {
  ActionButton,
  BusyButton,
  confirmAction,
  LoadView,
  LogPanel,
  Outcome,
  SaveBar,
  Screen,
  Section,
} from '../ui/components';
import { FieldControls, focusFirstError, lowerOnBlur } from '../ui/fields';
import { forgetUnsaved, useUnsaved } from '../ui/guard';
import { type ActionState, useAction, useLoad } from '../ui/hooks';
import { LiveLog } from '../ui/live_log';

/** Whether the connector's service runs, read from the service manager just now. */
const runs = (id: string) => ep.opcuaStatus(id).catch(() => undefined);
const runText = (id: string, running: boolean | undefined) =>
  running === undefined ? `Its state could not be read.` : running ? `Connector ${id} runs.` : `Connector ${id} does not run.`;

/**
 * A removal that failed only at its last step, deleting the log: the settings file is
 * gone and the service stopped and disabled before that step, so the connector is gone.
 */
const onlyLogMissing = (e: unknown) => e instanceof ApiError && e.message.startsWith('removing logs:');

type Status = boolean | { error: string } | undefined;

function StatusBadge({ status }: { status: Status }) {
  if (status === undefined) return <span class="badge">…</span>;
  if (typeof status === 'object')
    return (
      <>
        <span class="badge warn">unknown</span> <span class="error small">{status.error}</span>
      </>
    );
  return status ? <span class="badge ok">running</span> : <span class="badge off">stopped</span>;
}

function ConnectorRow(props: {
  c: OpcuaConfig;
  status: Status;
  onStatus: (s: Status) => void;
  onChanged: () => void;
  onRemoved: (s: ActionState) => void;
}) {
  const { c, status, onChanged } = props;
  const id = c.service_id;
  const [state, run, set] = useAction();
  const [showLog, setShowLog] = useState(false);
  const nodes = Object.keys(c.opcuaoption?.nodes ?? {}).length;
  const label = `connector ${id}${c.description ? ` (${c.description})` : ''}`;

  const restart = async () => {
    const r = await run(() => ep.opcuaRestart(id));
    if (!r.ok) return;
    const now = await runs(id);
    if (now !== undefined) props.onStatus(now);
    set({
      busy: false,
      note: now ? `Connector ${id} was restarted and runs.` : `Connector ${id} was not running, so it was not started. ${runText(id, now)}`,
    });
  };
  const clearNodes = async () => {
    const ok = await confirmAction({
      title: `Empty the node map of ${label}?`,
      body: <p>All {nodes} nodes are removed from its settings and the connector restarts. Other settings stay.</p>,
      confirm: 'Empty the node map',
      danger: true,
    });
    if (ok && (await run(() => ep.opcuaClearNodes(id), `The node map of connector ${id} is empty.`)).ok) onChanged();
  };
  const remove = async () => {
    const ok = await confirmAction({
      title: `Remove ${label}?`,
      body: <p>Its settings file and log are deleted and its service is stopped and disabled. This cannot be undone.</p>,
      confirm: 'Remove the connector',
      danger: true,
    });
    if (!ok) return;
    const r = await run(() => ep.opcuaRemove(id));
    if (r.ok) props.onRemoved({ busy: false, note: `Connector ${id} was removed.` });
    else if (onlyLogMissing(r.error))
      props.onRemoved({
        busy: false,
        note: `Connector ${id} was removed: its settings are deleted and its service is stopped and disabled.`,
        detail: `Only its log file was missing already, which the gateway reports as “${(r.error as Error).message}”.`,
      });
  };

  return (
    <>
      <tr>
        <th scope="row" data-label="Identifier">
          {id}
        </th>
        <td data-label="Description">{c.description}</td>
        <td data-label="Server" class="wrap">
          {c.opcuaoption?.url_opcua}
        </td>
        <td data-label="Nodes">{nodes}</td>
        <td data-label="Status">
          <StatusBadge status={status} />
        </td>
        <td class="row-actions">
          <a class="btn plain small" href={`#/opcua/${encodeURIComponent(id)}`}>
            Edit<span class="sr-only"> {label}</span>
          </a>
          <BusyButton type="button" kind="plain" class="small" busy={state.busy} label="Restart" busyLabel="Restarting…" onClick={() => void restart()} aria-label={`Restart ${label}`} />
          <button type="button" class="btn plain small" aria-expanded={showLog} onClick={() => setShowLog(!showLog)}>
            Log<span class="sr-only"> of {label}</span>
          </button>
          <button type="button" class="btn plain small" disabled={state.busy || nodes === 0} onClick={() => void clearNodes()}>
            Empty nodes<span class="sr-only"> of {label}</span>
          </button>
          <button type="button" class="btn danger small" disabled={state.busy} onClick={() => void remove()}>
            Remove<span class="sr-only"> {label}</span>
          </button>
        </td>
      </tr>
      {(state.error || state.note || showLog) && (
        <tr class="detail-row">
          <td colSpan={6}>
            <Outcome state={state} />
            {showLog && <LogPanel id={`opcua-${id}`} title={`log of connector ${id} (last 100 lines)`} load={() => ep.opcuaLogs(id)} />}
          </td>
        </tr>
      )}
    </>
  );
}

export function OpcuaList() {
  const list = useLoad(ep.opcuaList);
  const [statuses, setStatuses] = useState<Status[]>([]);
  const [state, run] = useAction();
  const [removed, setRemoved] = useState<ActionState>({ busy: false });
  const removedRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const items = list.data ?? [];
    setStatuses(items.map(() => undefined));
    items.forEach((c, i) => {
      ep.opcuaStatus(c.service_id).then(
        (s) => setStatuses((prev) => prev.map((p, j) => (j === i ? s : p))),
        (e) => setStatuses((prev) => prev.map((p, j) => (j === i ? { error: errorText(e) } : p))),
      );
    });
  }, [list.data]);

  return (
    <Screen title="OPC UA connectors">
      <p class="lead">Each connector reads data from one OPC UA server and runs as a service of its own.</p>
      <div class="buttons">
        <a class="btn primary" href="#/opcua/new">
          Add a connector
        </a>
        <ActionButton
          state={state}
          label="Restart all running connectors"
          busyLabel="Restarting the connectors…"
          onClick={() =>
            void run(ep.opcuaRestartAll, 'The running connectors were restarted; their states below are read anew.').then(() => list.reload())
          }
        />
        <button type="button" class="btn plain" onClick={() => void list.reload()}>
          Refresh
        </button>
      </div>
      <div ref={removedRef} tabIndex={-1}>
        <Outcome state={removed} />
      </div>
      <LoadView loaded={list} what="the connectors">
        {(items) =>
          !items || items.length === 0 ? (
            <p>No connector yet.</p>
          ) : (
            <div class="table-wrap">
              <table class="list">
                <caption class="sr-only">Connectors</caption>
                <thead>
                  <tr>
                    <th scope="col">Identifier</th>
                    <th scope="col">Description</th>
                    <th scope="col">Server</th>
                    <th scope="col">Nodes</th>
                    <th scope="col">Status</th>
                    <th scope="col">
                      <span class="sr-only">Actions</span>
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {items.map((c, i) => (
                    <ConnectorRow
                      key={`${i}-${c.service_id}`}
                      c={c}
                      status={statuses[i]}
                      onStatus={(s) => setStatuses((prev) => prev.map((p, j) => (j === i ? s : p)))}
                      onChanged={() => void list.reload()}
                      onRemoved={(s) => {
                        // The row goes away with the focus in it: the outcome takes the focus.
                        setRemoved(s);
                        removedRef.current?.focus();
                        void list.reload();
                      }}
                    />
                  ))}
                </tbody>
              </table>
            </div>
          )
        }
      </LoadView>
    </Screen>
  );
}

const GROUPS: { title: string; keys: string[] }[] = [
  { title: 'Connector', keys: ['description', 'version', 'debugmode'] },
  {
    title: 'OPC UA server',
    keys: ['opcuaoption.url_opcua', 'opcuaoption.rootnode', 'opcuaoption.endpointmustexist', 'opcuaoption.browseenabled'],
  },
  {
    title: 'Reading',
    keys: [
      'opcuaoption.readcycle',
      'opcuaoption.intervalenabled',
      'opcuaoption.monitorenabled',
      'opcuaoption.monitorinterval',
      'opcuaoption.samplinginterval',
      'opcuaoption.deadbandvalue',
      'opcuaoption.monitorworkers',
      'opcuaoption.maxstorednodes',
    ],
  },
  {
    title: 'Authentication and security',
    keys: [
      'authenticationoption.authmode',
      'authenticationoption.username',
      'authenticationoption.password',
      'authenticationoption.signmethod',
      'authenticationoption.encryptmethod',
      'opcuaoption.gencert',
      'opcuaoption.certfile',
      'opcuaoption.keyfile',
    ],
  },
  {
    title: 'Services and portal',
    keys: ['grpc_urls', 'opcuaoption.createdpendpoint', 'opcuaoption.baseurl', 'api_key', 'gatewayuid'],
  },
];

function NodeTable(props: { rows: NodeRow[]; errors: Errors; onChange: (rows: NodeRow[]) => void }) {
  const { rows, errors } = props;
  const [paste, setPaste] = useState('');
  const cell = (i: number, key: keyof NodeRow, label: string) => {
    const err = errors[`${i}.${key}`];
    const id = `node-${i}-${key}`;
    return (
      <td data-label={label}>
        <input
          id={id}
          value={rows[i][key]}
          aria-label={`${label}, node ${i + 1}`}
          aria-invalid={err ? true : undefined}
          aria-describedby={err ? `${id}-err` : undefined}
          spellcheck={false}
          onInput={(e) => props.onChange(updateRow(rows, i, { [key]: (e.target as HTMLInputElement).value }))}
          onBlur={key === 'name' ? (e) => lowerOnBlur(e, (name) => props.onChange(updateRow(rows, i, { name }))) : undefined}
        />
        {err && (
          <p class="error" id={`${id}-err`}>
            {err}
          </p>
        )}
      </td>
    );
  };
  return (
    <fieldset class="nodes">
      <legend>Node mapping</legend>
      <p class="help">Each node has a name (stored in lower case, without "."), its OPC UA node identifier, a path and a database identifier.</p>
      {rows.length === 0 ? (
        errors.none ? (
          <p class="error" id="node-none" role="alert">
            {errors.none}
          </p>
        ) : (
          <p class="muted">No nodes.</p>
        )
      ) : (
        <div class="table-wrap">
          <table class="edit-table">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col" class="wide-col">
                  Node identifier
                </th>
                <th scope="col">Path</th>
                <th scope="col">Database identifier</th>
                <th scope="col">
                  <span class="sr-only">Remove</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>
                  {cell(i, 'name', 'Name')}
                  {cell(i, 'nodeid', 'Node identifier')}
                  {cell(i, 'path', 'Path')}
                  {cell(i, 'mongoid', 'Database identifier')}
                  <td>
                    <button type="button" class="btn plain small" onClick={() => props.onChange(removeRow(rows, i))}>
                      Remove<span class="sr-only"> node {r.name || i + 1}</span>
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <div class="buttons">
        <button
          type="button"
          class="btn plain"
          aria-describedby={errors.none ? 'node-none' : undefined}
          onClick={() => props.onChange(addRow(rows))}
        >
          Add a node
        </button>
      </div>
      <details>
        <summary>Add many nodes at once</summary>
        <div class="field">
          <label for="node-paste">One node a line: name, node identifier, path, database identifier (separated by tabs or commas)</label>
          <textarea id="node-paste" rows={4} value={paste} spellcheck={false} onInput={(e) => setPaste((e.target as HTMLTextAreaElement).value)} />
        </div>
        <button
          type="button"
          class="btn plain"
          disabled={paste.trim() === ''}
          onClick={() => {
            props.onChange([...rows, ...parseRows(paste)]);
            setPaste('');
          }}
        >
          Add these nodes
        </button>
      </details>
    </fieldset>
  );
}

export function OpcuaEdit({ id }: { id?: string }) {
  const isNew = id === undefined;
  const loaded = useLoad(() => (isNew ? Promise.resolve(null) : ep.opcuaConfig(id)), id);
  const [values, setValues] = useState<Values | null>(null);
  const [rows, setRows] = useState<NodeRow[]>([]);
  const [initial, setInitial] = useState<{ values: Values | null; rows: NodeRow[] }>({ values: null, rows: [] });
  const [loadedNames, setLoadedNames] = useState<string[]>([]);
  const [errors, setErrors] = useState<Errors>({});
  const [nodeErrors, setNodeErrors] = useState<Errors>({});
  const [state, run, set] = useAction();
  const form = useRef<HTMLFormElement>(null);
  const lastRows = useRef(rows);
  lastRows.current = rows;

  useEffect(() => {
    const note = flash.take();
    if (note) set({ busy: false, note });
  }, [set]);

  useEffect(() => {
    if (loaded.data === undefined) return;
    const v = loaded.data === null ? { ...emptyValues(OPCUA_FIELDS), ...(NEW_CONNECTOR as Values) } : valuesFromRecord(OPCUA_FIELDS, loaded.data);
    // After a save the rows come back in the file's sorted order: keep the person's.
    const before = lastRows.current.map((r) => r.name);
    const r = keepOrder(nodeRows(loaded.data ?? undefined), before, (n) => n.name);
    setValues(v);
    setRows(r);
    setInitial({ values: v, rows: r });
    setLoadedNames(r.map((n) => n.name));
  }, [loaded.data]);
  const dirty = values !== null && JSON.stringify([values, rows]) !== JSON.stringify([initial.values, initial.rows]);
  useUnsaved(dirty);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!values) return;
    const errs = validateValues(OPCUA_FIELDS, values);
    const nerrs = validateRows(rows, values['opcuaoption.browseenabled'] === true);
    setErrors(errs);
    setNodeErrors(nerrs);
    if (Object.keys(errs).length || Object.keys(nerrs).length) {
      set({ busy: false, error: 'Some fields need attention; see the marked fields.' });
      requestAnimationFrame(() => focusFirstError(form.current));
      return;
    }
    const yaml = toYaml(opcuaBody(values, rows));
    const plan = savePlan(isNew, loadedNames, rows);
    if (plan.includes('clearNodes')) {
      const kept = new Set(rows.map((r) => r.name.trim().toLowerCase()));
      const gone = loadedNames.filter((n) => !kept.has(n.toLowerCase()));
      const ok = await confirmAction({
        title: 'Remove nodes from the mapping?',
        body: (
          <p>
            The nodes {gone.join(', ')} are removed: the node map is emptied first and then written with the remaining
            nodes. The connector restarts twice.
          </p>
        ),
        confirm: 'Save and remove the nodes',
        danger: true,
      });
      if (!ok) return;
    }
    if (isNew) {
      const r = await run(() => ep.opcuaAdd(yaml));
      if (r.ok && r.value) {
        const added = r.value.id;
        set({ busy: true });
        flash.set(`Connector ${added} was added. ${runText(added, await runs(added))}`);
        forgetUnsaved();
        location.hash = `#/opcua/${encodeURIComponent(added)}`;
      }
      return;
    }
    const r = await run(async () => {
      if (plan.includes('clearNodes')) await ep.opcuaClearNodes(id);
      try {
        await ep.opcuaSave(id, yaml);
      } catch (err) {
        if (plan.includes('clearNodes'))
          throw new Error(`The node map was emptied, but saving failed: ${errorText(err)} Save again to write the nodes.`);
        throw err;
      }
    });
    if (!r.ok) return;
    set({ busy: true });
    setInitial({ values, rows });
    await loaded.reload();
    set({ busy: false, note: `Saved; the connector restarted. ${runText(id, await runs(id))}` });
  };

  const title = isNew ? 'New OPC UA connector' : `OPC UA connector ${id}`;
  const byKey = new Map(OPCUA_FIELDS.map((f) => [fieldId(f), f]));
  return (
    <Screen title={title}>
      <p>
        <a href="#/opcua">Back to the connectors</a>
      </p>
      <LoadView loaded={loaded} what="the connector's settings">
        {() =>
          values && (
            <form ref={form} onSubmit={submit} noValidate>
              {GROUPS.map((g) => (
                <Section key={g.title} title={g.title} id={`g-${g.title.split(' ')[0].toLowerCase()}`}>
                  <div class="grid">
                    <FieldControls
                      form="opcua"
                      fields={g.keys.map((k) => byKey.get(k)!)}
                      values={values}
                      errors={errors}
                      onChange={(k, v) => setValues({ ...values, [k]: v })}
                    />
                  </div>
                </Section>
              ))}
              <section class="card" aria-label="Node mapping">
                <NodeTable rows={rows} errors={nodeErrors} onChange={setRows} />
              </section>
              <p class="help">Saving restarts the connector.</p>
              <SaveBar
                dirty={dirty}
                busy={state.busy}
                label={isNew ? 'Add the connector' : 'Save'}
                busyLabel={isNew ? 'Adding…' : 'Saving…'}
                onDiscard={
                  isNew
                    ? undefined
                    : () => {
                        setValues(initial.values);
                        setRows(initial.rows);
                      }
                }
              />
              <Outcome state={state} />
            </form>
          )
        }
      </LoadView>
      {!isNew && (
        <Section title="Log" id="opcua-log">
          <LogPanel id={`opcua-edit-${id}`} title={`log of connector ${id} (last 100 lines)`} load={() => ep.opcuaLogs(id)} />
          <LiveLog id={`opcua-edit-${id}`} title={`the log of connector ${id}`} source={{ service: 'opcua', id }} ticket={ep.logTicket} />
        </Section>
      )}
    </Screen>
  );
}
