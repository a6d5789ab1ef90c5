// Waiting for the gateway to restart (a reboot, an update that restarts the service): it
// counts as restarted only once it has been seen gone and then answering again, so that a
// reboot that never began is not reported as done.

export type RestartOutcome = 'back' | 'stayed' | 'lost' | 'stopped';

export interface RestartWait {
  /** True when the service answers now. */
  answers: () => Promise<boolean>;
  pause: (ms: number) => Promise<void>;
  /** True once the screen that waits has gone. */
  stop: () => boolean;
  /** The service was already seen gone (the call that restarts it lost its connection). */
  gone?: boolean;
  /** How long it may take to go away, and then to come back. */
  goneWithinMs?: number;
  backWithinMs?: number;
  everyMs?: number;
  now?: () => number;
}

/**
 * "back": seen gone, then answering; "stayed": it never went away; "lost": gone and not
 * back in time; "stopped": the screen stopped waiting.
 */
export async function waitForRestart(w: RestartWait): Promise<RestartOutcome> {
  const { goneWithinMs = 120_000, backWithinMs = 600_000, everyMs = 2_000, now = Date.now } = w;
  let gone = w.gone === true;
  for (const goneBy = now() + goneWithinMs; !gone; await w.pause(everyMs)) {
    if (w.stop()) return 'stopped';
    if (now() > goneBy) return 'stayed';
    gone = !(await w.answers());
  }
  for (const backBy = now() + backWithinMs; now() <= backBy; ) {
    await w.pause(everyMs);
    if (w.stop()) return 'stopped';
    if (await w.answers()) return 'back';
  }
  return 'lost';
}
