// OPC UA connector settings: the form's fields, the node mapping as an editable table, and
// the order of calls that saves an edited connector.

import type { NodeMapping, OpcuaConfig } from '../api/types';
import { bodyFromValues, type Errors, type Field, type Values } from './fields';
import { checkDuration, checkHostPort, checkKeyName, checkUrl } from './validate';
import { nameMap, type YamlMap } from './yaml';

const o = (k: string) => ['opcuaoption', k];
const a = (k: string) => ['authenticationoption', k];

/** The sign-in at the cloud portal writes these into every connector. */
const SIGN_IN = 'Set by the sign-in at the cloud portal (Cloud portal screen) for every connector.';

export const OPCUA_FIELDS: Field[] = [
  { key: ['description'], label: 'Description', kind: 'text' },
  {
    key: o('url_opcua'),
    label: 'OPC UA server address',
    kind: 'text',
    help: 'For example opc.tcp://192.168.10.20:4840.',
    required: 'Enter the OPC UA server’s address, for example opc.tcp://192.168.10.20:4840.',
    check: (v) => checkUrl(v, ['opc.tcp']),
  },
  { key: o('rootnode'), label: 'Root node', kind: 'text' },
  { key: o('readcycle'), label: 'Read cycle', kind: 'text', help: 'A duration such as 500ms, 1s or 1m.', check: checkDuration },
  { key: o('monitorinterval'), label: 'Monitor interval', kind: 'int', unit: 'ms' },
  { key: o('samplinginterval'), label: 'Sampling interval', kind: 'real', unit: 'ms' },
  { key: o('deadbandvalue'), label: 'Dead band', kind: 'real', help: 'In the unit of the node’s value.' },
  { key: o('monitorworkers'), label: 'Monitor workers', kind: 'int', unit: 'workers' },
  { key: o('maxstorednodes'), label: 'Most stored nodes', kind: 'int', unit: 'nodes' },
  { key: o('monitorenabled'), label: 'Monitoring', kind: 'flag' },
  { key: o('intervalenabled'), label: 'Interval reading', kind: 'flag' },
  { key: o('browseenabled'), label: 'Browsing', kind: 'flag' },
  { key: o('endpointmustexist'), label: 'Endpoint must exist', kind: 'flag' },
  { key: o('createdpendpoint'), label: 'Data point endpoint', kind: 'text' },
  { key: o('baseurl'), label: 'Portal address', kind: 'text', managed: SIGN_IN },
  { key: o('gencert'), label: 'Generate certificate', kind: 'flag' },
  { key: o('certfile'), label: 'Certificate file', kind: 'text' },
  { key: o('keyfile'), label: 'Key file', kind: 'text' },
  {
    key: a('authmode'),
    label: 'Authentication',
    kind: 'text',
    options: ['Anonymous', 'UserName', 'Certificate'],
  },
  { key: a('username'), label: 'User name', kind: 'text' },
  { key: a('password'), label: 'Password', kind: 'secret' },
  { key: a('signmethod'), label: 'Message security', kind: 'text', options: ['None', 'Sign', 'SignAndEncrypt'] },
  {
    key: a('encryptmethod'),
    label: 'Security policy',
    kind: 'text',
    options: ['None', 'Basic128Rsa15', 'Basic256', 'Basic256Sha256', 'Aes128_Sha256_RsaOaep', 'Aes256_Sha256_RsaPss'],
  },
  {
    key: ['grpc_urls'],
    label: 'gRPC addresses',
    kind: 'list',
    help: 'Where the connector sends its data: one host:port a line, for example 127.0.0.1:50100.',
    required: 'Enter at least one gRPC address, for example 127.0.0.1:50100.',
    check: checkHostPort,
  },
  { key: ['debugmode'], label: 'Debug mode', kind: 'flag' },
  { key: ['gatewayuid'], label: 'Gateway identifier', kind: 'text' },
  { key: ['api_key'], label: 'Portal token', kind: 'secret', managed: SIGN_IN },
  { key: ['version'], label: 'Version', kind: 'text' },
];

/** Defaults of a new connector; every other field starts empty, 0 or off. */
export const NEW_CONNECTOR: Partial<Record<string, string | boolean>> = {
  'opcuaoption.readcycle': '1s',
  'opcuaoption.monitorinterval': '1000',
  'opcuaoption.samplinginterval': '250',
  'opcuaoption.deadbandvalue': '0',
  'opcuaoption.monitorworkers': '4',
  'opcuaoption.maxstorednodes': '1000',
  'opcuaoption.monitorenabled': true,
  grpc_urls: '127.0.0.1:50100',
  'authenticationoption.authmode': 'Anonymous',
  'authenticationoption.signmethod': 'None',
  'authenticationoption.encryptmethod': 'None',
};

export interface NodeRow extends NodeMapping {
  name: string;
}

export function nodeRows(config: Pick<OpcuaConfig, 'opcuaoption'> | undefined): NodeRow[] {
  const nodes = config?.opcuaoption?.nodes ?? {};
  return Object.entries(nodes).map(([name, n]) => ({
    name,
    nodeid: n?.nodeid ?? '',
    mongoid: n?.mongoid ?? '',
    path: n?.path ?? '',
  }));
}

export const addRow = (rows: NodeRow[]): NodeRow[] => [...rows, { name: '', nodeid: '', mongoid: '', path: '' }];

export const removeRow = (rows: NodeRow[], index: number): NodeRow[] => rows.filter((_, i) => i !== index);

export const updateRow = (rows: NodeRow[], index: number, change: Partial<NodeRow>): NodeRow[] =>
  rows.map((r, i) => (i === index ? { ...r, ...change } : r));

/**
 * Rows pasted as text, one node a line: name, node identifier, path and database
 * identifier, separated by tabs (as copied from a spreadsheet) or else by commas. Node
 * identifiers hold ";" (ns=2;s=Line1.Pressure), so it is no separator.
 */
export function parseRows(text: string): NodeRow[] {
  return text
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const sep = line.includes('\t') ? '\t' : ',';
      const [name = '', nodeid = '', path = '', mongoid = ''] = line.split(sep).map((s) => s.trim());
      return { name, nodeid, mongoid, path };
    });
}

/**
 * Errors keyed "<row>.name" and "<row>.nodeid", and "none" when there is no node although
 * the connector does not browse for nodes itself (it would then read nothing).
 */
export function validateRows(rows: NodeRow[], browsing = false): Errors {
  const errors: Errors = {};
  if (rows.length === 0 && !browsing) errors.none = 'Add at least one node, or turn on Browsing so that the connector finds them.';
  rows.forEach((row, i) => {
    const nameError = checkKeyName(
      row.name,
      rows.filter((_, j) => j !== i).map((r) => r.name),
    );
    if (nameError) errors[`${i}.name`] = nameError;
    if (row.nodeid.trim() === '') errors[`${i}.nodeid`] = 'Enter the node identifier.';
  });
  return errors;
}

export function opcuaBody(values: Values, rows: NodeRow[]): YamlMap {
  const doc = bodyFromValues(OPCUA_FIELDS, values);
  const nodes = nameMap();
  for (const r of rows) nodes[r.name.trim()] = { nodeid: r.nodeid.trim(), mongoid: r.mongoid.trim(), path: r.path.trim() };
  (doc.opcuaoption as YamlMap).nodes = nodes;
  return doc;
}

export type SaveStep = 'add' | 'clearNodes' | 'save';

/**
 * A write keeps the nodes of the file that its body does not name, so when a node was
 * removed or renamed the map is emptied first and then written whole.
 */
export function savePlan(isNew: boolean, loadedNames: string[], rows: NodeRow[]): SaveStep[] {
  if (isNew) return ['add'];
  const kept = new Set(rows.map((r) => r.name.trim().toLowerCase()));
  const dropped = loadedNames.some((n) => !kept.has(n.toLowerCase()));
  return dropped ? ['clearNodes', 'save'] : ['save'];
}
