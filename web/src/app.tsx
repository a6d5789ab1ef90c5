// The page: log-in, or the navigation and the screen named by the address's hash.

import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { tokenExpiry } from './api/client';
import { Login } from './screens/login';
import { api, ep, tokens } from './session';
import { ConfirmHost, ErrorBoundary } from './ui/components';
import { hasUnsaved, leaveOk } from './ui/guard';

const NAV: { path: string; label: string }[] = [
  { path: 'overview', label: 'Overview' },
  { path: 'uplink', label: 'AMQP uplink' },
  { path: 'buffer', label: 'Buffer' },
  { path: 'timeseries', label: 'Time-series database' },
  { path: 'opcua', label: 'OPC UA connectors' },
  { path: 'network', label: 'Network' },
  { path: 'portal', label: 'Cloud portal' },
  { path: 'upkeep', label: 'Upkeep' },
  { path: 'account', label: 'Account' },
];

function route(): string[] {
  const parts = location.hash.replace(/^#\/?/, '').split('/').filter(Boolean).map(decodeURIComponent);
  return parts.length ? parts : ['overview'];
}

/**
 * The screen named by the address. A move away from a screen with unsaved changes (a link,
 * Back, an address typed) is held until the person agrees to drop them.
 */
function useRoute(): string[] {
  const [r, setR] = useState(route());
  useEffect(() => {
    let shown = location.hash;
    const on = async () => {
      const next = location.hash;
      if (next === shown) return;
      if (hasUnsaved()) {
        history.replaceState(history.state, '', shown || location.pathname + location.search);
        if (!(await leaveOk())) return;
        history.replaceState(history.state, '', next);
      }
      shown = next;
      setR(route());
    };
    const unload = (e: BeforeUnloadEvent) => {
      if (!hasUnsaved()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    addEventListener('hashchange', on);
    addEventListener('beforeunload', unload);
    return () => {
      removeEventListener('hashchange', on);
      removeEventListener('beforeunload', unload);
    };
  }, []);
  return r;
}

/**
 * A screen whose code is fetched when it is first opened: the first load then carries only
 * the log-in and the frame, and each screen's file, once fetched, stays in the browser's
 * cache. A file that cannot be fetched fails the screen (the error boundary shows why).
 */
function lazy<P extends object>(get: () => Promise<unknown>, name: string): ComponentType<P> {
  let loaded: ComponentType<P> | undefined;
  let loading: Promise<void> | undefined;
  const load = () =>
    (loading ??= get().then(
      (m) => {
        loaded = (m as Record<string, ComponentType<P>>)[name];
      },
      (e) => {
        loading = undefined;
        throw e;
      },
    ));
  return function Lazy(props: P) {
    const [Screen, setScreen] = useState(() => loaded);
    const [error, setError] = useState<unknown>();
    useEffect(() => {
      if (!Screen) load().then(() => setScreen(() => loaded), setError);
    }, [Screen]);
    if (error !== undefined) throw error;
    return Screen ? (
      <Screen {...props} />
    ) : (
      <p class="muted" aria-busy="true">
        <span class="spinner" aria-hidden="true" /> Opening the screen…
      </p>
    );
  };
}

const Overview = lazy(() => import('./screens/overview'), 'Overview');
const Uplink = lazy(() => import('./screens/services'), 'Uplink');
const Buffer = lazy(() => import('./screens/services'), 'Buffer');
const TimeSeries = lazy(() => import('./screens/services'), 'TimeSeries');
const OpcuaList = lazy(() => import('./screens/opcua'), 'OpcuaList');
const OpcuaEdit = lazy<{ id?: string }>(() => import('./screens/opcua'), 'OpcuaEdit');
const Network = lazy(() => import('./screens/network'), 'Network');
const Portal = lazy(() => import('./screens/portal'), 'Portal');
const Upkeep = lazy(() => import('./screens/upkeep'), 'Upkeep');
const Account = lazy<{ onLogOut: () => void }>(() => import('./screens/account'), 'Account');

function signedIn(): boolean {
  const t = tokens.get();
  if (!t) return false;
  const exp = tokenExpiry(t);
  if (exp !== undefined && exp <= Date.now()) {
    tokens.clear();
    return false;
  }
  return true;
}

function Current({ r, onLogOut }: { r: string[]; onLogOut: () => void }) {
  switch (r[0]) {
    case 'overview':
      return <Overview />;
    case 'uplink':
      return <Uplink />;
    case 'buffer':
      return <Buffer />;
    case 'timeseries':
      return <TimeSeries />;
    case 'opcua':
      if (r[1] === 'new') return <OpcuaEdit key="new" />;
      if (r[1]) return <OpcuaEdit key={r[1]} id={r[1]} />;
      return <OpcuaList />;
    case 'network':
      return <Network />;
    case 'portal':
      return <Portal />;
    case 'upkeep':
      return <Upkeep />;
    case 'account':
      return <Account onLogOut={onLogOut} />;
    default:
      return (
        <>
          <h1>Not found</h1>
          <p>
            There is no such screen. <a href="#/overview">Go to the overview</a>.
          </p>
        </>
      );
  }
}

export function App() {
  const [authed, setAuthed] = useState(signedIn());
  // The session ended under an open screen: it stays (inert, behind the log-in) with
  // whatever was typed in it, and comes back as it was after the log-in.
  const [held, setHeld] = useState(false);
  const [notice, setNotice] = useState<string | undefined>();
  const [menuOpen, setMenuOpen] = useState(false);
  const r = useRoute();
  const path = r.join('/');

  // Where the focus was when the session ended, to put it back after the log-in.
  const focusBefore = useRef<HTMLElement | null>(null);

  // Set during render, so that calls the first screen starts already know where to report.
  api.onSessionEnded = () => {
    if (authed) focusBefore.current = document.activeElement as HTMLElement | null;
    setNotice('Your session has ended. Log in again; what you typed is kept.');
    setHeld(authed || held);
    setAuthed(false);
  };
  useEffect(() => setMenuOpen(false), [path]);

  const logOut = async () => {
    // The service ends the token, so that a copy of it is worth nothing; the page
    // forgets it whatever the service answered.
    try {
      await ep.logout();
    } catch {
      // Already ended, or the gateway is away: the page logs out all the same.
    }
    tokens.clear();
    setNotice('You are logged out.');
    setHeld(false);
    setAuthed(false);
  };
  const login = (
    <Login
      notice={notice}
      overlay={held}
      onLoggedIn={() => {
        setNotice(undefined);
        setHeld(false);
        setAuthed(true);
        if (held) requestAnimationFrame(() => focusBefore.current?.focus());
      }}
    />
  );

  if (!authed && !held) {
    return (
      <>
        {login}
        <ConfirmHost />
      </>
    );
  }

  return (
    <>
      <div class="shell" inert={!authed}>
      <a class="skip" href="#main" onClick={(e) => {
        e.preventDefault();
        document.getElementById('main')?.focus();
      }}>
        Skip to the content
      </a>
      <header class="top">
        <a class="brand" href="#/overview">
          <img src="/favicon.svg" alt="" width={24} height={24} />
          Gateway administration
        </a>
        <button type="button" class="btn plain menu" aria-expanded={menuOpen} aria-controls="nav" onClick={() => setMenuOpen(!menuOpen)}>
          Menu
        </button>
        <button type="button" class="btn plain logout" onClick={() => void leaveOk('Log out').then((ok) => (ok ? logOut() : undefined))}>
          Log out
        </button>
      </header>
      <div class="layout">
        <nav id="nav" aria-label="Main" class={menuOpen ? 'open' : undefined}>
          <ul>
            {NAV.map((n) => (
              <li key={n.path}>
                <a href={`#/${n.path}`} aria-current={r[0] === n.path ? 'page' : undefined}>
                  {n.label}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <main id="main" tabIndex={-1}>
          <ErrorBoundary key={path}>
            <Current r={r} onLogOut={() => void logOut()} />
          </ErrorBoundary>
        </main>
      </div>
      </div>
      {!authed && login}
      <ConfirmHost />
    </>
  );
}
