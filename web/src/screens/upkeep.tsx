// Log clean-up and reboot, each behind a confirmation.

import { useEffect, useRef } from 'preact/hooks';
import { ApiError } from '../api/client';
import { ep, waitForService } from '../session';
import { ActionButton, confirmAction, Screen, Section } from '../ui/components';
import { useAction } from '../ui/hooks';

export function Upkeep() {
  const [clean, runClean, setClean] = useAction();
  const [boot, runBoot, setBoot] = useAction();
  const gone = useRef(false);
  useEffect(
    () => () => {
      gone.current = true;
    },
    [],
  );

  const afterReboot = async (set: typeof setBoot) => {
    set({ busy: true });
    const back = await waitForService(() => gone.current, { limitMs: 600_000, everyMs: 5_000, downFirst: true });
    set(
      back
        ? { busy: false, note: 'The gateway has restarted and answers again.' }
        : { busy: false, error: 'The gateway has not answered yet. Reload the page in a few minutes.' },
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
    const r = await runClean(ep.cleanLogs, 'The logs were deleted; the gateway reboots.');
    if (r.ok || (r.error instanceof ApiError && r.error.status === 0)) await afterReboot(setClean);
  };

  const reboot = async () => {
    const ok = await confirmAction({
      title: 'Reboot the gateway?',
      body: <p>Data collection stops until the gateway is up again, and this page loses its connection for a few minutes.</p>,
      confirm: 'Reboot',
      danger: true,
    });
    if (!ok) return;
    const r = await runBoot(ep.reboot, 'The gateway reboots.');
    if (r.ok || (r.error instanceof ApiError && r.error.status === 0)) await afterReboot(setBoot);
  };

  return (
    <Screen title="Upkeep">
      <Section title="Free disk space" id="clean">
        <p>Deletes the gateway's log files and then reboots it.</p>
        <ActionButton state={clean} kind="danger" label="Delete the logs and reboot" busyLabel="Working… waiting for the gateway" onClick={() => void cleanUp()} />
      </Section>
      <Section title="Reboot" id="reboot">
        <p>Restarts the whole device.</p>
        <ActionButton state={boot} kind="danger" label="Reboot the gateway" busyLabel="Rebooting… waiting for the gateway" onClick={() => void reboot()} />
      </Section>
    </Screen>
  );
}
