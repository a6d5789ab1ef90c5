import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import type { OpcuaConfig } from '../src/api/types';
import { emptyValues, validateValues, valuesFromRecord } from '../src/logic/fields';
import {
  addRow,
  NEW_CONNECTOR,
  nodeRows,
  OPCUA_FIELDS,
  opcuaBody,
  parseRows,
  removeRow,
  savePlan,
  updateRow,
  validateRows,
} from '../src/logic/opcua';
import { toYaml } from '../src/logic/yaml';

// The sample connector as the service answers it.
const sample: OpcuaConfig = {
  service_id: '1',
  grpc_urls: ['127.0.0.1:50100'],
  authenticationoption: { username: '', password: '', encryptmethod: 'None', signmethod: 'None', authmode: 'Anonymous' },
  debugmode: false,
  opcuaoption: {
    url_opcua: 'opc.tcp://192.168.10.20:4840',
    readcycle: '1s',
    monitorinterval: 1000,
    samplinginterval: 250,
    deadbandvalue: 0.5,
    monitorworkers: 4,
    monitorenabled: true,
    intervalenabled: true,
    browseenabled: false,
    nodes: {
      pressure: { nodeid: 'ns=2;s=Line1.Pressure', mongoid: '', path: 'Line1/Pressure' },
      temperature: { nodeid: 'ns=2;s=Line1.Temperature', mongoid: '', path: 'Line1/Temperature' },
    },
    rootnode: 'ns=2;s=Line1',
    maxstorednodes: 1000,
    endpointmustexist: false,
    createdpendpoint: '',
    baseurl: '',
    gencert: false,
    keyfile: '',
    certfile: '',
  },
  description: 'Press line 1',
  gatewayuid: 'NOT_INITIALIZED',
  api_key: '',
  version: '1.0.0',
};

describe('connector form', () => {
  it('writes back every key it read, nodes included (the service sets the identifier itself)', () => {
    const values = valuesFromRecord(OPCUA_FIELDS, sample);
    expect(validateValues(OPCUA_FIELDS, values)).toEqual({});
    const { service_id: _, ...rest } = sample;
    expect(parse(toYaml(opcuaBody(values, nodeRows(sample))))).toEqual(rest);
  });

  it('starts a new connector from valid defaults with an empty node map, asking only for the server', () => {
    const values = { ...emptyValues(OPCUA_FIELDS), ...NEW_CONNECTOR };
    expect(Object.keys(validateValues(OPCUA_FIELDS, values as never))).toEqual(['opcuaoption.url_opcua']);
    const body = parse(toYaml(opcuaBody(values as never, [])));
    expect(body.opcuaoption).toMatchObject({ nodes: {}, monitorinterval: 1000, samplinginterval: 250, readcycle: '1s' });
    expect(body.grpc_urls).toEqual(['127.0.0.1:50100']);
  });

  it.each([
    ['opcuaoption.url_opcua', '', false],
    ['opcuaoption.url_opcua', 'opc.tcp://plc-3.local:4840/UA/Server', true],
    ['opcuaoption.url_opcua', 'opc.tcp://[fd00::7]:4840', true],
    ['opcuaoption.url_opcua', '192.168.10.20:4840', false],
    ['opcuaoption.url_opcua', 'http://192.168.10.20:4840', false],
    ['grpc_urls', '', false],
    ['grpc_urls', '127.0.0.1:50100\n\n[::1]:50101\nbuffer.local:50102', true],
    ['grpc_urls', '127.0.0.1', false],
    ['grpc_urls', '127.0.0.1:50100\nnot a host:1', false],
    ['opcuaoption.readcycle', '1m30s', true],
    ['opcuaoption.readcycle', '500ms', true],
    ['opcuaoption.readcycle', '1 s', false],
  ])('%s = %j accepted: %s', (key, text, ok) => {
    const values = { ...valuesFromRecord(OPCUA_FIELDS, sample), [key]: text };
    expect(key in validateValues(OPCUA_FIELDS, values)).toBe(!ok);
  });

  it('reads a connector without nodes as an empty table', () => {
    expect(nodeRows({ opcuaoption: { ...sample.opcuaoption, nodes: null } })).toEqual([]);
  });
});

describe('node table', () => {
  const rows = nodeRows(sample);

  it('adds, changes and removes rows without touching the table it was given', () => {
    const before = structuredClone(rows);
    let t = addRow(rows);
    t = updateRow(t, 2, { name: 'flow', nodeid: 'ns=2;s=Line1.Flow' });
    t = removeRow(t, 0);
    expect(t.map((r) => [r.name, r.nodeid])).toEqual([
      ['temperature', 'ns=2;s=Line1.Temperature'],
      ['flow', 'ns=2;s=Line1.Flow'],
    ]);
    expect(rows).toEqual(before);
  });

  it.each([
    ['a missing name', { name: ' ' }, ['0.name']],
    ['a name with "."', { name: 'line.pressure' }, ['0.name']],
    ['a name used twice, letter case aside', { name: 'Temperature' }, ['0.name', '1.name']],
    ['a missing node identifier', { nodeid: '' }, ['0.nodeid']],
  ])('refuses %s', (_name, change, keys) => {
    expect(Object.keys(validateRows(updateRow(rows, 0, change))).sort()).toEqual(keys);
  });

  it('wants at least one node unless the connector browses for them', () => {
    expect(Object.keys(validateRows([]))).toEqual(['none']);
    expect(validateRows([], true)).toEqual({});
  });

  it('reads pasted rows split by tabs or commas, keeping the ";" of node identifiers', () => {
    expect(parseRows('flow\tns=2;s=Flow\tLine1/Flow\tm1\n\nspeed, ns=2;s=Speed , Line1/Speed\n')).toEqual([
      { name: 'flow', nodeid: 'ns=2;s=Flow', path: 'Line1/Flow', mongoid: 'm1' },
      { name: 'speed', nodeid: 'ns=2;s=Speed', path: 'Line1/Speed', mongoid: '' },
    ]);
  });
});

describe('save plan', () => {
  const loaded = ['pressure', 'temperature'];
  const row = (name: string) => ({ name, nodeid: 'x', mongoid: '', path: '' });
  it.each([
    ['a new connector is added', true, [], [row('a')], ['add']],
    ['kept and added nodes are written', false, loaded, [row('pressure'), row('temperature'), row('flow')], ['save']],
    ['letter case alone changes no node', false, loaded, [row('Pressure'), row('temperature')], ['save']],
    ['a removed node empties the map first', false, loaded, [row('pressure')], ['clearNodes', 'save']],
    ['a renamed node empties the map first', false, loaded, [row('pressure'), row('temp')], ['clearNodes', 'save']],
  ])('%s', (_name, isNew, names, rows, plan) => {
    expect(savePlan(isNew, names, rows)).toEqual(plan);
  });
});
