import { describe, expect, it } from 'vitest';
import { ApiError } from '../src/api/client';
import { explain } from '../src/logic/explain';
import { switchOutcome } from '../src/logic/format';
import { waitForRestart } from '../src/logic/restart';
import { checkHostName, checkHostPort, checkNewPassword, passwordStrength } from '../src/logic/validate';

describe('host names', () => {
  it.each([
    ['broker.example.com', true],
    ['broker', true],
    ['a-b.c-d.example.', true],
    ['192.168.1.20', true],
    ['::1', true],
    ['fd00::5', true],
    ['2001:db8::192.168.1.1', true],
    ['1:2:3:4:5:6:7:8', true],
    ['not a host name!', false],
    ['-lead.example', false],
    ['trail-.example', false],
    ['192.168.1.256', false],
    ['1.2.3', false],
    ['a..b', false],
    ['1:2:3:4:5:6:7:8:9', false],
    [`${'a'.repeat(64)}.example`, false],
  ])('%j accepted: %s', (host, ok) => {
    expect(checkHostName(host) === undefined).toBe(ok);
  });

  it.each([
    ['127.0.0.1:50100', true],
    ['[fd00::5]:50100', true],
    ['fd00::5:50100', false],
    ['buffer:0', false],
    [':50100', false],
  ])('host and port %j accepted: %s', (text, ok) => {
    expect(checkHostPort(text) === undefined).toBe(ok);
  });
});

describe('new password', () => {
  it.each([
    ['', 'Enter a new password.'],
    ['x', 'Use at least 8 characters.'],
    ['seven77', 'Use at least 8 characters.'],
    ['eight888', undefined],
  ])('%j: %j', (pw, error) => {
    expect(checkNewPassword(pw)).toBe(error);
  });

  it.each([
    ['short', 'weak'],
    ['lowercase', 'fair'],
    ['Mixed-Case-9', 'strong'],
    ['a very long pass phrase', 'strong'],
  ])('%j is %s', (pw, level) => {
    expect(passwordStrength(pw).level).toBe(level);
  });
});

describe('plain words for the service’s texts', () => {
  it.each([
    ['exec: "ping": executable file not found in $PATH', /package iputils-ping/],
    ['exec failed: exec: "nslookup": executable file not found in $PATH', /package bind9-dnsutils/],
    ['systemctl check: exit status 3\ninactive', /not running.*local mode/],
    ['incorrect current password', /Nothing was changed/],
    ['candidate version not found', /does not know this package/],
    ['install influx failed: INFLUX_INSTALL_SHA256 is not set, and an install script is only run', /webapi\.env/],
    ['stop buffer failed: exit status 1\nFailed', /between modes/],
    ['Config File "bufferConfig" Not Found in "[/etc/tarvo-gateway]"', /bufferConfig\.yaml is missing/],
    ['removing logs: exit status 1', /connector is removed/],
    ['restart unit: exit status 1', /service manager/],
  ])('%j', (text, meaning) => {
    expect(explain(text)).toMatch(meaning);
  });

  it('says nothing about a text it does not know', () => {
    expect(explain('ok')).toBeUndefined();
  });
});

describe('mode switch outcome', () => {
  const failed = new ApiError('start buffer failed: exit status 1\n', 500);
  it.each([
    ['confirmed', { ok: true }, { mode: 'online' }, { note: expect.stringContaining('confirms') }],
    ['not confirmed', { ok: true }, { mode: 'local' }, { error: expect.stringContaining('not in online mode'), detail: expect.stringContaining('local mode') }],
    ['failed', { ok: false, error: failed }, { mode: 'local' }, { error: failed.message, detail: expect.stringContaining('local mode') }],
  ] as const)('%s', (_name, ran, now, want) => {
    expect(switchOutcome('online', ran, now as never)).toEqual(want);
  });
});

describe('waiting for a restart', () => {
  /** A clock that moves only when the waiter pauses, and a service whose answers follow a script. */
  function run(script: boolean[], opts: { gone?: boolean } = {}) {
    let t = 0;
    let i = 0;
    return waitForRestart({
      answers: async () => script[Math.min(i++, script.length - 1)],
      pause: async (ms) => {
        t += ms;
      },
      stop: () => false,
      now: () => t,
      goneWithinMs: 10_000,
      backWithinMs: 10_000,
      everyMs: 1_000,
      ...opts,
    });
  }

  it('reports a restart only after the service was gone and answers again', async () => {
    expect(await run([true, true, false, false, true])).toBe('back');
  });

  it('tells when the service never went away', async () => {
    expect(await run([true])).toBe('stayed');
  });

  it('tells when it went away and did not come back', async () => {
    expect(await run([true, false])).toBe('lost');
  });

  it('waits only for the return when the call that restarts it already lost its connection', async () => {
    expect(await run([false, true], { gone: true })).toBe('back');
  });
});
