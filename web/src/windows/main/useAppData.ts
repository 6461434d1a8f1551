// The main page's one copy of AppData, kept in step with the core: loaded until the core answers,
// then changed by command replies (setData), by the data events and by reloads.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject, type SetStateAction } from 'react';
import { command, onEvent } from '../../shared/bridge';
import { snapshotsById } from '../../shared/format';
import { emptyAppData, type AppData, type BalanceSnapshot, type PersistenceNotice } from '../../shared/records';
import { mergeBalanceHistoryPoint } from './history';

export const RELOAD_RETRY_MS = 400;
export const REORDER_SUPPRESS_MS = 800;

export interface AppDataState {
  data: AppData;
  setData: (next: SetStateAction<AppData>) => void;
  snapshots: Map<string, BalanceSnapshot>;
  persistenceNotice: PersistenceNotice | null;
  initialLoaded: boolean;
  // Ignore "stations-changed" for that many milliseconds from now.
  suppressStationsChangedRefresh: (ms?: number) => void;
  // Load again now (the same load as at start, retried until it succeeds).
  reload: () => void;
  // The page's settings saves still on their way; a reload meanwhile keeps the page's settings.
  pendingSettingsSaves: MutableRefObject<number>;
}

// The snapshot list after a "snapshot-updated": the station's old entries removed, the new one last.
export function applySnapshotUpdate(snapshots: readonly BalanceSnapshot[], snapshot: BalanceSnapshot): BalanceSnapshot[] {
  const next = snapshots.filter((entry) => entry.stationId !== snapshot.stationId);
  next.push(snapshot);
  return next;
}

export function useAppData(): AppDataState {
  const [data, setData] = useState<AppData>(emptyAppData);
  const [persistenceNotice, setPersistenceNotice] = useState<PersistenceNotice | null>(null);
  const [initialLoaded, setInitialLoaded] = useState(false);
  const suppressUntil = useRef(0);
  const reloadRef = useRef<() => void>(() => {});
  const pendingSettingsSaves = useRef(0);
  // Loads are numbered as they start. The core answers each on a thread of its own, so replies may
  // arrive out of order: one from a load numbered below `staleBefore` is older than what the page
  // holds (a later load's reply or a command's reply came first) and is dropped.
  const loadsStarted = useRef(0);
  const staleBefore = useRef(0);

  useEffect(() => {
    let open = true;
    let retry: ReturnType<typeof setTimeout> | undefined;

    const load = async () => {
      const number = ++loadsStarted.current;
      try {
        const [next, notice] = await Promise.all([command('get_app_data'), command('get_persistence_notice')]);
        if (!open || number < staleBefore.current) return;
        staleBefore.current = number;
        setData((current) => (pendingSettingsSaves.current > 0 ? { ...next, settings: current.settings } : next));
        setPersistenceNotice(notice ?? null);
        setInitialLoaded(true);
      } catch (error) {
        console.error('[useAppData] get_app_data failed, will retry:', error);
        if (!open) return;
        clearTimeout(retry);
        retry = setTimeout(() => void load(), RELOAD_RETRY_MS);
      }
    };
    reloadRef.current = () => void load();

    const unlisten = [
      onEvent('snapshot-updated', (snapshot) => {
        setData((current) => ({ ...current, snapshots: applySnapshotUpdate(current.snapshots, snapshot) }));
      }),
      onEvent('balance-history-updated', (point) => {
        setData((current) => ({ ...current, balanceHistory: mergeBalanceHistoryPoint(current.balanceHistory, point) }));
      }),
      onEvent('stations-changed', () => {
        if (Date.now() < suppressUntil.current) return;
        void load();
      }),
      onEvent('settings-updated', () => void load()),
    ];
    void load();
    return () => {
      open = false;
      clearTimeout(retry);
      for (const stop of unlisten) stop();
    };
  }, []);

  const suppressStationsChangedRefresh = useCallback((ms: number = REORDER_SUPPRESS_MS) => {
    suppressUntil.current = Date.now() + ms;
  }, []);
  const reload = useCallback(() => reloadRef.current(), []);
  // A change from a command's reply (or made ahead of one) is newer than any load already under way.
  const adopt = useCallback((next: SetStateAction<AppData>) => {
    staleBefore.current = loadsStarted.current + 1;
    setData(next);
  }, []);
  const snapshots = useMemo(() => snapshotsById(data.snapshots), [data.snapshots]);

  return {
    data,
    setData: adopt,
    snapshots,
    persistenceNotice,
    initialLoaded,
    suppressStationsChangedRefresh,
    reload,
    pendingSettingsSaves,
  };
}
