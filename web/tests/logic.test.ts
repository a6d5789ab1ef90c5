import { describe, expect, it } from 'vitest';
import { ApiError } from '../src/api/client';
import type { Iface } from '../src/api/types';
import { errorText, readMode, storagePercent, waitText } from '../src/logic/format';
import { formFromIface, ipv4Body, newPageAddress, pageUsesConnection, validateIpv4 } from '../src/logic/network';
import { readGatewayList, readRegistration } from '../src/logic/portal';
import { checkHost, checkNtpServer } from '../src/logic/validate';

const wired: Iface = {
  name: 'Wired connection 1',
  active: 'activated',
  method: 'auto',
  dns: '192.168.1.1',
  gateway: '192.168.1.1',
  address: '192.168.1.10/24',
};

describe('IPv4 settings', () => {
  it.each([
    [{ method: 'manual', address: '10.0.0.5/24', gateway: '10.0.0.1', dns: '' }, []],
    [{ method: 'manual', address: '', gateway: '', dns: '' }, ['address']],
    [{ method: 'manual', address: '10.0.0.5', gateway: '', dns: '' }, ['address']],
    [{ method: 'manual', address: '10.0.0.256/24', gateway: '10.0.0.1/24', dns: 'dns.example' }, ['address', 'dns', 'gateway']],
    [{ method: 'manual', address: '10.0.0.5/33', gateway: '', dns: '' }, ['address']],
    [{ method: 'auto', address: 'anything', gateway: '', dns: '' }, []],
  ] as const)('%j is refused in %j', (form, keys) => {
    expect(Object.keys(validateIpv4(form)).sort()).toEqual(keys);
  });

  it('sends automatic addressing without an address, so the static one is cleared', () => {
    expect(ipv4Body(wired, { method: 'auto', address: '1.2.3.4/8', gateway: 'x', dns: '9.9.9.9' })).toEqual({
      ...wired,
      method: 'auto',
      address: '',
      gateway: '',
      dns: '',
    });
    expect(ipv4Body(wired, { method: 'manual', address: ' 10.0.0.5/24 ', gateway: '10.0.0.1', dns: '' })).toMatchObject({
      method: 'manual',
      address: '10.0.0.5/24',
      gateway: '10.0.0.1',
      dns: '',
    });
  });

  it('fills the form from a connection, reading the "--" placeholder as empty', () => {
    expect(formFromIface({ ...wired, method: 'manual', dns: '--' })).toEqual({
      method: 'manual',
      address: '192.168.1.10/24',
      gateway: '192.168.1.1',
      dns: '',
    });
  });

  it('knows when the page is reached through the connection, and where it moves to', () => {
    const manual = { method: 'manual' as const, address: '192.168.1.20/24', gateway: '', dns: '' };
    expect(pageUsesConnection(wired, '192.168.1.10')).toBe(true);
    expect(pageUsesConnection(wired, 'gateway.local')).toBe(false);
    expect(newPageAddress(wired, manual, '192.168.1.10')).toBe('192.168.1.20');
    expect(newPageAddress(wired, manual, 'gateway.local')).toBeUndefined();
  });
});

describe('diagnostics and time server input', () => {
  it.each([
    ['example.com', false, true],
    ['::1', false, true],
    ['192.168.1.1', false, true],
    ['', false, false],
    ['', true, true],
    ['my_host', false, false],
    ['a b', false, false],
    ['-c1', false, false],
  ])('host %j (empty allowed: %s) accepted: %s', (host, allowEmpty, ok) => {
    expect(checkHost(host, allowEmpty) === undefined).toBe(ok);
  });

  it.each([
    [' pool.ntp.org ', true],
    ['', false],
    ['a b', false],
    ['a\tb', false],
  ])('time server %j accepted: %s', (server, ok) => {
    expect(checkNtpServer(server) === undefined).toBe(ok);
  });
});

describe('portal answers', () => {
  it.each([
    ['a bare list', [{ _id: 'g1', name: 'Hall', gatewayUID: 'u1', customerId: 'c', site: 'A' }]],
    ['a list under message', { message: [{ _id: 'g1', name: 'Hall', gatewayUID: 'u1', customerId: 'c', site: 'A' }] }],
    ['a list under data.gateways', { data: { gateways: [{ id: 'g1', description: 'Hall', uid: 'u1', customer: 'c', site: 'A' }] } }],
  ])('reads %s', (_name, answer) => {
    expect(readGatewayList(answer)).toEqual({
      rows: [{ id: 'g1', name: 'Hall', uid: 'u1', customer: 'c', more: [['site', 'A']] }],
    });
  });

  it.each([
    [{ message: 'Unauthorized' }, 'Unauthorized'],
    ['not json at all', 'not json at all'],
    [undefined, 'The portal sent no list.'],
  ])('shows a relayed refusal %j as a notice', (answer, notice) => {
    expect(readGatewayList(answer)).toEqual({ rows: [], notice });
  });

  it('reads the registration answer, missing members as empty', () => {
    expect(readRegistration({ message: { uuid: 'u-1', vhost: 'vh' } })).toEqual({ uuid: 'u-1', vhost: 'vh' });
    expect(readRegistration({})).toEqual({ uuid: '', vhost: '' });
  });
});

describe('readings for the screens', () => {
  it.each([
    [{ value: true }, 'online'],
    [{ value: false }, 'local'],
    [{ error: new ApiError('systemctl check: exit status 3\ninactive', 500) }, 'local'],
    [{ error: new ApiError('systemctl check: exec: "systemctl": executable file not found in $PATH\n', 500) }, 'unknown'],
    [{ error: new ApiError('not implemented', 501) }, 'unknown'],
  ])('mode from %j', (result, mode) => {
    expect(readMode(result).mode).toBe(mode);
  });

  it.each([
    [new ApiError('too many failed log-ins', 429, 95), 'Too many failed log-ins. Try again in 1 min 35 s.'],
    [new ApiError('too many failed log-ins', 429), 'Too many failed log-ins. Try again later.'],
    [new ApiError('not implemented', 501), 'Not available in the installed service version (not implemented).'],
    [new ApiError('invalid credentials', 401, undefined, true), 'Your session has ended. Log in again.'],
    [new ApiError('invalid YAML: EOF', 400), 'invalid YAML: EOF'],
  ])('error words for %s', (e, text) => {
    expect(errorText(e)).toBe(text);
  });

  it('reads disk usage and waits', () => {
    expect([storagePercent('42%'), storagePercent('N.A.')]).toEqual([42, undefined]);
    expect([waitText(45), waitText(120), waitText(3720)]).toEqual(['45 s', '2 min', '1 h 2 min']);
  });
});
