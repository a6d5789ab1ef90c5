import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import {
  AMQP_FIELDS,
  BUFFER_FIELDS,
  bodyFromValues,
  type Categories,
  INFLUX_FIELDS,
  validateValues,
  valuesFromRecord,
} from '../src/logic/fields';
import { Num, toYaml } from '../src/logic/yaml';

const read = (text: string) => parse(text, { intAsBigInt: true, uniqueKeys: true });

describe('toYaml', () => {
  it('keeps every text a text and every number as typed', () => {
    const tricky = ['5672', '', 'yes', 'null', '1:20', ' padded ', 'a: b', '#x', '- y', 'say "hi"', 'back\\slash', 'two\nlines', '\u2028\u0085\ufeff', 'ü€😀'];
    const doc = {
      texts: tricky,
      nested: { 'key with: colon': 'v', 'NOT_lower': true },
      big: new Num('9223372036854775807'),
      real: new Num('0.5'),
      exp: new Num('1e6'),
      empty: [],
      none: {},
    };
    expect(read(toYaml(doc))).toEqual({
      texts: tricky,
      nested: { 'key with: colon': 'v', NOT_lower: true },
      big: 9223372036854775807n,
      real: 0.5,
      exp: 1e6,
      empty: [],
      none: {},
    });
  });
});

// The records as the service answers them (sample gateway files).
const amqpAnswer = {
  url: {
    amqp_protocol: 'amqps',
    amqp_host: 'amqp.example.net',
    amqp_port: '5671',
    amqp_user: 'gateway',
    amqp_password: 'change-me',
    amqp_vhost: 'NOT_INITIALIZED',
  },
  debugmode: false,
  queue: 'gateway-data',
  queuewidth: '100',
  gatewayuid: 'NOT_INITIALIZED',
  pullrate: '500',
};

const bufferAnswer = {
  MemoryBuffer: 1024,
  PersistanceBuffer: 8192,
  DebugMode: false,
  ValueThreshold: 1000,
  BlockCacheSize: 64,
  GrpcPort: 50100,
  Namespace: 'gateway',
  WhiteListTagPatterns: ['t_*', 'p_*'],
  CategoryPatterns: { press: ['p_*', 'pressure_*'], temp: ['t_*'] },
  HealthCheck: true,
};

const influxAnswer = {
  influxdb_name: 'gateway',
  influxdb_url: 'http://127.0.0.1:8086',
  influxdb_username: 'gateway',
  influxdb_password: 'change-me',
  debugmode: true,
};

describe('settings forms write back exactly what they read, under the file keys', () => {
  it.each([
    ['uplink', AMQP_FIELDS, amqpAnswer, amqpAnswer],
    [
      'buffer (read under field names, written under file keys)',
      BUFFER_FIELDS,
      bufferAnswer,
      {
        memorybuffer: 1024n,
        persistancebuffer: 8192n,
        valuethreshold: 1000n,
        blockcachesize: 64n,
        grpc_port: 50100n,
        namespace: 'gateway',
        whitelist_tag_patterns: ['t_*', 'p_*'],
        category_patterns: { press: ['p_*', 'pressure_*'], temp: ['t_*'] },
        debugmode: false,
        healthcheck: true,
      },
    ],
    ['time-series database', INFLUX_FIELDS, influxAnswer, influxAnswer],
  ])('%s', (_name, fields, answer, file) => {
    const values = valuesFromRecord(fields, answer);
    expect(validateValues(fields, values)).toEqual({});
    expect(read(toYaml(bodyFromValues(fields, values)))).toEqual(file);
  });

  it('writes absent lists and maps of a read record as empty ones', () => {
    const values = valuesFromRecord(BUFFER_FIELDS, { ...bufferAnswer, WhiteListTagPatterns: null, CategoryPatterns: null });
    const body = read(toYaml(bodyFromValues(BUFFER_FIELDS, values)));
    expect([body.whitelist_tag_patterns, body.category_patterns]).toEqual([[], {}]);
  });
});

describe('buffer categories', () => {
  it('writes a removed category with no patterns, since the service keeps categories a write leaves out', () => {
    const values = valuesFromRecord(BUFFER_FIELDS, bufferAnswer);
    const cats = values.category_patterns as Categories;
    values.category_patterns = {
      ...cats,
      rows: [
        { name: 'temp', patterns: ' t_* , temp_*, ' },
        { name: 'flow', patterns: 'f_*' },
      ],
    };
    expect(read(toYaml(bodyFromValues(BUFFER_FIELDS, values))).category_patterns).toEqual({
      temp: ['t_*', 'temp_*'],
      flow: ['f_*'],
      press: [],
    });
  });

  it('refuses empty, dotted and repeated category names', () => {
    const values = valuesFromRecord(BUFFER_FIELDS, bufferAnswer);
    values.category_patterns = {
      rows: [
        { name: '', patterns: '' },
        { name: 'a.b', patterns: '' },
        { name: 'Temp', patterns: '' },
        { name: 'temp', patterns: '' },
      ],
      loaded: [],
    };
    expect(Object.keys(validateValues(BUFFER_FIELDS, values)).sort()).toEqual([
      'category_patterns.0.name',
      'category_patterns.1.name',
      'category_patterns.2.name',
      'category_patterns.3.name',
    ]);
  });
});

describe('field checks', () => {
  it.each([
    ['grpc_port', ''],
    ['grpc_port', '50 100'],
    ['grpc_port', '1.5'],
    ['memorybuffer', '9223372036854775808'],
  ])('buffer %s = %j is refused', (key, text) => {
    const values = { ...valuesFromRecord(BUFFER_FIELDS, bufferAnswer), [key]: text };
    expect(validateValues(BUFFER_FIELDS, values)).toHaveProperty([key]);
  });

  it.each([
    ['', true],
    ['5671', true],
    ['0', false],
    ['70000', false],
    ['amqps', false],
  ])('uplink port %j accepted: %s', (port, ok) => {
    const values = { ...valuesFromRecord(AMQP_FIELDS, amqpAnswer), 'url.amqp_port': port };
    expect('url.amqp_port' in validateValues(AMQP_FIELDS, values)).toBe(!ok);
  });
});
