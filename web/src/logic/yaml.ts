// Writes the YAML documents that the settings writes take. Every text is double-quoted
// (so "5672", "yes" or "" stay texts), numbers are written as the user typed them once
// validated (so 64-bit values keep every digit), lists and maps in block style.

/** A number kept as its validated text. */
export class Num {
  constructor(readonly text: string) {}
}

export type YamlScalar = string | boolean | number | Num;
export type YamlValue = YamlScalar | YamlScalar[] | YamlMap;
export interface YamlMap {
  [key: string]: YamlValue;
}

const NOT_PRINTABLE = /[\u007f-\u009f\u2028\u2029\ufeff\ufffe\uffff]/g;

function quoted(text: string): string {
  // JSON's escapes are YAML's; the characters YAML does not take as printable are escaped too.
  return JSON.stringify(text).replace(NOT_PRINTABLE, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

function scalar(v: YamlScalar): string {
  if (typeof v === 'string') return quoted(v);
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (v instanceof Num) return v.text;
  if (!Number.isFinite(v)) throw new Error(`not a finite number: ${v}`);
  return String(v);
}

function isMap(v: YamlValue): v is YamlMap {
  return typeof v === 'object' && !(v instanceof Num) && !Array.isArray(v);
}

function writeMap(map: YamlMap, indent: string, out: string[]): void {
  for (const [k, v] of Object.entries(map)) {
    const head = `${indent}${quoted(k)}:`;
    if (Array.isArray(v)) {
      if (v.length === 0) out.push(`${head} []`);
      else out.push(head, ...v.map((item) => `${indent}  - ${scalar(item)}`));
    } else if (isMap(v)) {
      if (Object.keys(v).length === 0) out.push(`${head} {}`);
      else {
        out.push(head);
        writeMap(v, `${indent}  `, out);
      }
    } else {
      out.push(`${head} ${scalar(v)}`);
    }
  }
}

/** A mapping for names a person typed: "__proto__" is a name like any other. */
export function nameMap(): YamlMap {
  return Object.create(null) as YamlMap;
}

/** One YAML document whose top level is the given mapping. */
export function toYaml(doc: YamlMap): string {
  const out: string[] = [];
  writeMap(doc, '', out);
  return out.length ? `${out.join('\n')}\n` : '{}\n';
}
