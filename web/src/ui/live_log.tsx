// A log that follows live: the last lines, then each line as the service writes it, with
// pause, a text filter and a download of what is shown. The service sends the lines as
// server-sent events; the browser's EventSource cannot send the token, so each connection
// is opened with a ticket asked for just before.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { liveLogUrl, type LiveLogSource } from '../api/endpoints';
import { errorText } from '../logic/format';
import { downloadName, filterLines, LineWindow } from '../logic/live_log';
import { ErrorText } from './components';

/** Lines asked for first. */
const FIRST_LINES = 100;
/** How long to wait before following again after the connection was lost, at most. */
const MAX_RETRY_MS = 30_000;

export function LiveLog(props: { id: string; title: string; source: LiveLogSource; ticket: () => Promise<string> }) {
  const { id, title, source, ticket } = props;
  const [on, setOn] = useState(false);
  const [paused, setPaused] = useState(false);
  const [filter, setFilter] = useState('');
  const [status, setStatus] = useState('');
  const [error, setError] = useState<string | undefined>();
  const [version, setVersion] = useState(0); // bumps when lines arrive
  const kept = useRef(new LineWindow());
  const frozen = useRef<readonly string[] | null>(null);
  const pre = useRef<HTMLPreElement>(null);
  const key = source.service === 'opcua' ? `opcua-${source.id}` : source.service;

  useEffect(() => {
    if (!on) return;
    let stopped = false;
    let es: EventSource | undefined;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let delay = 1000;
    let first = true;
    const open = async () => {
      setStatus(first ? 'Connecting…' : 'Connecting again…');
      let t: string;
      try {
        t = await ticket();
      } catch (e) {
        if (stopped) return;
        setError(errorText(e));
        setStatus('Not following.');
        retry = setTimeout(() => void open(), delay);
        delay = Math.min(delay * 2, MAX_RETRY_MS);
        return;
      }
      if (stopped) return;
      // After a break, only what comes next: the lines before are on the screen.
      es = new EventSource(liveLogUrl(source, t, first ? FIRST_LINES : 0));
      es.onopen = () => {
        setError(undefined);
        setStatus('Following live.');
        delay = 1000;
        first = false;
      };
      es.onmessage = (ev: MessageEvent<string>) => {
        kept.current.push(ev.data);
        setVersion((v) => v + 1);
      };
      es.onerror = () => {
        if (stopped || !es || es.readyState !== EventSource.CLOSED) return;
        // Refused (a ticket is good once) or gone for good: ask for a new ticket.
        es = undefined;
        setStatus('The connection was lost; following again shortly…');
        retry = setTimeout(() => void open(), delay);
        delay = Math.min(delay * 2, MAX_RETRY_MS);
      };
    };
    void open();
    return () => {
      stopped = true;
      es?.close();
      if (retry) clearTimeout(retry);
      setStatus('');
    };
  }, [on, key]); // eslint-disable-line react-hooks/exhaustive-deps

  const lines = paused && frozen.current ? frozen.current : kept.current.all();
  const shown = useMemo(() => filterLines(lines, filter), [lines, filter, version]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!paused && pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [shown, paused]);

  const togglePause = () => {
    frozen.current = paused ? null : [...kept.current.all()];
    setPaused(!paused);
  };
  const download = () => {
    const blob = new Blob([shown.join('\n') + (shown.length ? '\n' : '')], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = downloadName(`${key}-log`);
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 0);
  };

  if (!on)
    return (
      <div class="log">
        <button type="button" class="btn plain" onClick={() => setOn(true)}>
          Follow {title} live
        </button>
      </div>
    );
  return (
    <div class="log live">
      <div class="buttons">
        <button type="button" class="btn plain" onClick={togglePause} aria-pressed={paused}>
          {paused ? 'Resume' : 'Pause'}
        </button>
        <button type="button" class="btn plain" onClick={download}>
          Download what is shown
        </button>
        <button
          type="button"
          class="btn plain"
          onClick={() => {
            setOn(false);
            setPaused(false);
            frozen.current = null;
            kept.current.clear();
          }}
        >
          Stop following
        </button>
      </div>
      <label class="field">
        <span>Show only lines with</span>
        <input type="search" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
      </label>
      <p class="help" aria-live="polite" id={`${id}-live-status`}>
        {status}
        {paused ? ' Paused: new lines are kept and shown on resume.' : ''}
        {kept.current.dropped > 0 ? ` Older lines than the last ${kept.current.all().length} are no longer shown.` : ''}
      </p>
      <ErrorText text={error} />
      <pre
        id={`${id}-live-log`}
        class="logtext"
        tabIndex={0}
        aria-label={`${title}, live`}
        aria-describedby={`${id}-live-status`}
        ref={pre}
      >
        {shown.length === 0 ? (filter ? '(no line holds the filter text)' : '(no lines yet)') : shown.join('\n')}
      </pre>
    </div>
  );
}
