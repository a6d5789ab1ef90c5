// One function per route of the service. Each names its route by path and method as
// docs/openapi.yaml does, and takes its parameters, body and answer from the types
// generated from that description (schema.d.ts): a route's shape is written there only.
// Settings writes take YAML text (see logic/yaml).

import type { Api } from './client';
import type { paths } from './schema';
import type { Diagnostic, Iface } from './types';

type Path = keyof paths;
type Method = 'get' | 'put' | 'post' | 'patch' | 'delete';
/** The operation at a path and method, as the description declares it. */
type Operation<P extends Path, M extends Method> = NonNullable<paths[P][M]>;

/** The path parameters, query and body an operation takes; absent where it takes none. */
type Input<O> = (O extends { parameters: { path: infer A } } ? { params: A } : { params?: never }) &
  (O extends { parameters: { query: infer Q } }
    ? { query: Q }
    : O extends { parameters: { query?: infer Q } }
      ? [NonNullable<Q>] extends [never]
        ? { query?: never }
        : { query?: NonNullable<Q> }
      : { query?: never }) &
  (O extends { requestBody: { content: infer C } }
    ? C extends { 'application/yaml': unknown }
      ? { yaml: string; json?: never }
      : C extends { 'application/json': infer J }
        ? { json: J; yaml?: never }
        : never
    : { json?: never; yaml?: never });

/**
 * What a call yields on success: the `message` of a JSON envelope (the whole JSON body
 * with `raw`), a plain text as sent, nothing for an empty answer.
 */
type Answer<O, Raw extends boolean> = O extends { responses: { 200: { content: infer C } } }
  ? C extends { 'application/json': infer J }
    ? Raw extends true
      ? J
      : J extends { message: infer V }
        ? V
        : J
    : C extends { 'text/plain': infer T }
      ? T
      : unknown
  : void;

interface Flags<Raw extends boolean> {
  /** Hand over the success body whole instead of its "message". */
  raw?: Raw;
  /** Send no token (the log-in). */
  open?: boolean;
  /** The handler answers 401 for reasons of its own (see CallOptions). */
  own401?: boolean;
}

const V2 = '/api/v2';

/** The path with its {parameters} filled in, each as one encoded segment. */
function fill(path: string, params: Record<string, string> | undefined): string {
  return path.replace(/\{(\w+)\}/g, (_, name: string) => encodeURIComponent(params?.[name] ?? ''));
}

export function endpoints(api: Api) {
  const call = <P extends Path, M extends Method, Raw extends boolean = false>(
    method: M,
    path: P,
    input: Input<Operation<P, M>> & Flags<Raw>,
  ): Promise<Answer<Operation<P, M>, Raw>> => {
    const { params, query, json, yaml, raw, open, own401 } = input as Input<unknown> & {
      params?: Record<string, string>;
      query?: Record<string, string>;
      json?: unknown;
    } & Flags<Raw>;
    return api.call(fill(path, params), {
      method: method.toUpperCase() as Uppercase<M>,
      query,
      json,
      yaml,
      raw,
      open,
      own401,
    });
  };

  return {
    // Account
    login: (username: string, password: string, rememberme: boolean) =>
      call('post', `${V2}/system/login`, { json: { username, password, rememberme }, open: true }),
    changePassword: (password: string, newPassword: string) =>
      call('put', `${V2}/system/admin/password`, { json: { password, newPassword }, own401: true }),
    setupNeeded: () => call('get', `${V2}/system/setup`, { open: true }),
    setupAdmin: (code: string, password: string) =>
      call('post', `${V2}/system/setup`, { json: { code, password }, open: true }),
    logout: () => call('post', `${V2}/system/logout`, {}),
    logoutEverywhere: () => call('post', `${V2}/system/logout/everywhere`, {}),
    ping: () => call('get', `${V2}/system/ping`, { open: true }),

    // Overview and upkeep
    modeCheck: () => call('get', `${V2}/system/start/check`, {}),
    startLocal: () => call('post', `${V2}/system/start/local`, {}),
    startOnline: () => call('post', `${V2}/system/start/online`, {}),
    storage: () => call('get', `${V2}/system/storage`, {}),
    installedVersion: (pkg: 'gateway' | 'webapp') => call('get', `${V2}/system/version/${pkg}`, {}),
    latestVersion: (pkg: 'gateway' | 'webapp') => call('get', `${V2}/system/version/latest/${pkg}`, {}),
    update: () => call('post', `${V2}/system/update`, {}),
    uuid: () => call('get', `${V2}/system/uuid`, {}),
    cleanLogs: () => call('post', `${V2}/system/clean/logs`, {}),
    reboot: () => call('post', `${V2}/system/reboot`, {}),
    certificate: () => call('get', `${V2}/system/certificate`, {}),
    replaceCertificate: (certificate: string, key: string) =>
      call('put', `${V2}/system/certificate`, { json: { certificate, key } }),

    // Every service's and connector's state, their start and stop; live logs
    health: () => call('get', `${V2}/services/health`, {}),
    startAmqp: () => call('post', `${V2}/services/amqp/start`, {}),
    stopAmqp: () => call('post', `${V2}/services/amqp/stop`, {}),
    startBuffer: () => call('post', `${V2}/services/buffer/start`, {}),
    stopBuffer: () => call('post', `${V2}/services/buffer/stop`, {}),
    startInflux: () => call('post', `${V2}/services/influx/start`, {}),
    stopInflux: () => call('post', `${V2}/services/influx/stop`, {}),
    opcuaStart: (id: string) => call('post', `${V2}/services/opcua/{id}/start`, { params: { id } }),
    opcuaStop: (id: string) => call('post', `${V2}/services/opcua/{id}/stop`, { params: { id } }),
    logTicket: () => call('post', `${V2}/services/logs/ticket`, {}),

    // Uplink, buffer, time-series database
    amqpConfig: () => call('get', `${V2}/services/amqp/config`, {}),
    saveAmqp: (yaml: string) => call('put', `${V2}/services/amqp/config`, { yaml }),
    restartAmqp: () => call('post', `${V2}/services/amqp/restart`, {}),
    amqpLogs: () => call('get', `${V2}/services/amqp/logs`, {}),
    bufferConfig: () => call('get', `${V2}/services/buffer/config`, {}),
    saveBuffer: (yaml: string) => call('put', `${V2}/services/buffer/config`, { yaml }),
    restartBuffer: () => call('post', `${V2}/services/buffer/restart`, {}),
    bufferLogs: () => call('get', `${V2}/services/buffer/logs`, {}),
    influxConfig: () => call('get', `${V2}/services/influx/config`, {}),
    saveInflux: (yaml: string) => call('put', `${V2}/services/influx/config`, { yaml }),

    // OPC UA connectors
    opcuaList: () => call('get', `${V2}/services/opcua/config`, {}),
    opcuaConfig: (id: string) => call('get', `${V2}/services/opcua/{id}/config`, { params: { id } }),
    opcuaSave: (id: string, yaml: string) => call('put', `${V2}/services/opcua/{id}/config`, { params: { id }, yaml }),
    opcuaAdd: (yaml: string) => call('post', `${V2}/services/opcua`, { yaml, raw: true }),
    opcuaRemove: (id: string) => call('delete', `${V2}/services/opcua/{id}`, { params: { id } }),
    opcuaRestart: (id: string) => call('post', `${V2}/services/opcua/{id}/restart`, { params: { id } }),
    opcuaRestartAll: () => call('post', `${V2}/services/opcua/all/restart`, {}),
    opcuaClearNodes: (id: string) => call('delete', `${V2}/services/opcua/{id}/nodes`, { params: { id } }),
    opcuaStatus: (id: string) => call('get', `${V2}/services/opcua/{id}/status`, { params: { id } }),
    opcuaLogs: (id: string) => call('get', `${V2}/services/opcua/{id}/logs`, { params: { id } }),

    // Network
    networks: () => call('get', `${V2}/system/networks`, {}),
    // Without `rollback` the route answers its plain text; the page always guards a change.
    setNetworkGuarded: (con: string, iface: Iface, rollback: number, secret: string) =>
      call('put', `${V2}/system/networks/{con}`, { params: { con }, query: { rollback }, json: { ...iface, secret } }),
    pendingChange: () => call('get', `${V2}/system/networks/pending`, {}),
    confirmChange: () => call('post', `${V2}/system/networks/pending/confirm`, {}),
    undoChange: () => call('post', `${V2}/system/networks/pending/undo`, {}),
    routing: () => call('get', `${V2}/system/networks/routing`, {}),
    saveNtp: (server: string) => call('post', `${V2}/system/networks/ntp`, { json: server }),
    diagnose: (option: Diagnostic, host: string) =>
      call('post', `${V2}/system/networks/cmd/{option}`, { params: { option }, json: host }),

    // Cloud portal
    portalSignIn: (url: string, username: string, password: string) =>
      call('post', `${V2}/tarvo/login`, { json: { url, username, password }, own401: true }),
    portalGateways: (token: string) =>
      call('get', `${V2}/tarvo/gateways`, { query: { token }, raw: true, own401: true }),
    portalCreate: (token: string, description: string, customerId: string) =>
      call('post', `${V2}/tarvo/gateways`, { query: { token }, json: { description, customerId }, own401: true }),
    portalRegister: (id: string, gatewayUID: string, username: string, password: string) =>
      call('patch', `${V2}/tarvo/gateways`, { json: { id, gatewayUID, username, password }, raw: true }),
    portalDeregister: (gatewayUID: string, username: string, password: string) =>
      call('delete', `${V2}/tarvo/gateways`, { json: { gatewayUID, username, password } }),
  };
}

export type Endpoints = ReturnType<typeof endpoints>;

/** Which log follows live: the uplink's, the buffer's or a connector's. */
export type LiveLogSource = { service: 'amqp' | 'buffer' } | { service: 'opcua'; id: string };

/**
 * The address of a live log (server-sent events): a browser's EventSource cannot send the
 * token, so the query carries a ticket asked for just before (logTicket), good once.
 */
export function liveLogUrl(source: LiveLogSource, ticket: string, lines: number): string {
  const path =
    source.service === 'opcua'
      ? `${V2}/services/opcua/${encodeURIComponent(source.id)}/logs/live`
      : `${V2}/services/${source.service}/logs/live`;
  return `${path}?lines=${lines}&ticket=${encodeURIComponent(ticket)}`;
}
