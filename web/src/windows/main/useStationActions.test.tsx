import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, useState } from 'react';
import { computeTotals, reorderedStations, useStationActions, type StationActions } from './useStationActions';
import { deferred, fakeCommands, removeBridge, type CommandHandlers, type FakeBridge } from '../../test/fakeBridge';
import { appData, snapshot, station } from '../../test/fixtures';
import { cleanup, flush, renderHook } from '../../test/render';
import { snapshotsById } from '../../shared/format';
import type { AppData } from '../../shared/records';

afterEach(() => {
  cleanup();
  removeBridge();
  localStorage.clear();
  vi.restoreAllMocks();
});
beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));

const ids = (data: AppData) => data.stations.map((s) => s.id);

describe('computeTotals', () => {
  it('sums per currency symbol in first-met order, leaving out failed and missing snapshots', () => {
    const stations = ['a', 'b', 'c', 'd', 'e'].map((id) => station({ id }));
    const snapshots = snapshotsById([
      snapshot({ stationId: 'a', currency: 'USD', currentBalance: 1.5, historicalConsumption: 2, requestCount: 10 }),
      snapshot({ stationId: 'b', currency: '', currentBalance: 2, historicalConsumption: 1, requestCount: 5 }),
      snapshot({ stationId: 'c', currency: 'CNY', currentBalance: 7, historicalConsumption: 3, requestCount: 1 }),
      snapshot({ stationId: 'd', currency: 'EUR', currentBalance: 100, status: 'failed', requestCount: 99 }),
    ]);
    const totals = computeTotals(stations, snapshots);
    expect([...totals.currencyBalances]).toEqual([
      ['$', 3.5],
      ['¥', 7],
    ]);
    expect([...totals.historicalConsumptions]).toEqual([
      ['$', 3],
      ['¥', 3],
    ]);
    expect(totals.requests).toBe(16);
  });
});

describe('reorderedStations', () => {
  const list = ['A', 'B', 'C', 'D'].map((id) => station({ id }));
  it.each([
    ['A', 'C', ['B', 'C', 'A', 'D']],
    ['D', 'B', ['A', 'D', 'B', 'C']],
    ['B', 'B', null],
    ['B', 'X', null],
    ['X', 'B', null],
  ])('dragging %s onto %s gives %j', (dragged, target, expected) => {
    expect(reorderedStations(list, dragged, target)?.map((s) => s.id) ?? null).toEqual(expected);
  });
});

// The hook with a real page copy of AppData, as the controller wires it.
function setup(handlers: CommandHandlers, initial = appData({ stations: ['A', 'B', 'C', 'D'].map((id) => station({ id })) })) {
  const bridge: FakeBridge = fakeCommands(handlers).install();
  const removed = vi.fn();
  const suppress = vi.fn();
  let data!: AppData;
  const hook = renderHook(() => {
    const [current, setData] = useState(initial);
    data = current;
    return useStationActions({
      data: current,
      setData,
      snapshots: snapshotsById(current.snapshots),
      onStationRemoved: removed,
      suppressStationsChangedRefresh: suppress,
    });
  });
  return { bridge, removed, suppress, actions: (): StationActions => hook.current(), data: () => data };
}

describe('useStationActions', () => {
  it('refreshes one or all with a shared loading flag cleared by whichever ends first, and adopts the replies', async () => {
    const one = deferred<AppData>();
    const all = deferred<AppData>();
    const t = setup({ refresh_station: () => one.promise, refresh_all: () => all.promise });
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = t.actions().refreshOne('B');
      second = t.actions().refreshAll();
    });
    expect(t.actions().loading).toBe(true);
    expect(t.bridge.argsOf('refresh_station')).toEqual([{ id: 'B' }]);
    expect(t.bridge.argsOf('refresh_all')).toEqual([{}]);
    await act(async () => {
      one.resolve(appData({ stations: [station({ id: 'B' })] }));
      await first;
    });
    expect(t.actions().loading).toBe(false);
    expect(ids(t.data())).toEqual(['B']);
    await act(async () => {
      all.reject('未找到中转站');
      await expect(second).rejects.toBe('未找到中转站');
    });
    expect(ids(t.data())).toEqual(['B']);
  });

  it('deletes and then clears the selection; a refused delete changes nothing', async () => {
    const t = setup({
      delete_station: ({ id }) => {
        if (id === 'X') throw '未找到中转站';
        return appData({ stations: [station({ id: 'A' })] });
      },
    });
    await act(async () => {
      await expect(t.actions().removeStation('X')).rejects.toBe('未找到中转站');
    });
    expect(t.removed).not.toHaveBeenCalled();
    expect(ids(t.data())).toEqual(['A', 'B', 'C', 'D']);
    await act(() => t.actions().removeStation('B'));
    expect(t.removed).toHaveBeenCalledOnce();
    expect(ids(t.data())).toEqual(['A']);
  });

  it('reorders at once with the stations-changed suppression, then adopts the reply', async () => {
    const reply = deferred<AppData>();
    const t = setup({ reorder_stations: () => reply.promise });
    let done!: Promise<void>;
    act(() => {
      done = t.actions().reorderStations('A', 'C');
    });
    expect(t.suppress).toHaveBeenCalledWith(800);
    expect(ids(t.data())).toEqual(['B', 'C', 'A', 'D']);
    expect(t.bridge.argsOf('reorder_stations')).toEqual([{ stationIds: ['B', 'C', 'A', 'D'] }]);
    await act(async () => {
      reply.resolve(appData({ stations: ['B', 'C', 'A', 'D'].map((id) => station({ id, name: 'stored' })) }));
      await done;
    });
    expect(t.data().stations[0].name).toBe('stored');
    act(() => void t.actions().reorderStations('B', 'B'));
    expect(t.bridge.argsOf('reorder_stations')).toHaveLength(1);
  });

  it.each([
    ['reorder', (a: StationActions) => a.reorderStations('A', 'D'), 'reorder_stations'],
    ['settings', (a: StationActions) => a.saveSettings({ ...appData().settings, opacity: 0.6 }), 'save_settings'],
  ] as const)('reloads the stored data when a %s is refused', async (_name, run, cmd) => {
    const stored = appData({ stations: [station({ id: 'A' }), station({ id: 'B' })] });
    const t = setup({
      [cmd]: () => {
        throw '写入数据文件失败';
      },
      get_app_data: () => stored,
    });
    await act(() => run(t.actions()));
    expect(t.data()).toEqual(stored);
    expect(console.error).toHaveBeenCalled();
  });

  it('shows the new settings before the core answers', async () => {
    const reply = deferred<AppData>();
    const t = setup({ save_settings: () => reply.promise });
    act(() => void t.actions().saveSettings({ ...t.data().settings, alwaysOnTop: false }));
    expect(t.data().settings.alwaysOnTop).toBe(false);
    expect(t.bridge.argsOf('save_settings')[0].settings.alwaysOnTop).toBe(false);
    await act(async () => reply.resolve(appData({ settings: { ...appData().settings, alwaysOnTop: false, opacity: 0.7 } })));
    await flush();
    expect(t.data().settings.opacity).toBe(0.7);
  });

  it('keeps a later change on the page while an earlier save answers, and adopts the last reply whole', async () => {
    const replies = [deferred<AppData>(), deferred<AppData>()];
    let call = 0;
    const t = setup({ save_settings: () => replies[call++].promise });
    const base = t.data().settings;
    act(() => void t.actions().saveSettings({ ...base, globalRefreshIntervalSec: 18 }));
    act(() => void t.actions().saveSettings({ ...base, globalRefreshIntervalSec: 180 }));
    // The first reply (stored 18) comes while 180 is on its way: the page goes on showing 180.
    await act(async () => replies[0].resolve(appData({ settings: { ...base, globalRefreshIntervalSec: 18 }, stations: [] })));
    await flush();
    expect(t.data().settings.globalRefreshIntervalSec).toBe(180);
    expect(t.data().stations).toEqual([]);
    await act(async () => replies[1].resolve(appData({ settings: { ...base, globalRefreshIntervalSec: 180, opacity: 0.5 } })));
    await flush();
    expect(t.data().settings).toEqual({ ...base, globalRefreshIntervalSec: 180, opacity: 0.5 });
  });

  it('opens a trusted console with the busy id set while the command runs, and shows a failure in an error dialog', async () => {
    localStorage.setItem('quibrelle.trustedConsoleOrigins', JSON.stringify(['https://a.example.com']));
    const opening = deferred<null>();
    const t = setup(
      {
        open_station_console: ({ id }) => (id === 'a' ? opening.promise : Promise.reject('未找到中转站')),
        'plugin:dialog|message': () => true,
      },
      appData({ stations: [station({ id: 'a', baseUrl: 'https://a.example.com/console' }), station({ id: 'bad', baseUrl: 'ftp://x' })] }),
    );
    let done!: Promise<void>;
    act(() => {
      done = t.actions().openStationConsole('a');
    });
    await flush();
    expect(t.actions().openingConsoleId).toBe('a');
    await act(async () => {
      opening.resolve(null);
      await done;
    });
    expect(t.actions().openingConsoleId).toBeNull();
    expect(t.bridge.argsOf('plugin:dialog|message')).toEqual([]);

    await act(() => t.actions().openStationConsole('bad'));
    expect(t.bridge.argsOf('plugin:dialog|message')).toEqual([
      { message: '当前站点地址无效，无法打开控制台。', title: '打开控制台失败', kind: 'error' },
    ]);
    expect(t.bridge.argsOf('open_station_console')).toEqual([{ id: 'a' }]);
  });
});
