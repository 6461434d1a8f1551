// A page's copy of AppData, kept in step with the core: the one data-load rule of every page that
// shows stations (the widget and the main page).
//
// - The whole document is loaded at start, on "stations-changed" and on the page's own request
//   (after an import or a refused change). At most one load is under way; requests meanwhile make
//   one more load after it, however many there were. A failed load is tried again after 400 ms.
// - "snapshot-updated" and "settings-updated" change the copy from their own payload, and a
//   balance history point is added to the one station's history the page holds (if it holds one;
//   the page listens to points only then).
// - Loads are numbered as they start. A command's reply adopted while a load is under way is newer
//   than that load, whose reply is then dropped.
// - The core answers a load on a thread of its own, so a reply can be older than an event the page
//   has already applied: the events that arrived while the load was under way are applied again on
//   top of its reply, in arrival order (each one replaces what it names, so applying one twice
//   changes nothing).
// - The document the core sends carries no balance history; the page asks for one station's with
//   get_station_balance_history and keeps it in `balanceHistory`.
import { command, onEvent, type Unlisten } from './bridge';
import { emptyAppData, type AppData, type AppSettings, type BalanceHistoryPoint, type BalanceSnapshot, type PersistenceNotice } from './records';

export const RELOAD_RETRY_MS = 400;

export interface PageLoad {
  data: AppData;
  persistenceNotice: PersistenceNotice | null;
}

export interface PageDataOptions {
  // One load: every command the page needs, called at once.
  load: () => Promise<PageLoad>;
  // Written to the console with the error of a failed load (which is tried again).
  failureTag: string;
  // Whether "stations-changed" reloads now; false while the page ignores it.
  followStationsChanged?: () => boolean;
  // Whether the page's own settings stay when a load or "settings-updated" brings others (the
  // page's saves still on their way).
  keepOwnSettings?: () => boolean;
  // Given when the page keeps one station's balance history: the history after a new point.
  mergePoint?: (history: readonly BalanceHistoryPoint[], point: BalanceHistoryPoint) => BalanceHistoryPoint[];
}

export interface PageDataView {
  // The page's copy; `balanceHistory` holds the points of the station given to showHistory.
  data: AppData;
  // Whether a load has answered: until then `data` is emptyAppData and stands for nothing.
  loaded: boolean;
  // Whether `data.settings` came from the core (a load or a "settings-updated").
  settingsKnown: boolean;
  persistenceNotice: PersistenceNotice | null;
}

// The snapshot list after a "snapshot-updated": the station's old entries removed, the new one last.
export function applySnapshotUpdate(snapshots: readonly BalanceSnapshot[], snapshot: BalanceSnapshot): BalanceSnapshot[] {
  const next = snapshots.filter((entry) => entry.stationId !== snapshot.stationId);
  next.push(snapshot);
  return next;
}

const samePoint = (a: BalanceHistoryPoint, b: BalanceHistoryPoint) =>
  a.stationId === b.stationId && a.fetchedAt === b.fetchedAt && a.balance === b.balance && a.currency === b.currency;

type Change = (data: AppData) => AppData;

export class PageData {
  private view: PageDataView = { data: emptyAppData, loaded: false, settingsKnown: false, persistenceNotice: null };
  private document: AppData = emptyAppData;
  private history: BalanceHistoryPoint[] = [];
  private readonly listeners = new Set<() => void>();
  private unlisten: Unlisten[] = [];
  private open = false;

  private loadsStarted = 0;
  private staleBefore = 0;
  private loading = false;
  private loadWaiting = false;
  private retry: ReturnType<typeof setTimeout> | undefined;
  // The changes made by events since the load under way started, to apply again on its reply.
  private sinceLoad: Change[] = [];

  private historyStation: string | null = null;
  private historyFetches = 0;
  private historyLoading = false;
  private historyRetry: ReturnType<typeof setTimeout> | undefined;
  private pointsSinceFetch: BalanceHistoryPoint[] = [];
  private pointListener: Unlisten | undefined;

  constructor(private readonly options: PageDataOptions) {}

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  readonly current = () => this.view;

  start() {
    if (this.open) return;
    this.open = true;
    this.unlisten = [
      onEvent('snapshot-updated', (snapshot) => this.applyEvent((data) => ({ ...data, snapshots: applySnapshotUpdate(data.snapshots, snapshot) }))),
      onEvent('settings-updated', (settings) => this.settingsUpdated(settings)),
      onEvent('stations-changed', () => {
        if (this.options.followStationsChanged?.() ?? true) this.reload();
      }),
    ];
    this.reload();
    this.followPoints();
    if (this.historyStation !== null) this.fetchHistory();
  }

  stop() {
    this.open = false;
    for (const stop of this.unlisten) stop();
    this.unlisten = [];
    this.followPoints();
    clearTimeout(this.retry);
    clearTimeout(this.historyRetry);
    this.retry = this.historyRetry = undefined;
    this.loadWaiting = false;
  }

  // Asks for a whole load: now when none is under way, else once after it.
  reload() {
    if (!this.open) return;
    if (this.loading) {
      this.loadWaiting = true;
      return;
    }
    clearTimeout(this.retry);
    this.retry = undefined;
    void this.runLoad();
  }

  // Adopts a command's reply (or a change made ahead of one): newer than any load under way.
  adopt(next: AppData | ((current: AppData) => AppData)) {
    this.staleBefore = this.loadsStarted + 1;
    this.document = typeof next === 'function' ? next(this.document) : next;
    this.publish({});
  }

  // The station whose balance history the page keeps (null: none). Its points are fetched now.
  showHistory(stationId: string | null) {
    if (stationId === this.historyStation) return;
    this.historyStation = stationId;
    this.history = [];
    clearTimeout(this.historyRetry);
    this.historyRetry = undefined;
    this.publish({});
    this.followPoints();
    if (stationId !== null && this.open) this.fetchHistory();
  }

  // Points are listened to only while the page keeps a station's history: every station gets one
  // per cycle, and the shell sends a page only the events it listens to. Listening starts before
  // the history is fetched, so a point is either in the fetched history or arrives as an event.
  private followPoints() {
    const wanted = this.open && this.historyStation !== null && this.options.mergePoint !== undefined;
    if (wanted && !this.pointListener) {
      this.pointListener = onEvent('balance-history-updated', (point) => this.pointAdded(point));
    } else if (!wanted && this.pointListener) {
      this.pointListener();
      this.pointListener = undefined;
    }
  }

  private async runLoad() {
    const number = ++this.loadsStarted;
    this.loading = true;
    this.sinceLoad = [];
    let reply: PageLoad;
    try {
      reply = await this.options.load();
    } catch (error) {
      this.loading = false;
      console.error(this.options.failureTag, error);
      if (!this.open) return;
      if (this.loadWaiting) this.runWaiting();
      else this.retry = setTimeout(() => this.reload(), RELOAD_RETRY_MS);
      return;
    }
    this.loading = false;
    if (!this.open) return;
    if (number >= this.staleBefore) {
      this.staleBefore = number;
      const kept = this.options.keepOwnSettings?.() ? this.document.settings : reply.data.settings;
      let next: AppData = { ...reply.data, settings: kept };
      for (const change of this.sinceLoad) next = change(next);
      this.document = next;
      this.publish({ loaded: true, settingsKnown: true, persistenceNotice: reply.persistenceNotice });
    }
    this.sinceLoad = [];
    if (this.loadWaiting) this.runWaiting();
  }

  private runWaiting() {
    this.loadWaiting = false;
    this.reload();
  }

  private applyEvent(change: Change, settings = false) {
    if (this.loading) this.sinceLoad.push(change);
    this.document = change(this.document);
    this.publish(settings ? { settingsKnown: true } : {});
  }

  private settingsUpdated(settings: AppSettings) {
    const apply: Change = (data) => (this.options.keepOwnSettings?.() ? data : { ...data, settings });
    this.applyEvent(apply, true);
  }

  private pointAdded(point: BalanceHistoryPoint) {
    if (point.stationId !== this.historyStation) return;
    if (this.historyLoading) this.pointsSinceFetch.push(point);
    this.history = this.options.mergePoint!(this.history, point);
    this.publish({});
  }

  private async fetchHistory() {
    const station = this.historyStation;
    if (station === null) return;
    const number = ++this.historyFetches;
    this.historyLoading = true;
    this.pointsSinceFetch = [];
    let points: BalanceHistoryPoint[];
    try {
      points = await command('get_station_balance_history', { stationId: station });
    } catch (error) {
      if (number !== this.historyFetches) return;
      this.historyLoading = false;
      console.error(this.options.failureTag, error);
      if (this.open && this.historyStation === station) this.historyRetry = setTimeout(() => this.fetchHistory(), RELOAD_RETRY_MS);
      return;
    }
    // A fetch for a station no longer shown, or overtaken by a later one, is dropped.
    if (number !== this.historyFetches) return;
    this.historyLoading = false;
    if (!this.open || this.historyStation !== station) return;
    let history = points;
    for (const point of this.pointsSinceFetch) {
      if (!history.some((held) => samePoint(held, point))) history = this.options.mergePoint!(history, point);
    }
    this.pointsSinceFetch = [];
    this.history = history;
    this.publish({});
  }

  private publish(change: Partial<Omit<PageDataView, 'data'>>) {
    this.view = { ...this.view, ...change, data: { ...this.document, balanceHistory: this.history } };
    for (const listener of [...this.listeners]) listener();
  }
}
