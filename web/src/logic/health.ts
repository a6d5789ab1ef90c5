// The units' state at a glance, as the overview shows it: what each record of the health
// route says, in words, and which actions it offers.

import type { UnitHealth } from '../api/types';

export type { UnitHealth };

/** The unit's name on the page. */
export function unitLabel(u: Pick<UnitHealth, 'service' | 'id'>): string {
  switch (u.service) {
    case 'amqp':
      return 'AMQP uplink';
    case 'buffer':
      return 'Buffer';
    case 'influx':
      return 'Time-series database';
    default:
      return `OPC UA connector ${u.id}`;
  }
}

export type Tone = 'ok' | 'bad' | 'busy' | 'off';

/** Its state in words, and how it should look: running, failed, starting, stopped, missing. */
export function stateOf(u: UnitHealth): { text: string; tone: Tone } {
  if (!u.found) return { text: 'not installed', tone: 'off' };
  switch (u.activeState) {
    case 'active':
      return { text: u.subState === 'running' ? 'running' : `active (${u.subState})`, tone: 'ok' };
    case 'failed':
      return { text: 'failed', tone: 'bad' };
    case 'activating':
      return {
        text: u.subState === 'auto-restart' ? 'restarting after a failure' : 'starting',
        tone: u.subState === 'auto-restart' ? 'bad' : 'busy',
      };
    case 'deactivating':
      return { text: 'stopping', tone: 'busy' };
    case 'reloading':
      return { text: 'reloading', tone: 'busy' };
    default:
      return { text: 'stopped', tone: 'off' };
  }
}

/** A time of the service manager (Unix seconds) as the page shows it; "" when unknown. */
export function timeText(seconds: number, now: number = Date.now()): string {
  if (!seconds) return '';
  const when = new Date(seconds * 1000);
  const ago = Math.max(0, Math.round(now / 1000 - seconds));
  const span =
    ago < 60
      ? `${ago} s ago`
      : ago < 3600
        ? `${Math.floor(ago / 60)} min ago`
        : ago < 86400
          ? `${Math.floor(ago / 3600)} h ago`
          : `${Math.floor(ago / 86400)} days ago`;
  return `${when.toLocaleString()} (${span})`;
}

/** How its last failed run ended, or "" when it did not fail. */
export function failureText(u: UnitHealth, now: number = Date.now()): string {
  if (!u.lastFailure && u.result === 'success') return '';
  const how =
    u.exitCode === 'exited'
      ? `exit status ${u.exitStatus}`
      : u.exitCode === 'killed' || u.exitCode === 'dumped'
        ? `signal ${u.exitStatus}${u.exitCode === 'dumped' ? ', core dumped' : ''}`
        : u.result;
  const when = timeText(u.lastFailure, now);
  const restarts = u.restarts > 0 ? `; restarted ${u.restarts} times` : '';
  return `${how}${when ? `, ${when}` : ''}${restarts}`;
}

export type UnitAction = 'start' | 'stop' | 'restart';

/**
 * What the overview offers for a unit: start when it does not run, stop when it does,
 * restart where the service has a restart (not the time-series database, which restarts
 * with its settings).
 */
export function actionsOf(u: UnitHealth): UnitAction[] {
  if (!u.found) return [];
  const running = u.activeState === 'active' || u.activeState === 'activating' || u.activeState === 'reloading';
  const out: UnitAction[] = [running ? 'stop' : 'start'];
  if (running && u.service !== 'influx') out.push('restart');
  return out;
}
