import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import {
  AMQP_FIELDS,
  BUFFER_FIELDS,
  bodyFromValues,
  type Categories,
  INFLUX_FIELDS,
  keepOrder,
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

  it('shows a category kept without patterns (what a removal leaves) apart from the rows, and writes it empty again', () => {
    const answer = { ...bufferAnswer, CategoryPatterns: { temp: ['t_*'], press: [], zone: null } };
    const values = valuesFromRecord(BUFFER_FIELDS, answer);
    const cats = values.category_patterns as Categories;
    expect(cats.rows).toEqual([{ name: 'temp', patterns: 't_*' }]);
    expect(cats.kept).toEqual(['press', 'zone']);
    expect(read(toYaml(bodyFromValues(BUFFER_FIELDS, values))).category_patterns).toEqual({ temp: ['t_*'], press: [], zone: [] });
  });

  it('keeps the order the person gave after the rows come back sorted and in lower case', () => {
    const back = ['alpha', 'flow', 'temp', 'zeta'].map((name) => ({ name }));
    expect(keepOrder(back, ['Temp', 'flow', 'gone'], (r) => r.name).map((r) => r.name)).toEqual(['temp', 'flow', 'alpha', 'zeta']);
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
      kept: [],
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
    ['url.amqp_port', '', false],
    ['url.amqp_port', '5671', true],
    ['url.amqp_port', '0', false],
    ['url.amqp_port', '70000', false],
    ['url.amqp_port', 'amqps', false],
    ['url.amqp_protocol', 'amqp', true],
    ['url.amqp_protocol', 'carrier-pigeon', false],
    ['url.amqp_protocol', 'AMQPS', false],
    ['url.amqp_host', 'broker.example.com', true],
    ['url.amqp_host', '10.0.0.5', true],
    ['url.amqp_host', 'fd00::5', true],
    ['url.amqp_host', ' broker-1 ', true],
    ['url.amqp_host', 'not a host name!', false],
    ['url.amqp_host', '', false],
    ['url.amqp_host', '10.0.0.256', false],
    ['url.amqp_host', '-broker', false],
    ['url.amqp_host', 'under_score.example', false],
  ])('uplink %s = %j accepted: %s', (key, text, ok) => {
    const values = { ...valuesFromRecord(AMQP_FIELDS, amqpAnswer), [key]: text };
    expect(key in validateValues(AMQP_FIELDS, values)).toBe(!ok);
  });

  it('leaves the fields the portal sets unchecked, and writes them back as read', () => {
    const answer = { ...amqpAnswer, gatewayuid: '', url: { ...amqpAnswer.url, amqp_vhost: '' } };
    const values = valuesFromRecord(AMQP_FIELDS, answer);
    expect(validateValues(AMQP_FIELDS, values)).toEqual({});
    expect(read(toYaml(bodyFromValues(AMQP_FIELDS, values)))).toMatchObject({ gatewayuid: '', url: { amqp_vhost: '' } });
  });

  it.each([
    ['http://127.0.0.1:8086', true],
    ['https://db.example.com', true],
    ['', true],
    ['127.0.0.1:8086', false],
    ['http://127.0.0.1:99999', false],
    ['ftp://db.example.com', false],
  ])('database address %j accepted: %s', (url, ok) => {
    const values = { ...valuesFromRecord(INFLUX_FIELDS, { influxdb_url: url }) };
    expect('influxdb_url' in validateValues(INFLUX_FIELDS, values)).toBe(!ok);
  });
});
