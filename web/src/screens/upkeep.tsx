// The HTTPS certificate (shown, replaced with uploaded PEM files), log clean-up and
// reboot, each of the last two behind a confirmation.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import { ep, waitForService } from '../session';
import { ActionButton, BusyButton, confirmAction, LoadView, Outcome, Screen, Section } from '../ui/components';
import { useAction, useLoad } from '../ui/hooks';

/** The largest files the gateway takes: a chain of a few certificates, one key. */
const kMaxChain = 40 * 1024;
const kMaxKey = 16 * 1024;

/** "2027-03-20T10:00:00Z" as the browser's locale writes a date and time. */
function when(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

/** A PEM file's text, or why it cannot be sent. */
async function pemText(file: File | undefined, what: string, max: number): Promise<string> {
  if (!file) throw new Error(`Choose the ${what} file.`);
  if (file.size > max) throw new Error(`The ${what} file is larger than ${max / 1024} KiB.`);
  const text = await file.text();
  if (!text.includes('-----BEGIN ')) throw new Error(`The ${what} file holds no PEM text.`);
  return text;
}

/** A labelled file picker for one PEM file. */
function PemFile(props: { id: string; label: string; accept: string; onPick: (f: File | undefined) => void }) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <input
        id={props.id}
        type="file"
        accept={`${props.accept},application/x-pem-file`}
        onChange={(e) => props.onPick((e.currentTarget as HTMLInputElement).files?.[0])}
      />
    </div>
  );
}

function Certificate() {
  const cert = useLoad(ep.certificate);
  const [chainFile, setChainFile] = useState<File>();
  const [keyFile, setKeyFile] = useState<File>();
  const [state, run] = useAction();
  const replace = async (e: Event) => {
    e.preventDefault();
    const r = await run(async () => {
      const chain = await pemText(chainFile, 'certificate', kMaxChain);
      const key = await pemText(keyFile, 'key', kMaxKey);
      return ep.replaceCertificate(chain, key);
    }, 'The new certificate is in use for every new connection. Reload the page to see it in the browser.');
    if (r.ok) await cert.reload();
  };
  return (
    <Section title="HTTPS certificate" id="certificate" wide>
      <LoadView loaded={cert} what="the certificate">
        {(c) => (
          <>
            <dl class="pairs" id="certificate-facts">
              <dt>SHA-256 fingerprint</dt>
              <dd>
                <code class="fingerprint">{c.fingerprint}</code>
              </dd>
              <dt>Subject</dt>
              <dd>{c.subject}</dd>
              <dt>Issued by</dt>
              <dd>{c.selfSigned ? 'itself (self-signed)' : c.issuer}</dd>
              <dt>Valid until</dt>
              <dd>{when(c.notAfter)}</dd>
              <dt>Names</dt>
              <dd>{c.names.join(', ')}</dd>
              <dt>Key</dt>
              <dd>{c.keyType}</dd>
            </dl>
            {c.selfSigned && (
              <p class="help">
                Browsers warn about a self-signed certificate. Accept it only when the fingerprint in the warning is the
                one above (read it here over a connection you trust, or in the service's log).
              </p>
            )}
          </>
        )}
      </LoadView>
      <form onSubmit={replace} noValidate>
        <h3>Replace it</h3>
        <p class="help">
          PEM files: the certificate with its chain (the gateway's certificate first) and its private key, not protected
          by a pass phrase. They are checked before they are kept.
        </p>
        <PemFile id="cert-chain" label="Certificate (chain)" accept=".pem,.crt,.cer" onPick={setChainFile} />
        <PemFile id="cert-key" label="Private key" accept=".pem,.key" onPick={setKeyFile} />
        <BusyButton type="submit" kind="primary" busy={state.busy} label="Replace the certificate" busyLabel="Checking…" />
        <Outcome state={state} id="certificate-outcome" />
      </form>
    </Section>
  );
}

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
      <Certificate />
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
