import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { useAppData } from './useAppData';
import { deferred, fakeCommands, removeBridge, type FakeBridge } from '../../test/fakeBridge';
import { appData, point, snapshot, station } from '../../test/fixtures';
import { cleanup, flush, renderHook } from '../../test/render';
import { FakeCore, coreDocument, eventSequences, runStep } from '../../test/fakeCore';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(2_000_000_000_000);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const now = 2_000_000_000;

function coreWith(initial: () => ReturnType<typeof appData>, ready = () => true): FakeBridge {
  return fakeCommands({
    get_app_data: () => {
      if (!ready()) throw '应用尚未完成初始化，请稍后再试';
      return initial();
    },
    get_persistence_notice: () => ({ level: 'warning', message: '数据文件已从备份恢复' }),
  }).install();
}

describe('useAppData', () => {
  it('retries the first load every 400 ms until the core answers, then adopts everything at once', async () => {
    let ready = false;
    const bridge = coreWith(() => appData({ stations: [station({ id: 'a' })] }), () => ready);
    const hook = renderHook(useAppData);
    await flush();
    expect(hook.current().initialLoaded).toBe(false);
    expect(hook.current().data.stations).toEqual([]);
    await act(async () => vi.advanceTimersByTime(399));
    expect(bridge.argsOf('get_app_data')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(bridge.argsOf('get_app_data')).toHaveLength(2);
    ready = true;
    await act(async () => vi.advanceTimersByTime(400));
    await flush();
    expect(hook.current().initialLoaded).toBe(true);
    expect(hook.current().data.stations.map((s) => s.id)).toEqual(['a']);
    expect(hook.current().persistenceNotice?.message).toBe('数据文件已从备份恢复');
    expect(console.error).toHaveBeenCalledWith('[useAppData] get_app_data failed, will retry:', '应用尚未完成初始化，请稍后再试');
    // No more loads once it succeeded.
    await act(async () => vi.advanceTimersByTime(2000));
    expect(bridge.argsOf('get_app_data')).toHaveLength(3);
  });

  it('stops retrying when the page closes', async () => {
    const bridge = coreWith(() => appData(), () => false);
    const hook = renderHook(useAppData);
    await flush();
    hook.unmount();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(bridge.argsOf('get_app_data')).toHaveLength(1);
  });

  it('applies snapshot and history events to its copy, keeping only the shown station\'s history, trimmed', async () => {
    const old = snapshot({ stationId: 'a', currentBalance: 1 });
    const bridge = fakeCommands({
      get_app_data: () => appData({ stations: [station({ id: 'a' }), station({ id: 'b' })], snapshots: [old, snapshot({ stationId: 'b' })] }),
      get_persistence_notice: () => null,
      get_station_balance_history: ({ stationId }) => (stationId === 'a' ? [point('a', now - 700_000, 1), point('a', now - 10, 2)] : []),
    }).install();
    const hook = renderHook(useAppData);
    await flush();
    expect(hook.current().data.balanceHistory).toEqual([]);
    act(() => hook.current().showHistory('a'));
    await flush();
    expect(bridge.argsOf('get_station_balance_history')).toEqual([{ stationId: 'a' }]);
    const fresh = snapshot({ stationId: 'a', currentBalance: 9 });
    const added = snapshot({ stationId: 'c', currentBalance: 3 });
    act(() => {
      bridge.send('snapshot-updated', fresh);
      bridge.send('snapshot-updated', added);
      bridge.send('balance-history-updated', point('a', now, 3));
      bridge.send('balance-history-updated', point('b', now, 4));
    });
    const { data, snapshots } = hook.current();
    expect(data.snapshots.map((s) => [s.stationId, s.currentBalance])).toEqual([
      ['b', 10],
      ['a', 9],
      ['c', 3],
    ]);
    expect(snapshots.get('a')).toBe(fresh);
    expect(data.balanceHistory.map((p) => p.balance)).toEqual([2, 3]);
    expect(bridge.argsOf('get_app_data')).toHaveLength(1);
  });

  it('reloads on stations-changed except within the suppression, and takes settings from their event', async () => {
    let name = 'first';
    const bridge = coreWith(() => appData({ stations: [station({ id: 'a', name })] }));
    const hook = renderHook(useAppData);
    await flush();
    name = 'second';
    act(() => hook.current().suppressStationsChangedRefresh());
    act(() => bridge.send('stations-changed', null));
    await flush();
    expect(bridge.argsOf('get_app_data')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(799));
    act(() => bridge.send('stations-changed', null));
    await flush();
    expect(bridge.argsOf('get_app_data')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    act(() => bridge.send('stations-changed', null));
    await flush();
    expect(bridge.argsOf('get_app_data')).toHaveLength(2);
    expect(hook.current().data.stations[0].name).toBe('second');

    const stored = { ...appData().settings, opacity: 0.5 };
    act(() => bridge.send('settings-updated', stored));
    expect(hook.current().data.settings).toEqual(stored);
    // While the page's own saves are on their way, its settings stay.
    hook.current().pendingSettingsSaves.current = 1;
    act(() => bridge.send('settings-updated', { ...stored, opacity: 0.9 }));
    expect(hook.current().data.settings).toEqual(stored);
    await flush();
    expect(bridge.argsOf('get_app_data')).toHaveLength(2);
  });

  // The core answers each call on a thread of its own: a command's reply may come before the
  // answer of a load that started earlier.
  it('loads one at a time, and drops a load answered after a command reply', async () => {
    const replies: ReturnType<typeof deferred<ReturnType<typeof appData>>>[] = [];
    const bridge = fakeCommands({
      get_app_data: () => {
        const reply = deferred<ReturnType<typeof appData>>();
        replies.push(reply);
        return reply.promise;
      },
      get_persistence_notice: () => null,
    }).install();
    const ids = (hook: { current: () => ReturnType<typeof useAppData> }) => hook.current().data.stations.map((s) => s.id);
    const hook = renderHook(useAppData);
    await flush();
    act(() => bridge.send('stations-changed', null));
    act(() => bridge.send('stations-changed', null));
    await flush();
    expect(replies).toHaveLength(1);
    await act(async () => replies[0].resolve(appData({ stations: [station({ id: 'a' })] })));
    await flush();
    expect(replies).toHaveLength(2);
    await act(async () => replies[1].resolve(appData({ stations: [station({ id: 'a' }), station({ id: 'b' })] })));
    await flush();
    expect(ids(hook)).toEqual(['a', 'b']);
    expect(hook.current().initialLoaded).toBe(true);

    // A load under way when a command's reply is adopted is older than that reply.
    act(() => bridge.send('stations-changed', null));
    await flush();
    act(() => hook.current().setData(appData({ stations: [station({ id: 'b' }), station({ id: 'c' })] })));
    await act(async () => replies[2].resolve(appData({ stations: [station({ id: 'a' }), station({ id: 'b' })] })));
    await flush();
    expect(ids(hook)).toEqual(['b', 'c']);
    // A load started afterwards is adopted again.
    act(() => bridge.send('stations-changed', null));
    await flush();
    await act(async () => replies[3].resolve(appData({ stations: [station({ id: 'c' })] })));
    await flush();
    expect(ids(hook)).toEqual(['c']);
  });

  it.each(eventSequences)('after "$name" with a detail open, the page holds what a full reload gives', async ({ steps }) => {
    const core = new FakeCore(coreDocument(now), now);
    const settle = async () => {
      for (let i = 0; i < 4; i += 1) await act(async () => vi.advanceTimersByTimeAsync(400));
    };
    const openPage = () => {
      const hook = renderHook(useAppData);
      act(() => hook.current().showHistory('a'));
      return hook;
    };
    let hook: ReturnType<typeof openPage> | undefined;
    const open = () => {
      hook = openPage();
    };
    if (!steps.some((step) => 'open' in step)) {
      open();
      await settle();
    }
    for (const step of steps) {
      if ('open' in step) open();
      else act(() => runStep(core, step, open));
      await act(async () => vi.advanceTimersByTimeAsync(0));
    }
    await settle();
    const fresh = openPage();
    await settle();
    expect(fresh.current().data).toEqual({ ...core.pageCopy(), balanceHistory: core.historyOf('a') });
    expect(hook!.current().data).toEqual(fresh.current().data);
    expect(hook!.current().initialLoaded).toBe(true);
  });
});
