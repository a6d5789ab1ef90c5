// Log clean-up and reboot, each behind a confirmation.

import { useEffect, useRef } from 'preact/hooks';
import { ApiError } from '../api/client';
import { ep, waitForService } from '../session';
import { ActionButton, confirmAction, Screen, Section } from '../ui/components';
import { useAction } from '../ui/hooks';

export function Upkeep() {
  const [clean, runClean, setClean] = useAction();
  const [boot, runBoot, setBoot] = useAction();
  const left = useRef(false);
  useEffect(
    () => () => {
      left.current = true;
    },
    [],
  );

  /** Reports a reboot only once the gateway was seen gone and then answering again. */
  const afterReboot = async (set: typeof setBoot, gone: boolean) => {
    set({ busy: true });
    const back = await waitForService(() => left.current, { gone });
    if (back === 'stopped') return;
    set(
      back === 'back'
        ? { busy: false, note: 'The gateway went away and answers again: it has restarted.' }
        : back === 'stayed'
          ? { busy: false, error: 'The gateway did not restart: it kept answering for two minutes after the reboot was asked for.' }
          : { busy: false, error: 'The gateway has not answered since it went away. Reload the page in a few minutes.' },
    );
  };

  const cleanUp = async () => {
    const ok = await confirmAction({
      title: 'Delete the logs and reboot?',
      body: (
        <p>
          The logs of the connectors, the uplink, the buffer, alarms, the system log and the daemon log are deleted, with
          their rotated copies. Then the gateway reboots and this page loses its connection for a few minutes.
        </p>
      ),
      confirm: 'Delete the logs and reboot',
      danger: true,
    });
    if (!ok) return;
    const r = await runClean(ep.cleanLogs);
    const closed = r.error instanceof ApiError && r.error.status === 0;
    if (r.ok || closed) await afterReboot(setClean, closed);
  };

  const reboot = async () => {
    const ok = await confirmAction({
      title: 'Reboot the gateway?',
      body: <p>Data collection stops until the gateway is up again, and this page loses its connection for a few minutes.</p>,
      confirm: 'Reboot',
      danger: true,
    });
    if (!ok) return;
    const r = await runBoot(ep.reboot);
    const closed = r.error instanceof ApiError && r.error.status === 0;
    if (r.ok || closed) await afterReboot(setBoot, closed);
  };

  return (
    <Screen title="Upkeep">
      <Section title="Free disk space" id="clean">
        <p>Deletes the gateway's log files and then reboots it.</p>
        <ActionButton state={clean} kind="danger" label="Delete the logs and reboot" busyLabel="Working… waiting for the gateway to restart" onClick={() => void cleanUp()} />
      </Section>
      <Section title="Reboot" id="reboot">
        <p>Restarts the whole device.</p>
        <ActionButton state={boot} kind="danger" label="Reboot the gateway" busyLabel="Rebooting… waiting for the gateway to go and come back" onClick={() => void reboot()} />
      </Section>
    </Screen>
  );
}
