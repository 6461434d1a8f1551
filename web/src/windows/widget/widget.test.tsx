import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, removeBridge } from '../../test/fakeBridge';
import { appData, snapshot, station } from '../../test/fixtures';
import { FakeCore, coreDocument, eventSequences, runStep } from '../../test/fakeCore';
import { cleanup, render } from '../../test/render';
import { renderPage, type RenderedPage } from '../../test/renderPage';
import type { AppData } from '../../shared/records';
import { WidgetEdge } from './edge';
import { cutName, odometerParts, odometerText, summarize, widgetWindowSize } from './summary';
import { WidgetPage } from './WidgetPage';

describe('summary', () => {
  it('groups balances by symbol in the order ¥, $, €, others, and counts every state', () => {
    const data = appData({
      stations: [
        station({ id: 'a', lowBalanceThreshold: 5 }),
        station({ id: 'b', lowBalanceThreshold: 5 }),
        station({ id: 'c' }),
        station({ id: 'd', lowBalanceThreshold: 0 }),
        station({ id: 'e', lowBalanceThreshold: 1 }),
        station({ id: 'f', enabled: false }),
        station({ id: 'g', lowBalanceThreshold: 0 }),
      ],
      snapshots: [
        snapshot({ stationId: 'a', currency: 'CNY', currentBalance: 5, requestCount: 10 }),
        snapshot({ stationId: 'b', currency: 'RMB', currentBalance: 20.5, requestCount: 2.4 }),
        snapshot({ stationId: 'c', currency: 'USD', status: 'failed', currentBalance: 99, requestCount: 1000 }),
        snapshot({ stationId: 'd', currency: '', currentBalance: 3 }),
        snapshot({ stationId: 'e', currency: 'GBP', currentBalance: 8 }),
        snapshot({ stationId: 'g', currency: 'EUR', currentBalance: 1 }),
        snapshot({ stationId: 'e', currency: 'GBP', currentBalance: 9 }),
      ],
    });
    const summary = summarize(data);
    expect(summary.currencyGroups).toEqual([
      { symbol: '¥', balance: 25.5, stations: 2 },
      { symbol: '$', balance: 3, stations: 3 },
      { symbol: '€', balance: 1, stations: 1 },
      { symbol: 'GBP', balance: 9, stations: 1 },
    ]);
    expect(summary.stationSummaries.map((entry) => entry.status)).toEqual(['ok', 'ok', 'failed', 'ok', 'ok', 'pending', 'ok']);
    expect(summary.stationSummaries[0].low).toBe(true);
    expect(summary).toMatchObject({ failed: 1, pending: 1, low: 1, requests: 12.4 });
  });

  it('puts a failed station in the $ group without adding to it', () => {
    const data = appData({
      stations: [station({ id: 'a' })],
      snapshots: [snapshot({ stationId: 'a', status: 'failed', currency: 'USD', currentBalance: 50 })],
    });
    expect(summarize(data).currencyGroups).toEqual([{ symbol: '$', balance: 0, stations: 1 }]);
  });

  it.each([
    [0, 175],
    [1, 175],
    [2, 175],
    [3, 194],
    [4, 194],
    [5, 213],
    [7, 213],
  ])('%i stations give a summary window 210 x %i', (count, height) => {
    expect(widgetWindowSize(true, count)).toEqual({ width: 210, height });
    expect(widgetWindowSize(false, count)).toEqual({ width: 148, height: 88 });
  });

  it.each([
    ['ABCDEFGH', 6, 'ABCDEF..'],
    ['ABCDEFGH', 4, 'ABCD..'],
    ['ABCDEF', 6, 'ABCDEF'],
    ['中转站点一二三', 6, '中转站点一二..'],
    ['😀😀😀😀😀', 4, '😀😀😀😀..'],
  ])('cuts %s to %i characters', (name, limit, expected) => {
    expect(cutName(name, limit)).toBe(expected);
  });

  it.each([
    [1234567.891, '$', '$1,234,567.89'],
    [-12.5, '$', '-$12.50'],
    [0, '$', '$0.00'],
    [Number.NaN, '¥', '¥0.00'],
    [Number.POSITIVE_INFINITY, '$', '$0.00'],
    [999.999, 'GBP', 'GBP1,000.00'],
  ])('the odometer writes %d as %s', (value, symbol, text) => {
    expect(odometerText(odometerParts(value, symbol))).toBe(text);
  });

  it('keeps every digit identity when 9.99 becomes 10.00 and adds a tens digit at the left', () => {
    const before = odometerParts(9.99).map((part) => part.key);
    const after = odometerParts(10).map((part) => part.key);
    expect(before).toEqual(['currency', 'int-0', 'dot', 'frac-0', 'frac-1']);
    expect(after).toEqual(['currency', 'int-1', 'int-0', 'dot', 'frac-0', 'frac-1']);
    expect(odometerParts(1234567).filter((part) => part.key.startsWith('sep')).map((part) => part.key)).toEqual(['sep-6', 'sep-3']);
  });
});

describe('edge behaviour', () => {
  let now = 0;
  let snaps: boolean[];
  let fail = false;
  let edge: WidgetEdge;

  beforeEach(() => {
    vi.useFakeTimers();
    now = 10_000;
    snaps = [];
    fail = false;
    edge = new WidgetEdge(
      async (autoHide) => {
        snaps.push(autoHide);
        if (fail) throw '移动失败';
      },
      () => now,
    );
  });
  afterEach(() => {
    edge.dispose();
    vi.useRealTimers();
  });

  const advance = async (ms: number) => {
    now += ms;
    await vi.advanceTimersByTimeAsync(ms);
  };

  it('retracts 520 ms after the pointer left, and re-entering before then cancels it', async () => {
    edge.setAutoHide(true);
    edge.pointerLeft();
    await advance(519);
    edge.pointerActivity();
    await advance(1000);
    expect(snaps).toEqual([]);
    edge.pointerLeft();
    await advance(520);
    expect(snaps).toEqual([true]);
    expect(edge.retracted).toBe(true);
    edge.pointerActivity();
    await advance(0);
    expect(snaps).toEqual([true, false]);
    expect(edge.retracted).toBe(false);
    expect(edge.busy).toBe(false);
  });

  it('never retracts with auto-hide off', async () => {
    edge.pointerLeft();
    await advance(2000);
    expect(await edge.request(true).then(() => snaps)).toEqual([false]);
    expect(edge.retracted).toBe(false);
  });

  it('keeps its state when a snap fails', async () => {
    edge.setAutoHide(true);
    fail = true;
    await expect(edge.request(true)).rejects.toBe('移动失败');
    expect(edge.retracted).toBe(false);
  });

  it('ignores moves within 520 ms of its own snap, and snaps 300 ms after the last later move', async () => {
    await edge.request(false);
    await advance(400);
    edge.moved();
    await advance(1000);
    expect(snaps).toEqual([false]);
    edge.moved();
    await advance(200);
    edge.moved();
    await advance(299);
    expect(snaps).toEqual([false]);
    await advance(1);
    expect(snaps).toEqual([false, false]);
  });

  it('a drag ends retracted when auto-hide is on', async () => {
    edge.setAutoHide(true);
    edge.moved();
    await advance(300);
    expect(snaps).toEqual([true]);
    expect(edge.retracted).toBe(true);
  });

  it('switching auto-hide off while retracted brings the widget out and cancels pending work', async () => {
    edge.setAutoHide(true);
    await edge.request(true);
    edge.pointerLeft();
    edge.setAutoHide(false);
    await advance(1000);
    expect(snaps).toEqual([true, false]);
    expect(edge.retracted).toBe(false);
  });

  it('a press reveals a retracted widget before the drag', async () => {
    edge.setAutoHide(true);
    await edge.request(true);
    edge.pressed();
    await advance(0);
    expect(snaps).toEqual([true, false]);
  });
});

describe('widget page', () => {
  let page: RenderedPage | undefined;
  let data: AppData;
  let bridge: FakeBridge;
  let errors: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('offline')));
    data = appData({
      stations: [station({ id: 'a', name: 'ABCDEFGH', lowBalanceThreshold: 1 }), station({ id: 'b', name: '备用' })],
      snapshots: [snapshot({ stationId: 'a', currency: 'CNY', currentBalance: 12.5, requestCount: 1234 })],
    });
    data.settings = { ...data.settings, opacity: 0.5, widgetAutoHideEnabled: false };
    bridge = new FakeBridge((cmd) => {
      if (cmd === 'get_app_data') return data;
      if (cmd === 'plugin:app|version') return '0.3.24';
      if (cmd === 'get_update_window_payload') return null;
      return null;
    }).install();
  });
  afterEach(() => {
    page?.unmount();
    page = undefined;
    cleanup();
    vi.useRealTimers();
    removeBridge();
    errors.mockRestore();
    vi.unstubAllGlobals();
  });

  const q = (selector: string) => page!.container.querySelector<HTMLElement>(selector);
  const sizes = () => bridge.calls.filter((call) => call.cmd === 'plugin:window|set_size').map((call) => call.args);

  it('loads, draws the summary and sizes itself, ending in a visible snap', async () => {
    page = await renderPage(<WidgetPage />);
    expect(q('[data-station-count]')?.textContent).toBe('2 个中转站');
    expect(q('[data-tile="¥"]')?.textContent).toContain('CNY');
    expect(q('[data-tile="¥"] .widget-odometer')?.getAttribute('aria-label')).toBe('¥12.50');
    expect(q('[data-tile="$"]')?.textContent).toContain('USD');
    expect(q('[data-station="a"]')?.textContent).toContain('ABCDEF..');
    expect(q('[data-station="b"]')?.textContent).toContain('·');
    expect(q('[data-requests]')?.textContent).toBe('1,234');
    expect(q('[data-pending]')?.textContent).toBe('同步中');
    expect(sizes().at(-1)).toEqual({ width: 210, height: 175 });
    expect(bridge.calls.filter((call) => call.cmd === 'snap_to_edge').at(-1)?.args).toEqual({ autoHide: false });
    expect(q('[data-view]')?.style.background).toBe('rgba(255, 255, 255, 0.5)');
  });

  it('reloads on data events, takes settings from their event, and resizes when rows change', async () => {
    page = await renderPage(<WidgetPage />);
    data = {
      ...data,
      stations: [...data.stations, station({ id: 'c' }), station({ id: 'd' }), station({ id: 'e' })],
    };
    await act(async () => bridge.emit('stations-changed', null));
    await page.settle();
    expect(q('[data-station-count]')?.textContent).toBe('5 个中转站');
    expect(sizes().at(-1)).toEqual({ width: 210, height: 213 });

    const loads = bridge.calls.filter((call) => call.cmd === 'get_app_data').length;
    await act(async () => bridge.emit('settings-updated', { ...data.settings, opacity: 3 }));
    expect(bridge.calls.filter((call) => call.cmd === 'get_app_data').length).toBe(loads);
    expect(q('[data-view]')?.style.background).toBe('rgb(255, 255, 255)');
  });

  it('switches views by button and by double-click outside the buttons', async () => {
    page = await renderPage(<WidgetPage />);
    await page.click('收起为胶囊');
    expect(q('[data-view]')?.dataset.view).toBe('capsule');
    expect(sizes().at(-1)).toEqual({ width: 148, height: 88 });
    expect(q('[data-slot="a"]')?.textContent).toContain('ABCD..');
    expect(page.container.querySelectorAll('[data-slot="empty"]')).toHaveLength(2);

    const button = page.button('展开悬浮窗');
    await act(async () => button.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(q('[data-view]')?.dataset.view).toBe('capsule');
    await act(async () => q('[data-view]')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(q('[data-view]')?.dataset.view).toBe('summary');
  });

  it('shows a loading state without figures until its first load answers, retrying every 400 ms', async () => {
    removeBridge();
    vi.useFakeTimers();
    let ready = false;
    bridge = new FakeBridge((cmd) => {
      if (cmd === 'get_app_data') {
        if (!ready) throw '应用尚未完成初始化，请稍后再试';
        return appData();
      }
      return null;
    }).install();
    const { container } = render(<WidgetPage />);
    const wait = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));
    const press = async (title: string) => {
      act(() => container.querySelector<HTMLButtonElement>(`button[title="${title}"]`)!.click());
      await wait(0);
    };
    const loads = () => bridge.calls.filter((call) => call.cmd === 'get_app_data').length;
    const figureFree = () => {
      expect(container.textContent).toContain('加载中…');
      expect(container.textContent).not.toContain('暂无站点');
      expect(container.textContent).not.toContain('待添加');
      expect(container.querySelector('.widget-odometer, [data-station-count], [data-requests]')).toBeNull();
    };
    await wait(0);
    figureFree();
    await wait(400);
    expect(loads()).toBe(2);
    figureFree();
    await press('收起为胶囊');
    figureFree();
    expect(container.querySelectorAll('[data-slot="loading"]')).toHaveLength(4);
    await press('展开悬浮窗');
    ready = true;
    await wait(400);
    expect(loads()).toBe(3);
    expect(container.querySelector('[data-station-count]')?.textContent).toBe('0 个中转站');
    expect(container.textContent).toContain('暂无站点');
    expect(container.querySelector('[data-requests]')?.textContent).toBe('0');
    // What replaces the loading state shows at once; a view switch plays the entrance again.
    const emptyRow = () => [...container.querySelectorAll<HTMLElement>('[data-station-list] > *')].find((row) => row.textContent === '暂无站点')!;
    expect(emptyRow().style.opacity).toBe('1');
    await press('收起为胶囊');
    await press('展开悬浮窗');
    expect(emptyRow().style.opacity).toBe('');
    cleanup();
    vi.useRealTimers();
  });

  it('opens the main window', async () => {
    page = await renderPage(<WidgetPage />);
    await page.click('打开主面板');
    expect(bridge.calls.some((call) => call.cmd === 'show_main_window')).toBe(true);
  });
});

describe('widget page data', () => {
  const now = 2_000_000_000;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now * 1000);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('offline')));
  });
  afterEach(() => {
    cleanup();
    removeBridge();
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  const settle = async () => {
    for (let i = 0; i < 4; i += 1) await act(async () => vi.advanceTimersByTimeAsync(400));
  };
  const shown = (container: HTMLElement) => container.querySelector('.widget-shell')!.outerHTML;

  it.each(eventSequences)('after "$name" it shows what a freshly loaded widget shows', async ({ steps }) => {
    const core = new FakeCore(coreDocument(now), now);
    let container: HTMLElement | undefined;
    const open = () => {
      container = render(<WidgetPage />).container;
    };
    if (!steps.some((step) => 'open' in step)) {
      open();
      await settle();
    }
    for (const step of steps) {
      act(() => runStep(core, step, open));
      await act(async () => vi.advanceTimersByTimeAsync(0));
    }
    await settle();
    expect(core.held).toEqual([]);
    const fresh = render(<WidgetPage />).container;
    await settle();
    expect(shown(container!)).toEqual(shown(fresh));
    expect(fresh.querySelector('[data-station-count]')?.textContent).toBe(`${core.data.stations.length} 个中转站`);
  });

  it('loads nothing on snapshot and settings events, and at most one behind the one on its way', async () => {
    const core = new FakeCore(coreDocument(now), now);
    render(<WidgetPage />);
    await settle();
    expect(core.loads()).toBe(1);
    act(() => {
      core.refresh('a', 25);
      core.saveSettings({ opacity: 0.4 });
    });
    await settle();
    expect(core.loads()).toBe(1);
    core.holding = true;
    act(() => {
      for (const name of ['x', 'y', 'z']) core.refresh('b', 5, name);
    });
    expect(core.loads()).toBe(2);
    await act(async () => core.deliver());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(core.loads()).toBe(3);
    await act(async () => core.deliver());
    await settle();
    expect(core.loads()).toBe(3);
  });
});
