// Checks of what a person types, each giving the text shown under the field, or undefined.

const INT = /^[-+]?\d+$/;
const REAL = /^[-+]?(\.\d+|\d+(\.\d*)?)([eE][-+]?\d+)?$/;
const INT64_MAX = 2n ** 63n - 1n;

export function checkInteger(text: string): string | undefined {
  const t = text.trim();
  if (t === '') return 'Enter a whole number.';
  if (!INT.test(t)) return 'Enter a whole number, digits only.';
  const n = BigInt(t);
  if (n > INT64_MAX || n < -INT64_MAX - 1n) return 'This number is too large.';
  return undefined;
}

export function checkReal(text: string): string | undefined {
  const t = text.trim();
  if (t === '') return 'Enter a number.';
  if (!REAL.test(t) || !Number.isFinite(Number(t))) return 'Enter a number such as 250 or 0.5.';
  return undefined;
}

export function checkPort(text: string, required = false): string | undefined {
  const t = text.trim();
  if (t === '') return required ? 'Enter a port number.' : undefined;
  if (!/^\d+$/.test(t) || Number(t) < 1 || Number(t) > 65535) return 'A port is a number from 1 to 65535.';
  return undefined;
}

function isIPv4(text: string): boolean {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255 && !/^0\d/.test(p));
}

/** An IPv4 address, with a prefix length when `prefix` allows it (192.168.1.10/24). */
export function checkIPv4(text: string, opts: { required?: boolean; prefix?: boolean } = {}): string | undefined {
  const t = text.trim();
  if (t === '') return opts.required ? 'Enter an IPv4 address.' : undefined;
  const [addr, len, ...rest] = t.split('/');
  if (rest.length || !isIPv4(addr)) return 'Enter an IPv4 address such as 192.168.1.10.';
  if (len !== undefined) {
    if (!opts.prefix) return 'Enter the address without a prefix length.';
    if (!/^\d{1,2}$/.test(len) || Number(len) > 32) return 'The prefix length is a number from 0 to 32.';
  }
  return undefined;
}

/** Host names and addresses the diagnostics accept: letters, digits, "-", "." and ":". */
export function checkHost(text: string, allowEmpty = false): string | undefined {
  if (text === '') return allowEmpty ? undefined : 'Enter a host name or address.';
  if (!/^[a-zA-Z0-9\-.:]+$/.test(text)) return 'Use only letters, digits, "-", "." and ":".';
  if (text.startsWith('-')) return 'A host cannot begin with "-".';
  return undefined;
}

export function checkNtpServer(text: string): string | undefined {
  const t = text.trim();
  if (t === '') return 'Enter a time server.';
  if (/[\s\u0000-\u001f\u007f]/.test(t)) return 'A time server is one name or address, without blanks.';
  return undefined;
}

/** A key of a settings map (a node or category name): stored in lower case, without ".". */
export function checkKeyName(name: string, others: string[]): string | undefined {
  const t = name.trim();
  if (t === '') return 'Enter a name.';
  if (t.includes('.')) return 'A name cannot contain ".".';
  if (others.some((o) => o.trim().toLowerCase() === t.toLowerCase())) return 'This name is used twice (letter case does not count).';
  return undefined;
}

function isIPv6(text: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(text) || (text.match(/:/g) ?? []).length < 2) return false;
  const parts = text.split('::');
  if (parts.length > 2) return false;
  const groups = parts.flatMap((p) => (p === '' ? [] : p.split(':')));
  const last = groups[groups.length - 1] ?? '';
  const v4 = last.includes('.');
  if (v4 && !isIPv4(last)) return false;
  const hex = v4 ? groups.slice(0, -1) : groups;
  if (!hex.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
  const count = hex.length + (v4 ? 2 : 0);
  return parts.length === 2 ? count < 8 : count === 8;
}

function isHostName(text: string): boolean {
  if (text.length > 253) return false;
  const labels = text.replace(/\.$/, '').split('.');
  if (labels.some((l) => !/^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$/.test(l))) return false;
  // All digits and dots would be a malformed IPv4 address, not a name.
  return !/^\d+$/.test(labels[labels.length - 1]);
}

/** A host name (broker.example.com), an IPv4 or an IPv6 address. */
export function checkHostName(text: string, required = true): string | undefined {
  const t = text.trim();
  if (t === '') return required ? 'Enter a host name or address.' : undefined;
  if (isIPv4(t) || isIPv6(t) || isHostName(t)) return undefined;
  return 'Enter a host name such as broker.example.com, or an address such as 192.168.1.20.';
}

/** One of a closed set of values. */
export function checkChoice(text: string, choices: string[]): string | undefined {
  return choices.includes(text) ? undefined : `Choose one of ${choices.join(', ')}.`;
}

/** host:port, with an IPv6 address in brackets ([fd00::5]:50100). */
export function checkHostPort(text: string): string | undefined {
  const t = text.trim();
  const m = /^(?:\[([^\]]+)\]|([^:[\]]+)):(\d+)$/.exec(t);
  const host = m?.[1] ?? m?.[2];
  if (!m || !host || (m[1] !== undefined ? !isIPv6(host) : checkHostName(host) !== undefined) || checkPort(m[3], true))
    return `Enter host and port, such as 127.0.0.1:50100 (“${t}” is not).`;
  return undefined;
}

/** scheme://host[:port][/path] with one of the given schemes. */
export function checkUrl(text: string, schemes: string[], required = true): string | undefined {
  const t = text.trim();
  const example = `${schemes[0]}://192.168.10.20${schemes[0] === 'opc.tcp' ? ':4840' : ':8086'}`;
  if (t === '') return required ? `Enter an address such as ${example}.` : undefined;
  const m = /^([a-z.]+):\/\/(\[[^\]]+\]|[^/:?#]+)(?::(\d+))?([/?#].*)?$/i.exec(t);
  const host = m?.[2].replace(/^\[(.*)\]$/, '$1');
  if (!m || !schemes.includes(m[1].toLowerCase()) || !host || checkHostName(host) || (m[3] !== undefined && checkPort(m[3], true)))
    return `Enter an address such as ${example}.`;
  return undefined;
}

/** A duration as the connectors read it: 500ms, 1s, 1m30s. */
export function checkDuration(text: string): string | undefined {
  const t = text.trim();
  if (t === '0' || /^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/.test(t)) return undefined;
  return 'Enter a duration such as 500ms, 1s or 1m30s.';
}

export const MIN_PASSWORD = 8;

export function checkNewPassword(text: string): string | undefined {
  if (text === '') return 'Enter a new password.';
  if ([...text].length < MIN_PASSWORD) return `Use at least ${MIN_PASSWORD} characters.`;
  return undefined;
}

/** How hard a password is to guess, roughly: by length and the kinds of characters in it. */
export function passwordStrength(text: string): { level: 'weak' | 'fair' | 'strong'; hint: string } {
  const length = [...text].length;
  const kinds = [/[a-z]/, /[A-Z]/, /\d/, /[^a-zA-Z\d]/].filter((r) => r.test(text)).length;
  if (length < MIN_PASSWORD) return { level: 'weak', hint: `Weak: use at least ${MIN_PASSWORD} characters.` };
  if (length >= 16 || (length >= 12 && kinds >= 3)) return { level: 'strong', hint: 'Strong.' };
  return { level: 'fair', hint: 'Fair: a longer password, or one mixing letters, digits and signs, is stronger.' };
}
