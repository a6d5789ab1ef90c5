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
