// Records as the service answers them.

export interface AmqpConfig {
  url: {
    amqp_protocol: string;
    amqp_host: string;
    amqp_port: string;
    amqp_user: string;
    amqp_password: string;
    amqp_vhost: string;
  };
  debugmode: boolean;
  queue: string;
  queuewidth: string;
  gatewayuid: string;
  pullrate: string;
}

/** The buffer record is answered under its field names (a write takes the file keys). */
export interface BufferConfig {
  MemoryBuffer: number;
  PersistanceBuffer: number;
  DebugMode: boolean;
  ValueThreshold: number;
  BlockCacheSize: number;
  GrpcPort: number;
  Namespace: string;
  WhiteListTagPatterns: string[] | null;
  CategoryPatterns: Record<string, string[]> | null;
  HealthCheck: boolean;
}

export interface InfluxConfig {
  influxdb_name: string;
  influxdb_url: string;
  influxdb_username: string;
  influxdb_password: string;
  debugmode: boolean;
}

export interface NodeMapping {
  nodeid: string;
  mongoid: string;
  path: string;
}

export interface OpcuaConfig {
  service_id: string;
  grpc_urls: string[] | null;
  authenticationoption: {
    username: string;
    password: string;
    encryptmethod: string;
    signmethod: string;
    authmode: string;
  };
  debugmode: boolean;
  opcuaoption: {
    url_opcua: string;
    readcycle: string;
    monitorinterval: number;
    samplinginterval: number;
    deadbandvalue: number;
    monitorworkers: number;
    monitorenabled: boolean;
    intervalenabled: boolean;
    browseenabled: boolean;
    nodes: Record<string, NodeMapping> | null;
    rootnode: string;
    maxstorednodes: number;
    endpointmustexist: boolean;
    createdpendpoint: string;
    baseurl: string;
    gencert: boolean;
    keyfile: string;
    certfile: string;
  };
  description: string;
  gatewayuid: string;
  api_key: string;
  version: string;
}

/** A wired connection; also the body of its IPv4 change. */
export interface Iface {
  name: string;
  active: string;
  method: string;
  dns: string;
  gateway: string;
  address: string;
}

export interface Route {
  destination: string;
  gateway: string;
  genmask: string;
  flags: string;
  refcnt: string;
  use: string;
  interface: string;
}

export type Diagnostic = 'ping' | 'dns' | 'ntp';
