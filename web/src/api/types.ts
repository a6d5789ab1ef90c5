// The records the page works with, by the names of the API description: aliases of the
// types generated from docs/openapi.yaml (schema.d.ts), never copies of them. The
// generator is run with every member required: the service answers its records whole,
// and the page always sends them whole.

import type { components } from './schema';

type Schemas = components['schemas'];

export type AmqpConfig = Schemas['AMQPConfig'];
/** The buffer record is answered under its field names (a write takes the file keys). */
export type BufferConfig = Schemas['BufferConfig'];
export type InfluxConfig = Schemas['InfluxConfig'];
export type OpcuaConfig = Schemas['OpcuaConfig'];
export type NodeMapping = NonNullable<OpcuaConfig['opcuaoption']['nodes']>[string];
/** A wired connection; also the body of its IPv4 change. */
export type Iface = Schemas['Iface'];
export type Route = Schemas['RouteTable'];
/** What the service manager says of one unit (the overview's list of services). */
export type UnitHealth = Schemas['UnitHealth'];

/** The diagnostics the page offers (the service knows "domain" too, as "dns"). */
export type Diagnostic = 'ping' | 'dns' | 'ntp';
