// The page: log-in, or the navigation and the screen named by the address's hash.

import { useEffect, useState } from 'preact/hooks';
import { tokenExpiry } from './api/client';
import { Account } from './screens/account';
import { Login } from './screens/login';
import { Network } from './screens/network';
import { OpcuaEdit, OpcuaList } from './screens/opcua';
import { Overview } from './screens/overview';
import { Portal } from './screens/portal';
import { Buffer, TimeSeries, Uplink } from './screens/services';
import { Upkeep } from './screens/upkeep';
import { api, tokens } from './session';
import { ConfirmHost } from './ui/components';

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

function useRoute(): string[] {
  const [r, setR] = useState(route());
  useEffect(() => {
    const on = () => setR(route());
    addEventListener('hashchange', on);
    return () => removeEventListener('hashchange', on);
  }, []);
  return r;
}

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
  const [notice, setNotice] = useState<string | undefined>();
  const [menuOpen, setMenuOpen] = useState(false);
  const r = useRoute();

  // Set during render, so that calls the first screen starts already know where to report.
  api.onSessionEnded = () => {
    setNotice('Your session has ended. Log in again.');
    setAuthed(false);
  };
  useEffect(() => setMenuOpen(false), [r.join('/')]);

  const logOut = () => {
    tokens.clear();
    setNotice('You are logged out.');
    setAuthed(false);
  };

  if (!authed) {
    return (
      <>
        <Login
          notice={notice}
          onLoggedIn={() => {
            setNotice(undefined);
            setAuthed(true);
          }}
        />
        <ConfirmHost />
      </>
    );
  }

  return (
    <>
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
        <button type="button" class="btn plain logout" onClick={logOut}>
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
          <Current r={r} onLogOut={logOut} />
        </main>
      </div>
      <ConfirmHost />
    </>
  );
}
