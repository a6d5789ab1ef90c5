// One function per route of the service. Settings writes take YAML text (see logic/yaml).

import type { Api } from './client';
import type { AmqpConfig, BufferConfig, Diagnostic, Iface, InfluxConfig, OpcuaConfig, Route } from './types';

const V2 = '/api/v2';
const seg = encodeURIComponent;

export function endpoints(api: Api) {
  return {
    // Account
    login: (username: string, password: string, rememberme: boolean) =>
      api.call<string>(`${V2}/system/login`, { method: 'POST', json: { username, password, rememberme }, open: true }),
    changePassword: (password: string, newPassword: string) =>
      api.call<void>(`${V2}/system/admin/password`, { method: 'PUT', json: { password, newPassword }, own401: true }),
    ping: () => api.call<string>(`${V2}/system/ping`, { open: true }),

    // Overview and upkeep
    modeCheck: () => api.call<boolean>(`${V2}/system/start/check`),
    startLocal: () => api.call<void>(`${V2}/system/start/local`, { method: 'POST' }),
    startOnline: () => api.call<void>(`${V2}/system/start/online`, { method: 'POST' }),
    storage: () => api.call<string>(`${V2}/system/storage`),
    installedVersion: (pkg: 'gateway' | 'webapp') => api.call<string>(`${V2}/system/version/${pkg}`),
    latestVersion: (pkg: 'gateway' | 'webapp') => api.call<string>(`${V2}/system/version/latest/${pkg}`),
    update: () => api.call<void>(`${V2}/system/update`, { method: 'POST' }),
    uuid: () => api.call<string>(`${V2}/system/uuid`),
    cleanLogs: () => api.call<boolean>(`${V2}/system/clean/logs`, { method: 'POST' }),
    reboot: () => api.call<string>(`${V2}/system/reboot`, { method: 'POST' }),

    // Uplink, buffer, time-series database
    amqpConfig: () => api.call<AmqpConfig>(`${V2}/services/amqp/config`),
    saveAmqp: (yaml: string) => api.call<string>(`${V2}/services/amqp/config`, { method: 'PUT', yaml }),
    restartAmqp: () => api.call<void>(`${V2}/services/amqp/restart`, { method: 'POST' }),
    amqpLogs: () => api.call<string>(`${V2}/services/amqp/logs`),
    bufferConfig: () => api.call<BufferConfig>(`${V2}/services/buffer/config`),
    saveBuffer: (yaml: string) => api.call<void>(`${V2}/services/buffer/config`, { method: 'PUT', yaml }),
    restartBuffer: () => api.call<void>(`${V2}/services/buffer/restart`, { method: 'POST' }),
    bufferLogs: () => api.call<string>(`${V2}/services/buffer/logs`),
    influxConfig: () => api.call<InfluxConfig>(`${V2}/services/influx/config`),
    saveInflux: (yaml: string) => api.call<void>(`${V2}/services/influx/config`, { method: 'PUT', yaml }),

    // OPC UA connectors
    opcuaList: () => api.call<OpcuaConfig[] | null>(`${V2}/services/opcua/config`),
    opcuaConfig: (id: string) => api.call<OpcuaConfig>(`${V2}/services/opcua/${seg(id)}/config`),
    opcuaSave: (id: string, yaml: string) =>
      api.call<void>(`${V2}/services/opcua/${seg(id)}/config`, { method: 'PUT', yaml }),
    opcuaAdd: (yaml: string) =>
      api.call<{ id: string }>(`${V2}/services/opcua`, { method: 'POST', yaml, raw: true }),
    opcuaRemove: (id: string) => api.call<void>(`${V2}/services/opcua/${seg(id)}`, { method: 'DELETE' }),
    opcuaRestart: (id: string) => api.call<void>(`${V2}/services/opcua/${seg(id)}/restart`, { method: 'POST' }),
    opcuaRestartAll: () => api.call<void>(`${V2}/services/opcua/all/restart`, { method: 'POST' }),
    opcuaClearNodes: (id: string) => api.call<void>(`${V2}/services/opcua/${seg(id)}/nodes`, { method: 'DELETE' }),
    opcuaStatus: (id: string) => api.call<boolean>(`${V2}/services/opcua/${seg(id)}/status`),
    opcuaLogs: (id: string) => api.call<string>(`${V2}/services/opcua/${seg(id)}/logs`),

    // Network
    networks: () => api.call<Iface[] | null>(`${V2}/system/networks`),
    setNetwork: (con: string, iface: Iface) =>
      api.call<string>(`${V2}/system/networks/${seg(con)}`, { method: 'PUT', json: iface }),
    routing: () => api.call<Route[] | null>(`${V2}/system/networks/routing`),
    saveNtp: (server: string) => api.call<void>(`${V2}/system/networks/ntp`, { method: 'POST', json: server }),
    diagnose: (option: Diagnostic, host: string) =>
      api.call<string>(`${V2}/system/networks/cmd/${seg(option)}`, { method: 'POST', json: host }),

    // Cloud portal
    portalSignIn: (url: string, username: string, password: string) =>
      api.call<string>(`${V2}/tarvo/login`, { method: 'POST', json: { url, username, password }, own401: true }),
    portalGateways: (token: string) =>
      api.call<unknown>(`${V2}/tarvo/gateways`, { query: { token }, raw: true, own401: true }),
    portalCreate: (token: string, description: string, customerId: string) =>
      api.call<string>(`${V2}/tarvo/gateways`, {
        method: 'POST',
        query: { token },
        json: { description, customerId },
        own401: true,
      }),
    portalRegister: (id: string, gatewayUID: string, username: string, password: string) =>
      api.call<unknown>(`${V2}/tarvo/gateways`, {
        method: 'PATCH',
        json: { id, gatewayUID, username, password },
        raw: true,
      }),
    portalDeregister: (gatewayUID: string, username: string, password: string) =>
      api.call<string>(`${V2}/tarvo/gateways`, { method: 'DELETE', json: { gatewayUID, username, password } }),
  };
}

export type Endpoints = ReturnType<typeof endpoints>;
