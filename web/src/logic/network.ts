// IPv4 settings of a wired connection: the form, its checks, the body of the change, and
// whether the change may cut this page off.

import type { Iface } from '../api/types';
import { checkIPv4 } from './validate';

export interface Ipv4Form {
  method: 'auto' | 'manual';
  address: string;
  gateway: string;
  dns: string;
}

export function formFromIface(iface: Iface): Ipv4Form {
  const blank = (v: string) => (v === '--' ? '' : v);
  return {
    method: iface.method === 'manual' ? 'manual' : 'auto',
    address: blank(iface.address),
    gateway: blank(iface.gateway),
    dns: blank(iface.dns),
  };
}

export function validateIpv4(form: Ipv4Form): Record<string, string> {
  const errors: Record<string, string> = {};
  if (form.method !== 'manual') return errors;
  const checks: [keyof Ipv4Form, string | undefined][] = [
    ['address', checkIPv4(form.address, { required: true, prefix: true })],
    ['gateway', checkIPv4(form.gateway)],
    ['dns', checkIPv4(form.dns)],
  ];
  for (const [k, e] of checks) if (e) errors[k] = e;
  if (!errors.address && !form.address.includes('/')) errors.address = 'Add the prefix length, for example /24.';
  return errors;
}

/**
 * The change's body. Automatic addressing sends no address, which makes the service clear
 * the static address and gateway; its name server is then left as it was.
 */
export function ipv4Body(iface: Iface, form: Ipv4Form): Iface {
  if (form.method === 'auto') return { ...iface, method: 'auto', address: '', gateway: '', dns: '' };
  return {
    ...iface,
    method: 'manual',
    address: form.address.trim(),
    gateway: form.gateway.trim(),
    dns: form.dns.trim(),
  };
}

/** True when the page was opened through the connection's own address. */
export function pageUsesConnection(iface: Iface, pageHost: string): boolean {
  const own = iface.address.split('/')[0];
  return own !== '' && own === pageHost;
}

/** Where the page will be after a change to manual addressing, if it moves. */
export function newPageAddress(iface: Iface, form: Ipv4Form, pageHost: string): string | undefined {
  if (form.method !== 'manual' || !pageUsesConnection(iface, pageHost)) return undefined;
  const next = form.address.trim().split('/')[0];
  return next !== pageHost ? next : undefined;
}
