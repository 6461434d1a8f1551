// The main page's one copy of AppData, kept in step with the core by the pages' shared data load
// (PageData): loaded until the core answers, then changed by command replies (setData), by the data
// events and by reloads. It also holds the balance history of the station whose detail is open.
import { useCallback, useMemo, useRef, type MutableRefObject, type SetStateAction } from 'react';
import { command } from '../../shared/bridge';
import { snapshotsById } from '../../shared/format';
import { RELOAD_RETRY_MS, applySnapshotUpdate } from '../../shared/pageData';
import type { AppData, BalanceSnapshot, PersistenceNotice } from '../../shared/records';
import { usePageData } from '../../shared/usePageData';
import { mergeBalanceHistoryPoint } from './history';

export { RELOAD_RETRY_MS, applySnapshotUpdate };
export const REORDER_SUPPRESS_MS = 800;

export interface AppDataState {
  // `balanceHistory` holds the points of the station given to showHistory only.
  data: AppData;
  setData: (next: SetStateAction<AppData>) => void;
  snapshots: Map<string, BalanceSnapshot>;
  persistenceNotice: PersistenceNotice | null;
  initialLoaded: boolean;
  // Ignore "stations-changed" for that many milliseconds from now.
  suppressStationsChangedRefresh: (ms?: number) => void;
  // Load again (the same load as at start, retried until it succeeds).
  reload: () => void;
  // The station whose balance history the page keeps (its detail is open), or null.
  showHistory: (stationId: string | null) => void;
  // The page's settings saves still on their way; a reload meanwhile keeps the page's settings.
  pendingSettingsSaves: MutableRefObject<number>;
}

export function useAppData(): AppDataState {
  const suppressUntil = useRef(0);
  const pendingSettingsSaves = useRef(0);
  const { data, loaded, persistenceNotice, store } = usePageData(() => ({
    load: async () => {
      const [next, notice] = await Promise.all([command('get_app_data'), command('get_persistence_notice')]);
      return { data: next, persistenceNotice: notice ?? null };
    },
    failureTag: '[useAppData] get_app_data failed, will retry:',
    followStationsChanged: () => Date.now() >= suppressUntil.current,
    keepOwnSettings: () => pendingSettingsSaves.current > 0,
    mergePoint: (history, point) => mergeBalanceHistoryPoint(history, point),
  }));

  const suppressStationsChangedRefresh = useCallback((ms: number = REORDER_SUPPRESS_MS) => {
    suppressUntil.current = Date.now() + ms;
  }, []);
  const reload = useCallback(() => store.reload(), [store]);
  const showHistory = useCallback((stationId: string | null) => store.showHistory(stationId), [store]);
  const setData = useCallback((next: SetStateAction<AppData>) => store.adopt(next), [store]);
  const snapshots = useMemo(() => snapshotsById(data.snapshots), [data.snapshots]);

  return {
    data,
    setData,
    snapshots,
    persistenceNotice,
    initialLoaded: loaded,
    suppressStationsChangedRefresh,
    reload,
    showHistory,
    pendingSettingsSaves,
  };
}
