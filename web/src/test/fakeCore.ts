// A stand-in for the core behind the bridge, for the pages' data-load tests: it holds AppData,
// changes it as the core's commands and refresh merges do, sends the same events in the same
// order, and answers loads with a copy taken when the call arrives, which the test may hold back
// and deliver later, in any order (the core answers each call on a thread of its own).
import { FakeBridge } from './fakeBridge';
import { appData, point, snapshot, station } from './fixtures';
import type { AppData, AppSettings, BalanceHistoryPoint } from '../shared/records';

interface Held {
  cmd: string;
  reply: unknown;
  deliver: (fail?: boolean) => void;
}

export class FakeCore {
  data: AppData;
  readonly bridge: FakeBridge;
  // While true, answers wait in `held` until the test delivers them.
  holding = false;
  readonly held: Held[] = [];
  // The next load fails (as before the core is ready).
  failNextLoad = false;
  private clock: number;

  constructor(initial: AppData, now: number) {
    this.data = structuredClone(initial);
    this.clock = now;
    this.bridge = new FakeBridge((cmd, args) => this.answer(cmd, args ?? {})).install();
  }

  // What a page receives from get_app_data: the document without its history.
  pageCopy(): AppData {
    return { ...structuredClone(this.data), balanceHistory: [] };
  }

  historyOf(stationId: string): BalanceHistoryPoint[] {
    return this.data.balanceHistory.filter((entry) => entry.stationId === stationId).map((entry) => ({ ...entry }));
  }

  loads() {
    return this.bridge.argsOf('get_app_data').length;
  }

  private answer(cmd: string, args: Record<string, unknown>): unknown {
    let reply: unknown;
    let failure: string | undefined;
    if (cmd === 'get_app_data') {
      reply = this.pageCopy();
      if (this.failNextLoad) {
        this.failNextLoad = false;
        failure = '应用尚未完成初始化，请稍后再试';
      }
    } else if (cmd === 'get_persistence_notice') reply = null;
    else if (cmd === 'get_station_balance_history') reply = this.historyOf(String(args.stationId));
    else return null;
    if (!this.holding) {
      if (failure) throw failure;
      return reply;
    }
    return new Promise((resolve, reject) => {
      this.held.push({ cmd, reply, deliver: (fail) => (fail || failure ? reject(failure ?? 'failed') : resolve(reply)) });
    });
  }

  // Delivers held answers, by index into the ones still held (default: all, in arrival order).
  deliver(order?: number[]) {
    const picked = (order ?? this.held.map((_, i) => i)).map((i) => this.held[i]);
    for (const entry of picked) this.held.splice(this.held.indexOf(entry), 1);
    for (const entry of picked) entry.deliver();
  }

  // A refresh result merged: a site name renames the station and announces it first.
  refresh(id: string, balance: number, siteName?: string) {
    this.clock += 60;
    const fresh = snapshot({ stationId: id, currentBalance: balance, fetchedAt: this.clock, requestCount: balance * 10 });
    if (siteName !== undefined) {
      fresh.apiStationName = siteName;
      this.data.stations = this.data.stations.map((entry) => (entry.id === id ? { ...entry, name: siteName } : entry));
    }
    this.data.snapshots = [...this.data.snapshots.filter((entry) => entry.stationId !== id), fresh];
    const added = point(id, this.clock, balance);
    this.data.balanceHistory = [...this.data.balanceHistory, added];
    if (siteName !== undefined) this.bridge.send('stations-changed', null);
    this.bridge.send('snapshot-updated', fresh);
    this.bridge.send('balance-history-updated', added);
  }

  refreshFailed(id: string) {
    this.clock += 60;
    const failed = snapshot({ stationId: id, status: 'failed', currentBalance: 0, fetchedAt: this.clock });
    this.data.snapshots = [...this.data.snapshots.filter((entry) => entry.stationId !== id), failed];
    this.bridge.send('snapshot-updated', failed);
  }

  addStation(id: string) {
    this.data.stations = [...this.data.stations, station({ id })];
    this.bridge.send('stations-changed', null);
  }

  deleteStation(id: string) {
    this.data.stations = this.data.stations.filter((entry) => entry.id !== id);
    this.data.snapshots = this.data.snapshots.filter((entry) => entry.stationId !== id);
    this.data.balanceHistory = this.data.balanceHistory.filter((entry) => entry.stationId !== id);
    this.bridge.send('stations-changed', null);
  }

  saveSettings(change: Partial<AppSettings>) {
    this.data.settings = { ...this.data.settings, ...change };
    this.bridge.send('settings-updated', { ...this.data.settings });
  }
}

// Two stations with a snapshot each and a few history points, the clock at `now`.
export function coreDocument(now: number): AppData {
  return appData({
    stations: [station({ id: 'a', name: 'Alpha' }), station({ id: 'b', name: 'Beta' })],
    snapshots: [snapshot({ stationId: 'a', currentBalance: 20, fetchedAt: now - 100 }), snapshot({ stationId: 'b', currency: 'CNY', currentBalance: 7, fetchedAt: now - 90 })],
    balanceHistory: [point('a', now - 200, 21), point('b', now - 150, 8), point('a', now - 100, 20)],
  });
}

// One step of a sequence: what the core or the test does next. `open` starts the page (sequences
// without it start with the page open and loaded).
export type Step =
  | { open: true }
  | { hold: boolean }
  | { deliver: 'all' | 'reverse' }
  | { failNextLoad: true }
  | { refresh: string; balance: number; siteName?: string }
  | { refreshFailed: string }
  | { add: string }
  | { remove: string }
  | { opacity: number };

export function runStep(core: FakeCore, step: Step, open: () => void) {
  if ('open' in step) open();
  else if ('hold' in step) core.holding = step.hold;
  else if ('deliver' in step) core.deliver(step.deliver === 'all' ? undefined : core.held.map((_, i) => i).reverse());
  else if ('failNextLoad' in step) core.failNextLoad = true;
  else if ('refresh' in step) core.refresh(step.refresh, step.balance, step.siteName);
  else if ('refreshFailed' in step) core.refreshFailed(step.refreshFailed);
  else if ('add' in step) core.addStation(step.add);
  else if ('remove' in step) core.deleteStation(step.remove);
  else core.saveSettings({ opacity: step.opacity });
}

// Event sequences; each ends with every answer delivered. Together they cover replies older than
// events already applied, replies delivered out of order, loads asked for while one is under way,
// failed loads, and every data event.
export const eventSequences: Array<{ name: string; steps: Step[] }> = [
  { name: 'quiet refreshes', steps: [{ refresh: 'a', balance: 30 }, { refreshFailed: 'b' }, { refresh: 'b', balance: 9 }] },
  {
    name: 'events before the first answers, answered in reverse order',
    steps: [{ hold: true }, { open: true }, { refresh: 'a', balance: 33 }, { opacity: 0.5 }, { deliver: 'reverse' }, { hold: false }],
  },
  {
    name: 'a refresh while a load is on its way: the reply is older than the event',
    steps: [{ hold: true }, { add: 'c' }, { refresh: 'a', balance: 30 }, { refresh: 'c', balance: 4 }, { deliver: 'all' }, { hold: false }],
  },
  {
    name: 'site names announce every merge: loads pile up behind the one on its way',
    steps: [
      { hold: true },
      { refresh: 'a', balance: 31, siteName: 'A1' },
      { refresh: 'b', balance: 6, siteName: 'B1' },
      { refresh: 'a', balance: 32, siteName: 'A2' },
      { deliver: 'all' },
      { refresh: 'b', balance: 5, siteName: 'B2' },
      { deliver: 'reverse' },
      { deliver: 'all' },
      { hold: false },
    ],
  },
  {
    name: 'a station deleted while its refresh events arrive',
    steps: [{ hold: true }, { refresh: 'b', balance: 3 }, { remove: 'b' }, { refresh: 'a', balance: 35 }, { deliver: 'all' }, { deliver: 'all' }, { hold: false }],
  },
  {
    name: 'settings saved while a load is on its way',
    steps: [{ hold: true }, { add: 'c' }, { opacity: 0.6 }, { deliver: 'all' }, { opacity: 0.7 }, { hold: false }],
  },
  {
    name: 'a failed first load is tried again and the events meanwhile are kept',
    steps: [{ failNextLoad: true }, { open: true }, { add: 'c' }, { refresh: 'c', balance: 2 }, { refresh: 'a', balance: 36 }],
  },
];
