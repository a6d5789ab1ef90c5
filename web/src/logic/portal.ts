// The cloud portal's answers as the service relays them: the gateway list and the
// registration's answer. Their layout is the portal's own, so they are read leniently.

export interface GatewayRow {
  id: string;
  uid: string;
  name: string;
  customer: string;
  /** Every other member with a plain value. */
  more: [string, string][];
}

export interface GatewayList {
  rows: GatewayRow[];
  /** A text the portal sent instead of a list (a refusal, say). */
  notice?: string;
}

const pick = (o: Record<string, unknown>, names: string[]): [string, string] | undefined => {
  for (const n of names) {
    const v = o[n];
    if (typeof v === 'string' || typeof v === 'number') return [n, String(v)];
  }
  return undefined;
};

const ID = ['id', '_id', 'gatewayId'];
const UID = ['gatewayUID', 'gatewayuid', 'uid', 'uuid'];
const NAME = ['name', 'description', 'title'];
const CUSTOMER = ['customerId', 'customer', 'customerName'];

function row(item: unknown): GatewayRow | undefined {
  if (typeof item !== 'object' || item === null || Array.isArray(item)) return undefined;
  const o = item as Record<string, unknown>;
  const used = new Set<string>();
  const take = (names: string[]) => {
    const hit = pick(o, names);
    if (hit) used.add(hit[0]);
    return hit ? hit[1] : '';
  };
  const r = { id: take(ID), uid: take(UID), name: take(NAME), customer: take(CUSTOMER) };
  const more = Object.entries(o)
    .filter(([k, v]) => !used.has(k) && (typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean'))
    .map(([k, v]): [string, string] => [k, String(v)]);
  return { ...r, more };
}

function findList(answer: unknown, depth = 0): unknown[] | undefined {
  if (Array.isArray(answer)) return answer;
  if (depth > 2 || typeof answer !== 'object' || answer === null) return undefined;
  const o = answer as Record<string, unknown>;
  for (const k of ['message', 'data', 'gateways', 'items', 'rows', 'result']) {
    const found = findList(o[k], depth + 1);
    if (found) return found;
  }
  return undefined;
}

export function readGatewayList(answer: unknown): GatewayList {
  const list = findList(answer);
  if (list) return { rows: list.map(row).filter((r): r is GatewayRow => r !== undefined) };
  if (answer === undefined || answer === null || answer === '') return { rows: [], notice: 'The portal sent no list.' };
  if (typeof answer === 'string') return { rows: [], notice: answer };
  const o = answer as Record<string, unknown>;
  const text = [o.message, o.error, o.reason].find((v) => typeof v === 'string');
  return { rows: [], notice: typeof text === 'string' ? text : JSON.stringify(answer) };
}

/** The identifier and AMQP virtual host the portal gave at registration. */
export function readRegistration(answer: unknown): { uuid: string; vhost: string } {
  const m = (answer as { message?: { uuid?: unknown; vhost?: unknown } } | null)?.message;
  return {
    uuid: typeof m?.uuid === 'string' ? m.uuid : '',
    vhost: typeof m?.vhost === 'string' ? m.vhost : '',
  };
}

export { UNREGISTERED } from './format';
