import { describe, expect, it } from 'vitest';
import { liveLogUrl } from '../src/api/endpoints';
import { actionsOf, failureText, stateOf, type UnitHealth } from '../src/logic/health';
import { downloadName, filterLines, LineWindow } from '../src/logic/live_log';

const base: UnitHealth = {
  service: 'buffer',
  id: '',
  unit: 'tarvo-buffer.service',
  found: true,
  activeState: 'active',
  subState: 'running',
  since: 1765760000,
  enabled: true,
  unitFileState: 'enabled',
  result: 'success',
  exitCode: '',
  exitStatus: 0,
  lastFailure: 0,
  restarts: 0,
};
const now = 1765760000_000 + 3600_000;

describe('the units at a glance', () => {
  it.each([
    [{}, 'running', 'ok', ['stop', 'restart'], ''],
    [
      { activeState: 'failed', subState: 'failed', result: 'exit-code', exitCode: 'exited' as const, exitStatus: 3, lastFailure: 1765760000 },
      'failed',
      'bad',
      ['start'],
      'exit status 3',
    ],
    [
      { activeState: 'activating', subState: 'auto-restart', result: 'signal', exitCode: 'killed' as const, exitStatus: 9, lastFailure: 1765760000, restarts: 4 },
      'restarting after a failure',
      'bad',
      ['stop', 'restart'],
      'signal 9',
    ],
    [{ activeState: 'inactive', subState: 'dead' }, 'stopped', 'off', ['start'], ''],
    [{ found: false, activeState: 'inactive', subState: 'dead' }, 'not installed', 'off', [], ''],
    [{ service: 'influx' as const, unit: 'tarvo-influx.service' }, 'running', 'ok', ['stop'], ''],
  ])('%o', (change, text, tone, actions, failure) => {
    const u = { ...base, ...change };
    expect(stateOf(u)).toEqual({ text, tone });
    expect(actionsOf(u)).toEqual(actions);
    const f = failureText(u, now);
    if (failure === '') expect(f).toBe('');
    else expect(f.startsWith(failure)).toBe(true);
  });

  it('says how often a unit was restarted and how long ago it failed', () => {
    const u = { ...base, result: 'exit-code', exitCode: 'exited' as const, exitStatus: 1, lastFailure: 1765760000, restarts: 2 };
    expect(failureText(u, now)).toMatch(/^exit status 1, .*\(1 h ago\); restarted 2 times$/);
  });
});

describe('a live log view', () => {
  it('keeps the last lines, filters them in any letter case', () => {
    const w = new LineWindow(3);
    for (const l of ['a ERROR', 'b', 'c error', 'd']) w.push(l);
    expect(w.all()).toEqual(['b', 'c error', 'd']);
    expect(w.dropped).toBe(1);
    expect(filterLines(w.all(), ' Error ')).toEqual(['c error']);
    expect(filterLines(w.all(), '')).toEqual(['b', 'c error', 'd']);
  });

  it('names its download and addresses its route with the ticket', () => {
    expect(downloadName('opcua-3-log', new Date('2026-12-15T01:02:03.456Z'))).toBe('opcua-3-log-2026-12-15T01-02-03.log');
    expect(liveLogUrl({ service: 'amqp' }, 'ab12', 100)).toBe('/api/v2/services/amqp/logs/live?lines=100&ticket=ab12');
    expect(liveLogUrl({ service: 'opcua', id: 'a b' }, 't', 0)).toBe('/api/v2/services/opcua/a%20b/logs/live?lines=0&ticket=t');
  });
});
