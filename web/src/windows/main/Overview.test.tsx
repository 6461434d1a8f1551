import { afterEach, describe, expect, it, vi } from 'vitest';
import { Overview, currencyLines, filterStations, type OverviewProps } from './Overview';
import { computeTotals } from './useStationActions';
import { StationDetailPanel, type StationDetailPanelProps } from './StationDetailPanel';
import { buttonNamed, byText, cleanup, click, render, typeInto } from '../../test/render';
import { model, point, snapshot, station } from '../../test/fixtures';
import { snapshotsById } from '../../shared/format';
import type { BalanceSnapshot, Station } from '../../shared/records';

afterEach(cleanup);

function overview(stations: Station[], snapshots: BalanceSnapshot[], fields: Partial<OverviewProps> = {}) {
  const map = snapshotsById(snapshots);
  const props: OverviewProps = {
    stations,
    snapshots: map,
    totals: computeTotals(stations, map),
    loading: false,
    initialLoaded: true,
    onAdd: vi.fn(),
    onOpen: vi.fn(),
    onReorder: vi.fn(async () => {}),
    onRefresh: vi.fn(),
    ...fields,
  };
  const rendered = render(<Overview {...props} />);
  return { ...rendered, props, rerenderWith: (next: Partial<OverviewProps>) => rendered.rerender(<Overview {...props} {...next} />) };
}

const summary = (container: HTMLElement, label: string) =>
  [...container.querySelectorAll<HTMLElement>(`.summary-card[data-label="${label}"] > div:not(:first-child)`)].map((row) => row.textContent);

describe('summary figures', () => {
  it('shows "$" "--" and 0 requests when nothing succeeded, while counting every station', () => {
    const { container } = overview([station({ id: 'a' }), station({ id: 'b' })], [snapshot({ stationId: 'a', status: 'failed', currentBalance: 4 })]);
    expect(summary(container, '站点')).toEqual(['2']);
    expect(summary(container, '余额')).toEqual(['$--']);
    expect(summary(container, '历史消耗')).toEqual(['$--']);
    expect(summary(container, '请求')).toEqual(['0']);
    // The failed station's card still shows its snapshot's balance.
    expect(container.querySelector('[data-station-id="a"] .station-balance')?.textContent).toBe('$4.00');
  });

  it('lists one line per currency in first-met order with two decimals and groups the request count', () => {
    const stations = ['a', 'b', 'c'].map((id) => station({ id }));
    const { container } = overview(stations, [
      snapshot({ stationId: 'a', currency: 'USD', currentBalance: 1234.5, requestCount: 999_999 }),
      snapshot({ stationId: 'b', currency: '', currentBalance: 1, requestCount: 1 }),
      snapshot({ stationId: 'c', currency: 'CNY', currentBalance: 2, requestCount: 0 }),
    ]);
    expect(summary(container, '余额')).toEqual(['$1235.50', '¥2.00']);
    expect(summary(container, '请求')).toEqual(['1,000,000']);
    expect(currencyLines(new Map())).toEqual([['$', '--']]);
  });
});

describe('station cards', () => {
  it.each([
    ['failed', snapshot({ stationId: 'a', status: 'failed', errorMessage: '登录已失效' }), 'failed', '异常', 'border-red-200'],
    ['low at the threshold', snapshot({ stationId: 'a', currentBalance: 5 }), 'low', '正常', 'border-amber-200'],
    ['normal', snapshot({ stationId: 'a', currentBalance: 5.01 }), 'normal', '正常', 'border-gray-100'],
    ['never refreshed', undefined, 'normal', '待刷新', 'border-gray-100'],
  ])('a %s station has its colours and status', (_case, snap, tone, status, border) => {
    const { container } = overview([station({ id: 'a', lowBalanceThreshold: 5 })], snap ? [snap] : []);
    const card = container.querySelector<HTMLElement>('[data-station-id="a"]')!;
    expect(card.dataset.tone).toBe(tone);
    expect(card.className).toContain(border);
    expect(card.querySelector('.station-status')?.textContent).toBe(status);
    expect(card.querySelector('.status-dot')?.className).toContain({ failed: 'bg-red-500', low: 'bg-amber-500', normal: 'bg-emerald-500' }[tone]);
    expect(!!card.querySelector('.station-error')).toBe(tone === 'failed');
    if (!snap) {
      expect(card.textContent).toContain('未刷新');
      expect(card.querySelector('.station-balance')?.textContent).toBe('--');
      expect(card.querySelector('.station-requests')?.textContent).toBe('--');
    }
  });

  it('refreshes from its button without opening the card, and spins every icon while loading', () => {
    const t = overview([station({ id: 'a' }), station({ id: 'b' })], [], { loading: true });
    click(buttonNamed(t.container.querySelector('[data-station-id="b"]')!, '刷新'));
    expect(t.props.onRefresh).toHaveBeenCalledWith('b');
    expect(t.props.onOpen).not.toHaveBeenCalled();
    expect(t.container.querySelectorAll('.station-grid .animate-spin-slow')).toHaveLength(2);
    click(t.container.querySelector('[data-station-id="a"]'));
    expect(t.props.onOpen).toHaveBeenCalledWith('a');
  });

  it('redraws only the card whose snapshot changed', () => {
    const stations = ['a', 'b'].map((id) => station({ id }));
    const first = [snapshot({ stationId: 'a' }), snapshot({ stationId: 'b' })];
    const t = overview(stations, first);
    const untouched = t.container.querySelector('[data-station-id="b"] .station-name');
    const textNode = untouched?.firstChild;
    const next = [first[1], snapshot({ stationId: 'a', currentBalance: 77 })];
    const map = snapshotsById(next);
    t.rerenderWith({ snapshots: map, totals: computeTotals(stations, map) });
    expect(t.container.querySelector('[data-station-id="a"] .station-balance')?.textContent).toBe('$77.00');
    expect(t.container.querySelector('[data-station-id="b"] .station-name')?.firstChild).toBe(textNode);
  });
});

describe('states and search', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => station({ id: `s${i}`, name: `站点${i}`, stationType: i === 3 ? 'sub2api' : 'newapi', baseUrl: i === 5 ? 'https://NewHost.example' : `https://h${i}.example` }));

  it('shows the loading state without figures before the first load and the empty state after it', () => {
    const t = overview([], [], { initialLoaded: false });
    expect(t.container.querySelector('[aria-busy="true"]')?.textContent).toBe('正在加载站点…');
    for (const label of ['站点', '余额', '历史消耗', '请求']) expect(summary(t.container, label)).toEqual(['--']);
    expect(byText(t.container, '还没有监控站点')).toBeNull();
    t.rerenderWith({ initialLoaded: true });
    expect(summary(t.container, '站点')).toEqual(['0']);
    expect(summary(t.container, '余额')).toEqual(['$--']);
    expect(byText(t.container, '还没有监控站点')).not.toBeNull();
    click(buttonNamed(t.container, '立即添加'));
    expect(t.props.onAdd).toHaveBeenCalled();
  });

  it('has no search box with 8 stations and one with 9', () => {
    expect(overview(many(8), []).container.querySelector('.station-search')).toBeNull();
    expect(overview(many(9), []).container.querySelector('.station-search')).not.toBeNull();
  });

  it('filters by name, address, user name and type label, ignoring case and blanks around', () => {
    const stations = many(9);
    const snaps = [snapshot({ stationId: 's7', username: 'Alice' })];
    expect(filterStations(stations, snapshotsById(snaps), ' NEW ').map((s) => s.id)).toEqual(stations.filter((s) => s.id !== 's3').map((s) => s.id));
    expect(filterStations(stations, snapshotsById(snaps), 'sub2').map((s) => s.id)).toEqual(['s3']);
    expect(filterStations(stations, snapshotsById(snaps), 'alice').map((s) => s.id)).toEqual(['s7']);
    expect(filterStations(stations, snapshotsById(snaps), 'newhost').map((s) => s.id)).toEqual(['s5']);
    expect(filterStations(stations, snapshotsById(snaps), '   ')).toBe(stations);
  });

  it('shows the no-match state with the trimmed keyword, and clears the text when the list shrinks to 8', () => {
    const t = overview(many(9), []);
    typeInto(t.container.querySelector('.station-search'), '  Nothing ');
    expect(t.container.querySelector('.no-match')?.textContent).toContain('当前关键字：Nothing');
    typeInto(t.container.querySelector('.station-search'), '   ');
    expect(buttonNamed(t.container, '清空搜索')).not.toBeNull();
    expect(t.container.querySelectorAll('.station-grid [data-station-id]')).toHaveLength(9);
    typeInto(t.container.querySelector('.station-search'), 'h1');
    t.rerenderWith({ stations: many(8) });
    expect(t.container.querySelectorAll('.station-grid [data-station-id]')).toHaveLength(8);
    t.rerenderWith({ stations: many(9) });
    expect((t.container.querySelector('.station-search') as HTMLInputElement).value).toBe('');
  });
});

describe('station detail', () => {
  function detail(fields: Partial<StationDetailPanelProps>) {
    const props: StationDetailPanelProps = {
      station: station({ id: 'a', stationType: 'newapi' }),
      snapshot: undefined,
      balanceHistory: [],
      trendHours: 25,
      hasSubmittedReview: false,
      openingConsole: false,
      onBack: vi.fn(),
      onRefresh: vi.fn(),
      onOpenReview: vi.fn(),
      onOpenConsole: vi.fn(),
      onEdit: vi.fn(),
      onDelete: vi.fn(),
      ...fields,
    };
    return { ...render(<StationDetailPanel {...props} />), props };
  }
  const cards = (container: HTMLElement) => [...container.querySelectorAll<HTMLElement>('.detail-info-card')].map((c) => c.dataset.title);

  it.each([
    ['newapi', ['账户数据', '性能指标', '使用统计', '资源消耗']],
    ['deepseek', ['账户数据', '使用统计', '资源消耗']],
    ['sub2api', ['账户数据', '性能指标', '使用统计', '资源消耗', '今日表现']],
  ] as const)('a %s station shows its info cards', (stationType, titles) => {
    expect(cards(detail({ station: station({ id: 'a', stationType }) }).container)).toEqual(titles);
  });

  it('without a snapshot shows dashes, 未刷新, no chart and no models', () => {
    const { container } = detail({});
    expect(container.textContent).toContain('待刷新 · NewAPI');
    expect(container.querySelector('.detail-balance')?.textContent).toBe('--');
    expect(container.textContent).toContain('最后刷新：未刷新');
    expect(container.textContent).toContain('暂无趋势数据');
    expect(container.textContent).toContain('0 个模型');
    expect(container.textContent).toContain('暂无模型统计数据');
    expect(container.querySelector('.period-change')?.textContent).toBe('$+0.00');
    expect([...container.querySelectorAll('.detail-info-card span[title]')].every((v) => v.textContent === '--')).toBe(true);
  });

  it('draws the trend and the donut from the snapshot and history, with a falling change in rose', () => {
    const models = Array.from({ length: 11 }, (_, i) => model({ modelName: `model-${i}`, quotaUsd: i + 1, count: 1000, tokenUsed: 12345, ratio: 0.5 }));
    const { container } = detail({
      station: station({ id: 'a', stationType: 'sub2api', lowBalanceThreshold: 5 }),
      snapshot: snapshot({ stationId: 'a', currency: 'CNY', currentBalance: 5, models, username: 'bob', averageResponseMs: 1500 }),
      balanceHistory: [point('a', 100, 8, 'CNY'), point('a', 200, 6.5, 'CNY')],
    });
    expect(container.querySelector('[data-low]')?.getAttribute('data-low')).toBe('true');
    expect(container.textContent).toContain('正常 · bob');
    expect(container.querySelector('.period-change')?.textContent).toBe('¥-1.50');
    expect(container.querySelector('.period-change')?.className).toContain('text-rose-600');
    expect(container.querySelector('.trend-line')?.getAttribute('d')).toBe('M10.00 10.00 L250.00 74.00');
    expect([container.querySelector('.trend-min')?.textContent, container.querySelector('.trend-max')?.textContent]).toEqual(['¥6.50', '¥8.00']);
    expect(container.querySelectorAll('.donut-ring')).toHaveLength(11);
    expect(container.querySelectorAll('.donut-ring')[10].getAttribute('stroke')).toBe('#3b82f6');
    expect(container.querySelectorAll('.donut-legend-row')).toHaveLength(5);
    expect(container.textContent).toContain('等其他 6 个模型...');
    expect(container.querySelectorAll('.model-row')).toHaveLength(11);
    expect(container.querySelector('.model-row')?.textContent).toContain('1,000 次 · 倍率 0.5000');
    expect(container.querySelector('.donut-total')?.textContent).toBe('¥66.00');
    expect(container.textContent).toContain('1.50s');
  });

  it('never marks a failed snapshot low and shows its error', () => {
    const { container } = detail({ snapshot: snapshot({ stationId: 'a', status: 'failed', currentBalance: 0, errorMessage: 'HTTP 502' }) });
    expect(container.querySelector('[data-low]')?.getAttribute('data-low')).toBe('false');
    expect(container.querySelector('.detail-error')?.textContent).toBe('HTTP 502');
  });

  it('shows a grey ring and 0% for models without spend', () => {
    const { container } = detail({ snapshot: snapshot({ stationId: 'a', models: [model({ modelName: 'm', quotaUsd: 0 })] }) });
    expect(container.querySelectorAll('.donut-ring')).toHaveLength(0);
    expect(container.querySelector('.model-donut circle')?.getAttribute('stroke')).toBe('#f3f4f6');
    expect(container.querySelector('.donut-legend-row')?.textContent).toContain('0%');
    expect(container.querySelector('.donut-total')?.textContent).toBe('$0.00');
  });

  it('binds its buttons and shows the console spinner and review button by state', () => {
    const t = detail({ openingConsole: true, hasSubmittedReview: true });
    const consoleButton = buttonNamed(t.container, '正在加载控制台...')!;
    expect(consoleButton.disabled).toBe(true);
    expect(consoleButton.querySelector('.animate-spin')).not.toBeNull();
    expect(byText(t.container, '去评价')).toBeNull();
    for (const [name, handler] of [
      ['刷新', t.props.onRefresh],
      ['评价站点', t.props.onOpenReview],
      ['编辑', t.props.onEdit],
      ['删除', t.props.onDelete],
      ['总览', t.props.onBack],
    ] as const) {
      click(buttonNamed(t.container, name));
      expect(handler).toHaveBeenCalledOnce();
    }
  });
});
