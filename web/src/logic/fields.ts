// Settings forms: which keys a record carries, how a read record fills a form, how a form
// is checked, and how it becomes the body of a write. A write replaces every key the
// record knows, so the body always carries every field.

import {
  checkChoice,
  checkHostName,
  checkInteger,
  checkKeyName,
  checkPort,
  checkReal,
  checkUrl,
} from './validate';
import { nameMap, Num, type YamlMap, type YamlValue } from './yaml';

export type Kind = 'text' | 'secret' | 'int' | 'real' | 'flag' | 'list' | 'categories';

export interface Field {
  /** Key path in the file and in the write's body. */
  key: string[];
  /** Member path in the read answer (the buffer answers under other names). */
  read?: string[];
  label: string;
  kind: Kind;
  help?: string;
  /** Offered values of a text field; any other text is allowed. */
  options?: string[];
  /** The only values a text field may hold (a list to choose from). */
  choices?: string[];
  /** A text field that must look like a TCP port when not empty. */
  port?: boolean;
  /** What to say when the field is left empty (a list: when it has no item); unset: may be empty. */
  required?: string;
  /** A further check of a text, or of each item of a list. */
  check?: (value: string) => string | undefined;
  /** The unit of a number, shown beside it. */
  unit?: string;
  /** Set by the cloud portal: shown, sent back as read, not editable. Says by what. */
  managed?: string;
}

export interface CategoryRow {
  name: string;
  /** Patterns separated by commas. */
  patterns: string;
}

export interface Categories {
  rows: CategoryRow[];
  /** The names read from the service, so that removed ones can be emptied. */
  loaded: string[];
  /**
   * Categories the file holds without patterns: what a removal leaves, since a write keeps
   * the categories its body does not name. They match nothing and are not shown as rows.
   */
  kept: string[];
}

export type Value = string | boolean | Categories;
export type Values = Record<string, Value>;
export type Errors = Record<string, string>;

export const fieldId = (f: Field): string => f.key.join('.');

function dig(record: unknown, path: string[]): unknown {
  let v: unknown = record;
  for (const p of path) {
    if (typeof v !== 'object' || v === null) return undefined;
    v = (v as Record<string, unknown>)[p];
  }
  return v;
}

function text(v: unknown): string {
  return v === undefined || v === null ? '' : String(v);
}

/** The form's values for a record as the service answered it. */
export function valuesFromRecord(fields: Field[], record: unknown): Values {
  const values: Values = {};
  for (const f of fields) {
    const v = dig(record, f.read ?? f.key);
    switch (f.kind) {
      case 'flag':
        values[fieldId(f)] = v === true;
        break;
      case 'list':
        values[fieldId(f)] = Array.isArray(v) ? v.map(text).join('\n') : '';
        break;
      case 'categories': {
        const entries = v && typeof v === 'object' ? Object.entries(v as Record<string, unknown>) : [];
        const empty = ([, list]: [string, unknown]) => !Array.isArray(list) || list.length === 0;
        values[fieldId(f)] = {
          rows: entries
            .filter((e) => !empty(e))
            .map(([name, list]) => ({ name, patterns: (list as unknown[]).map(text).join(', ') })),
          loaded: entries.map(([name]) => name),
          kept: entries.filter(empty).map(([name]) => name),
        };
        break;
      }
      default:
        values[fieldId(f)] = text(v);
    }
  }
  return values;
}

/**
 * `fresh` rows (as read back, in the file's sorted order) in the order the person gave
 * their names before, matched without regard to case since names are stored in lower
 * case; names new to the person follow in file order.
 */
export function keepOrder<T>(fresh: T[], before: string[], name: (row: T) => string): T[] {
  const rank = new Map(before.map((n, i) => [n.trim().toLowerCase(), i] as const));
  const at = (r: T) => rank.get(name(r).toLowerCase()) ?? before.length;
  return fresh.map((r, i) => [r, i] as const).sort((a, b) => at(a[0]) - at(b[0]) || a[1] - b[1]).map(([r]) => r);
}

/** The form's values for a record that does not exist yet. */
export function emptyValues(fields: Field[]): Values {
  return valuesFromRecord(fields, {});
}

export function listItems(value: string): string[] {
  return value
    .split('\n')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

function patternList(value: string): string[] {
  return value
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/** Category rows are checked under "<field id>.<row>.name". */
export function validateValues(fields: Field[], values: Values): Errors {
  const errors: Errors = {};
  for (const f of fields) {
    const id = fieldId(f);
    const v = values[id];
    let e: string | undefined;
    if (f.managed) continue;
    if (f.kind === 'int') e = checkInteger(v as string) ?? (f.port ? checkPort(v as string) : undefined);
    else if (f.kind === 'real') e = checkReal(v as string);
    else if (f.kind === 'list') {
      const items = listItems(v as string);
      e = items.length === 0 ? f.required : f.check ? items.map(f.check).find(Boolean) : undefined;
    } else if (f.kind === 'text' || f.kind === 'secret') {
      const t = (v as string).trim();
      if (t === '') e = f.required;
      else e = (f.port ? checkPort(t) : undefined) ?? (f.choices ? checkChoice(t, f.choices) : undefined) ?? f.check?.(t);
    } else if (f.kind === 'categories') {
      const rows = (v as Categories).rows;
      rows.forEach((row, i) => {
        const others = rows.filter((_, j) => j !== i).map((r) => r.name);
        const re = checkKeyName(row.name, others);
        if (re) errors[`${id}.${i}.name`] = re;
      });
    }
    if (e) errors[id] = e;
  }
  return errors;
}

function setPath(doc: YamlMap, path: string[], value: YamlValue): void {
  let m = doc;
  for (const p of path.slice(0, -1)) {
    if (!(p in m)) m[p] = {};
    m = m[p] as YamlMap;
  }
  m[path[path.length - 1]] = value;
}

/**
 * The body of a write, keyed by the file keys. The service keeps map entries that a write
 * does not name, so a category removed in the form is written with no patterns.
 */
export function bodyFromValues(fields: Field[], values: Values): YamlMap {
  const doc: YamlMap = {};
  for (const f of fields) {
    const v = values[fieldId(f)];
    let out: YamlValue;
    switch (f.kind) {
      case 'flag':
        out = v === true;
        break;
      case 'int':
      case 'real':
        out = new Num((v as string).trim());
        break;
      case 'list':
        out = listItems(v as string);
        break;
      case 'categories': {
        const { rows, loaded } = v as Categories;
        const map = nameMap();
        for (const r of rows) map[r.name.trim()] = patternList(r.patterns);
        const kept = new Set(rows.map((r) => r.name.trim().toLowerCase()));
        for (const name of loaded) if (!kept.has(name.toLowerCase())) map[name] = [];
        out = map;
        break;
      }
      default:
        out = v as string;
    }
    setPath(doc, f.key, out);
  }
  return doc;
}

/** The registration at the cloud portal writes these; a hand edit would unlink the gateway. */
const REGISTRATION = 'Set by the registration at the cloud portal (Cloud portal screen).';

export const AMQP_FIELDS: Field[] = [
  { key: ['url', 'amqp_protocol'], label: 'Protocol', kind: 'text', choices: ['amqps', 'amqp'], help: 'amqps is AMQP over TLS.' },
  { key: ['url', 'amqp_host'], label: 'Broker host', kind: 'text', required: 'Enter the broker’s host name or address.', check: checkHostName },
  { key: ['url', 'amqp_port'], label: 'Broker port', kind: 'text', port: true, required: 'Enter the broker’s port, for example 5671.' },
  { key: ['url', 'amqp_user'], label: 'User name', kind: 'text' },
  { key: ['url', 'amqp_password'], label: 'Password', kind: 'secret' },
  { key: ['url', 'amqp_vhost'], label: 'Virtual host', kind: 'text', managed: REGISTRATION },
  { key: ['queue'], label: 'Queue', kind: 'text' },
  { key: ['queuewidth'], label: 'Queue width', kind: 'text', unit: 'messages' },
  { key: ['pullrate'], label: 'Pull rate', kind: 'text', unit: 'ms' },
  {
    key: ['gatewayuid'],
    label: 'Gateway identifier',
    kind: 'text',
    managed: `${REGISTRATION} NOT_INITIALIZED: not registered.`,
  },
  { key: ['debugmode'], label: 'Debug mode', kind: 'flag' },
];

export const BUFFER_FIELDS: Field[] = [
  { key: ['memorybuffer'], read: ['MemoryBuffer'], label: 'Memory buffer', kind: 'int', unit: 'values' },
  { key: ['persistancebuffer'], read: ['PersistanceBuffer'], label: 'Persistent buffer', kind: 'int', unit: 'MB' },
  { key: ['valuethreshold'], read: ['ValueThreshold'], label: 'Value threshold', kind: 'int', unit: 'values' },
  { key: ['blockcachesize'], read: ['BlockCacheSize'], label: 'Block cache size', kind: 'int', unit: 'MB' },
  { key: ['grpc_port'], read: ['GrpcPort'], label: 'gRPC port', kind: 'int', port: true },
  { key: ['namespace'], read: ['Namespace'], label: 'Namespace', kind: 'text' },
  {
    key: ['whitelist_tag_patterns'],
    read: ['WhiteListTagPatterns'],
    label: 'Allowed tag patterns',
    kind: 'list',
    help: 'One pattern per line, for example t_*.',
  },
  {
    key: ['category_patterns'],
    read: ['CategoryPatterns'],
    label: 'Category patterns',
    kind: 'categories',
    help: 'Patterns separated by commas. Category names are stored in lower case.',
  },
  { key: ['debugmode'], read: ['DebugMode'], label: 'Debug mode', kind: 'flag' },
  { key: ['healthcheck'], read: ['HealthCheck'], label: 'Health check', kind: 'flag' },
];

export const INFLUX_FIELDS: Field[] = [
  { key: ['influxdb_name'], label: 'Database name', kind: 'text' },
  {
    key: ['influxdb_url'],
    label: 'Database address',
    kind: 'text',
    help: 'For example http://127.0.0.1:8086.',
    check: (v) => checkUrl(v, ['http', 'https']),
  },
  { key: ['influxdb_username'], label: 'User name', kind: 'text' },
  { key: ['influxdb_password'], label: 'Password', kind: 'secret' },
  { key: ['debugmode'], label: 'Debug mode', kind: 'flag' },
];
