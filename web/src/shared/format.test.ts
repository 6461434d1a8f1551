import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  createStationDraft,
  credentialLabel,
  currencySymbolFor,
  formatClockTime,
  formatCount,
  formatDateTime,
  formatMoney,
  formatRate,
  formatResponseTime,
  isLowBalance,
  moveArrayItem,
  normalizeStationAddress,
  snapshotState,
  snapshotsById,
  stationTypeLabel,
} from './format';
import { snapshot } from '../test/fixtures';

afterEach(() => vi.useRealTimers());

describe('money', () => {
  it.each([
    [undefined, '$'],
    [null, '$'],
    ['', '$'],
    ['   ', '$'],
    ['¤', '$'],
    ['USD', '$'],
    ['usd', 'usd'],
    [' CNY ', '¥'],
    ['RMB', '¥'],
    ['EUR', '€'],
    ['GBP', 'GBP'],
    [' GBP ', 'GBP'],
  ])('currencySymbolFor(%j) is %j', (code, symbol) => {
    expect(currencySymbolFor(code)).toBe(symbol);
  });

  it.each([
    [-3, '$', '$-3.00'],
    [1234.5, '$', '$1234.50'],
    [0, '¥', '¥0.00'],
    [0.005, '€', '€0.01'],
    [1e6, 'GBP', 'GBP1000000.00'],
  ])('formatMoney(%d, %j) is %j', (amount, symbol, text) => {
    expect(formatMoney(amount, symbol)).toBe(text);
  });

  it('defaults to the dollar sign', () => {
    expect(formatMoney(2)).toBe('$2.00');
  });
});

describe('counts, rates and durations', () => {
  it.each([
    [0, '0'],
    [2.5, '3'],
    [2.4, '2'],
    [999, '999'],
    [1000, '1,000'],
    [1500000.4, '1,500,000'],
    [-1234, '-1,234'],
  ])('formatCount(%d) is %j', (value, text) => {
    expect(formatCount(value)).toBe(text);
  });

  it.each([
    [0, '0.000'],
    [1.23456, '1.235'],
    [12, '12.000'],
  ])('formatRate(%d) is %j', (value, text) => {
    expect(formatRate(value)).toBe(text);
  });

  it.each([
    [999.6, '1000ms'],
    [999.4, '999ms'],
    [1000, '1.00s'],
    [2345, '2.35s'],
    [12.2, '12ms'],
    [0, '--'],
    [-5, '--'],
    [Number.NaN, '--'],
    [Number.POSITIVE_INFINITY, '--'],
  ])('formatResponseTime(%d) is %j', (value, text) => {
    expect(formatResponseTime(value)).toBe(text);
  });
});

describe('times', () => {
  it.each([0, undefined, null])('a time never recorded (%j) reads 未刷新', (value) => {
    expect(formatClockTime(value)).toBe('未刷新');
    expect(formatDateTime(value)).toBe('未刷新');
  });

  it('writes local hour and minute with two digits on a 24-hour clock', () => {
    const at = new Date(2026, 0, 5, 7, 4).getTime() / 1000;
    expect(formatClockTime(at)).toBe('07:04');
    const evening = new Date(2026, 0, 5, 21, 30).getTime() / 1000;
    expect(formatClockTime(evening)).toBe('21:30');
    const midnight = new Date(2026, 0, 5, 0, 9).getTime() / 1000;
    expect(formatClockTime(midnight)).toBe('00:09');
  });

  it('writes local month, day, hour and minute with two digits each', () => {
    const at = new Date(2026, 2, 7, 9, 5).getTime() / 1000;
    const text = formatDateTime(at);
    expect(text).toMatch(/^03\D07\D+09:05$/);
  });
});

describe('station kinds', () => {
  it.each([
    ['sub2api', 'Sub2API', 'Bearer Token'],
    ['deepseek', 'DeepSeek', 'API Key'],
    ['newapi', 'NewAPI', 'new-api-user'],
    ['', 'NewAPI', 'new-api-user'],
    ['Sub2API', 'NewAPI', 'new-api-user'],
    [undefined, 'NewAPI', 'new-api-user'],
  ])('%j is labelled %j with the manual field %j', (type, label, credential) => {
    expect(stationTypeLabel(type)).toBe(label);
    expect(credentialLabel(type)).toBe(credential);
  });

  it('tells a station state from its snapshot', () => {
    expect(snapshotState(undefined)).toBe('pending');
    expect(snapshotState(snapshot({ stationId: 'a', status: 'success' }))).toBe('success');
    expect(snapshotState(snapshot({ stationId: 'a', status: 'failed' }))).toBe('failed');
    expect(snapshotState(snapshot({ stationId: 'a', status: 'other' }))).toBe('failed');
  });

  it('counts a balance at the threshold as low, never a failed one', () => {
    const threshold = { lowBalanceThreshold: 5 };
    expect(isLowBalance(threshold, snapshot({ stationId: 'a', currentBalance: 5 }))).toBe(true);
    expect(isLowBalance(threshold, snapshot({ stationId: 'a', currentBalance: 5.01 }))).toBe(false);
    expect(isLowBalance(threshold, snapshot({ stationId: 'a', currentBalance: 1, status: 'failed' }))).toBe(false);
    expect(isLowBalance(threshold, undefined)).toBe(false);
  });

  it('keeps the later of two snapshots of one station', () => {
    const first = snapshot({ stationId: 'a', currentBalance: 1 });
    const later = snapshot({ stationId: 'a', currentBalance: 2 });
    expect(snapshotsById([first, snapshot({ stationId: 'b' }), later]).get('a')).toBe(later);
  });
});

describe('normalizeStationAddress', () => {
  it.each([
    ['  ', ''],
    ['relay.example.com:8443/console?x=1#top', 'https://relay.example.com:8443'],
    ['HTTPS://Relay.Example.com/', 'https://relay.example.com'],
    ['http://127.0.0.1:3000/api', 'http://127.0.0.1:3000'],
    ['https://relay.example.com:443', 'https://relay.example.com'],
    ['http://relay.example.com:80/x', 'http://relay.example.com'],
    ['ftp://relay.example.com', ''],
    ['https://user:pass@relay.example.com', ''],
    ['https://user@relay.example.com', ''],
    ['https://', ''],
    ['not a url at all', ''],
  ])('%j gives %j', (text, address) => {
    expect(normalizeStationAddress(text)).toBe(address);
  });
});

describe('moveArrayItem and the station draft', () => {
  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
  ])('moves index %d to %d', (from, to, expected) => {
    const list = ['a', 'b', 'c'];
    const moved = moveArrayItem(list, from, to);
    expect(moved).toEqual(expected);
    expect(moved).not.toBe(list);
    expect(list).toEqual(['a', 'b', 'c']);
  });

  it('makes an empty enabled login station stamped now', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_123_900);
    expect(createStationDraft()).toEqual({
      id: '',
      name: '',
      baseUrl: '',
      cookie: '',
      newApiUser: '',
      loginUsername: '',
      loginPassword: '',
      stationType: '',
      authMode: 'login',
      enabled: true,
      refreshIntervalSec: 180,
      lowBalanceThreshold: 5,
      changeThreshold: 2,
      createdAt: 1_700_000_123,
      updatedAt: 1_700_000_123,
    });
  });
});
