import { afterEach, describe, expect, it } from 'vitest';
import { BRIDGE_MISSING, command, invoke, listen, onEvent } from './bridge';
import { FakeBridge, removeBridge } from '../test/fakeBridge';

afterEach(removeBridge);

// Lets the promise callbacks queued so far run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('invoke', () => {
  it('passes the command and its arguments and resolves with the reply', async () => {
    const bridge = new FakeBridge((cmd, args) => ({ cmd, args })).install();
    await expect(invoke('refresh_station', { id: 's1' })).resolves.toEqual({ cmd: 'refresh_station', args: { id: 's1' } });
    await expect(invoke('get_machine_uuid')).resolves.toEqual({ cmd: 'get_machine_uuid', args: {} });
    expect(bridge.calls.map((call) => call.cmd)).toEqual(['refresh_station', 'get_machine_uuid']);
  });

  it.each([
    ['a plain message', '未找到中转站'],
    ['an Error', new Error('未找到中转站')],
    ['an object with a message', { message: '未找到中转站' }],
  ])('rejects with the error text when the core fails with %s', async (_kind, failure) => {
    new FakeBridge(() => {
      throw failure;
    }).install();
    await expect(invoke('refresh_station', { id: 'nope' })).rejects.toBe('未找到中转站');
  });

  it('rejects with a message of its own outside the app', async () => {
    await expect(invoke('get_machine_uuid')).rejects.toBe(BRIDGE_MISSING);
  });
});

describe('listen', () => {
  it('delivers payloads until unlisten, and unlistens natively once', async () => {
    const bridge = new FakeBridge().install();
    bridge.honourUnlisten = false;
    const seen: unknown[] = [];
    const unlisten = listen('snapshot-updated', (payload) => seen.push(payload));
    bridge.emit('snapshot-updated', { id: 1 });
    bridge.emit('stations-changed', 'other event');
    unlisten();
    unlisten();
    bridge.emit('snapshot-updated', { id: 2 });
    expect(seen).toEqual([{ id: 1 }]);
    await settle();
    expect(bridge.nativeUnlistens).toBe(1);
  });

  it('stops delivery at once even while the native registration is still pending', async () => {
    const bridge = new FakeBridge().install();
    let register!: () => void;
    bridge.registration = new Promise((resolve) => (register = resolve));
    const seen: unknown[] = [];
    const unlisten = listen('settings-updated', (payload) => seen.push(payload));
    bridge.emit('settings-updated', 'before');
    unlisten();
    bridge.emit('settings-updated', 'after unlisten');
    await settle();
    expect(bridge.nativeUnlistens).toBe(0);
    register();
    await settle();
    expect(bridge.nativeUnlistens).toBe(1);
    bridge.emit('settings-updated', 'after native unlisten');
    expect(seen).toEqual(['before']);
  });

  it('is a no-op outside the app', () => {
    const unlisten = listen('stations-changed', () => {
      throw new Error('never called');
    });
    expect(() => unlisten()).not.toThrow();
  });
});

describe('command and onEvent', () => {
  it('sends an empty argument object for a command called without one, and the given keys otherwise', async () => {
    const bridge = new FakeBridge(() => null).install();
    await command('get_app_data');
    await command('reorder_stations', { stationIds: ['b', 'a'] });
    expect(bridge.calls).toEqual([
      { cmd: 'get_app_data', args: {} },
      { cmd: 'reorder_stations', args: { stationIds: ['b', 'a'] } },
    ]);
  });

  it('delivers an event payload by its name', () => {
    const bridge = new FakeBridge().install();
    const seen: unknown[] = [];
    const unlisten = onEvent('balance-history-updated', (point) => seen.push(point.balance));
    bridge.send('balance-history-updated', { stationId: 'a', currency: 'USD', balance: 3, fetchedAt: 1 });
    unlisten();
    expect(seen).toEqual([3]);
  });
});
