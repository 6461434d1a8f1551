import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PageData, RELOAD_RETRY_MS, type PageDataOptions } from './pageData';
import { command } from './bridge';
import { mergeBalanceHistoryPoint } from '../windows/main/history';
import { removeBridge } from '../test/fakeBridge';
import { FakeCore, coreDocument, eventSequences, runStep } from '../test/fakeCore';

const now = 2_000_000_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(now * 1000);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  removeBridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// The main page's options: the document and the notice, and one station's history.
const mainOptions = (): PageDataOptions => ({
  load: async () => {
    const [data, notice] = await Promise.all([command('get_app_data'), command('get_persistence_notice')]);
    return { data, persistenceNotice: notice };
  },
  failureTag: 'load failed:',
  mergePoint: (history, point) => mergeBalanceHistoryPoint(history, point),
});

// Lets every answer and every retry run.
async function settle() {
  for (let i = 0; i < 4; i += 1) await vi.advanceTimersByTimeAsync(RELOAD_RETRY_MS);
}

const started: PageData[] = [];
function page(historyOf: string | null = 'a') {
  const store = new PageData(mainOptions());
  store.showHistory(historyOf);
  started.push(store);
  return store;
}
afterEach(() => {
  for (const store of started.splice(0)) store.stop();
});

describe('PageData', () => {
  it.each(eventSequences)('after "$name" the copy equals a full reload', async ({ steps }) => {
    const core = new FakeCore(coreDocument(now), now);
    const store = page();
    const open = () => store.start();
    if (!steps.some((step) => 'open' in step)) {
      open();
      await settle();
    }
    for (const step of steps) {
      runStep(core, step, open);
      await vi.advanceTimersByTimeAsync(0);
    }
    await settle();
    expect(core.held).toEqual([]);

    const reloaded = page();
    reloaded.start();
    await settle();
    expect(reloaded.current().data).toEqual({ ...core.pageCopy(), balanceHistory: core.historyOf('a') });
    expect(store.current()).toEqual(reloaded.current());
    expect(store.current().loaded).toBe(true);
  });

  it('has at most one load on its way and one waiting behind it', async () => {
    const core = new FakeCore(coreDocument(now), now);
    const store = page(null);
    store.start();
    await settle();
    expect(core.loads()).toBe(1);
    core.holding = true;
    for (let i = 0; i < 5; i += 1) core.addStation(`n${i}`);
    store.reload();
    expect(core.loads()).toBe(2);
    core.deliver();
    await vi.advanceTimersByTimeAsync(0);
    expect(core.loads()).toBe(3);
    core.deliver();
    await settle();
    expect(core.loads()).toBe(3);
    expect(store.current().data.stations).toHaveLength(7);
  });

  it('changes the copy from the events themselves, loading nothing', async () => {
    const core = new FakeCore(coreDocument(now), now);
    const store = page();
    store.start();
    await settle();
    const calls = core.bridge.calls.length;
    core.refresh('a', 40);
    core.refresh('b', 2);
    core.refreshFailed('b');
    core.saveSettings({ opacity: 0.55 });
    await settle();
    expect(core.bridge.calls.length).toBe(calls);
    expect(store.current().data).toEqual({ ...core.pageCopy(), balanceHistory: core.historyOf('a') });
  });

  it('keeps only the shown station\'s history, fetched when it is shown', async () => {
    const core = new FakeCore(coreDocument(now), now);
    const store = page(null);
    store.start();
    await settle();
    expect(store.current().data.balanceHistory).toEqual([]);
    // Points are listened to only while a history is kept: each station sends one per cycle.
    const pointListeners = () => core.bridge.listeners.get('balance-history-updated')?.size ?? 0;
    expect(pointListeners()).toBe(0);
    core.refresh('b', 3);
    store.showHistory('b');
    expect(pointListeners()).toBe(1);
    await settle();
    expect(store.current().data.balanceHistory).toEqual(core.historyOf('b'));
    core.refresh('a', 50);
    core.refresh('b', 4);
    expect(store.current().data.balanceHistory).toEqual(core.historyOf('b'));
    // A fetch overtaken by a later one is dropped.
    core.holding = true;
    store.showHistory('a');
    store.showHistory('b');
    core.deliver(core.held.map((_, i) => i).reverse());
    await settle();
    expect(store.current().data.balanceHistory).toEqual(core.historyOf('b'));
    store.showHistory(null);
    expect(store.current().data.balanceHistory).toEqual([]);
    await settle();
    expect(pointListeners()).toBe(0);
  });

  it('drops a load answered after a command reply it started before, and keeps the history through replies', async () => {
    const core = new FakeCore(coreDocument(now), now);
    const store = page();
    store.start();
    await settle();
    core.holding = true;
    core.addStation('c');
    const reply = { ...core.pageCopy(), stations: core.pageCopy().stations.slice(0, 1) };
    store.adopt(reply);
    core.deliver();
    await settle();
    expect(store.current().data.stations.map((s) => s.id)).toEqual(['a']);
    expect(store.current().data.balanceHistory).toEqual(core.historyOf('a'));
  });

  it('retries a failed load every 400 ms until it answers, and stops when the page closes', async () => {
    const core = new FakeCore(coreDocument(now), now);
    core.failNextLoad = true;
    const store = page(null);
    store.start();
    await vi.advanceTimersByTimeAsync(RELOAD_RETRY_MS - 1);
    expect(core.loads()).toBe(1);
    expect(store.current().loaded).toBe(false);
    expect(console.error).toHaveBeenCalledWith('load failed:', '应用尚未完成初始化，请稍后再试');
    await vi.advanceTimersByTimeAsync(1);
    expect(core.loads()).toBe(2);
    expect(store.current().loaded).toBe(true);

    core.failNextLoad = true;
    store.reload();
    await vi.advanceTimersByTimeAsync(0);
    store.stop();
    await settle();
    expect(core.loads()).toBe(3);
  });
});
