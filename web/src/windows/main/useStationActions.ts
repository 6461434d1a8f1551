// The main window's station operations (refresh, delete, reorder, open console, save settings),
// each one command whose AppData reply becomes the page's copy; the two busy indicators; and the
// overview's summary figures.
import { useCallback, useMemo, useRef, useState, type MutableRefObject, type SetStateAction } from 'react';
import { command, errorText, showMessage } from '../../shared/bridge';
import { currencySymbolFor } from '../../shared/format';
import type { AppData, AppSettings, BalanceSnapshot, Station } from '../../shared/records';
import { openStationConsole as openConsoleWithTrust } from './consoleTrust';

export interface StationTotals {
  requests: number;
  // Currency symbol → sum, in the order the stations first named the symbol.
  currencyBalances: Map<string, number>;
  historicalConsumptions: Map<string, number>;
}

// One sum per currency symbol over the stations whose last fetch succeeded; never converted.
export function computeTotals(stations: readonly Station[], snapshots: ReadonlyMap<string, BalanceSnapshot>): StationTotals {
  const totals: StationTotals = { requests: 0, currencyBalances: new Map(), historicalConsumptions: new Map() };
  for (const station of stations) {
    const snapshot = snapshots.get(station.id);
    if (!snapshot || snapshot.status === 'failed') continue;
    const symbol = currencySymbolFor(snapshot.currency);
    totals.currencyBalances.set(symbol, (totals.currencyBalances.get(symbol) ?? 0) + snapshot.currentBalance);
    totals.historicalConsumptions.set(
      symbol,
      (totals.historicalConsumptions.get(symbol) ?? 0) + snapshot.historicalConsumption,
    );
    totals.requests += snapshot.requestCount;
  }
  return totals;
}

// The station list with the dragged station moved to the target's index in the full list; null
// when nothing moves.
export function reorderedStations(stations: readonly Station[], draggedId: string, targetId: string): Station[] | null {
  if (draggedId === targetId) return null;
  const from = stations.findIndex((station) => station.id === draggedId);
  const to = stations.findIndex((station) => station.id === targetId);
  if (from < 0 || to < 0 || from === to) return null;
  const next = stations.slice();
  const [dragged] = next.splice(from, 1);
  next.splice(to, 0, dragged);
  return next;
}

export interface StationActionsInput {
  data: AppData;
  setData: (next: SetStateAction<AppData>) => void;
  snapshots: ReadonlyMap<string, BalanceSnapshot>;
  onStationRemoved: () => void;
  suppressStationsChangedRefresh: (ms?: number) => void;
  // How many of the page's settings saves are still on their way (shared with the data hook,
  // whose reloads then keep the page's settings).
  pendingSettingsSaves?: MutableRefObject<number>;
}

export interface StationActions {
  loading: boolean;
  openingConsoleId: string | null;
  totals: StationTotals;
  refreshAll: () => Promise<void>;
  refreshOne: (id: string) => Promise<void>;
  removeStation: (id: string) => Promise<void>;
  openStationConsole: (id: string) => Promise<void>;
  saveSettings: (settings: AppSettings) => Promise<void>;
  reorderStations: (draggedId: string, targetId: string) => Promise<void>;
}

export const CONSOLE_FAILED_TITLE = '打开控制台失败';

export function useStationActions({
  data,
  setData,
  snapshots,
  onStationRemoved,
  suppressStationsChangedRefresh,
  pendingSettingsSaves,
}: StationActionsInput): StationActions {
  const ownPendingSaves = useRef(0);
  const pendingSaves = pendingSettingsSaves ?? ownPendingSaves;
  const [loading, setLoading] = useState(false);
  const [openingConsoleId, setOpeningConsoleId] = useState<string | null>(null);
  // The operations read the latest data without being recreated on every change.
  const dataRef = useRef(data);
  dataRef.current = data;

  const totals = useMemo(() => computeTotals(data.stations, snapshots), [data.stations, snapshots]);

  const runRefresh = useCallback(
    async (run: () => Promise<AppData>) => {
      setLoading(true);
      try {
        setData(await run());
      } finally {
        setLoading(false);
      }
    },
    [setData],
  );
  const refreshAll = useCallback(() => runRefresh(() => command('refresh_all')), [runRefresh]);
  const refreshOne = useCallback((id: string) => runRefresh(() => command('refresh_station', { id })), [runRefresh]);

  const removeStation = useCallback(
    async (id: string) => {
      setData(await command('delete_station', { id }));
      onStationRemoved();
    },
    [setData, onStationRemoved],
  );

  const openStationConsole = useCallback(async (id: string) => {
    try {
      await openConsoleWithTrust(id, { stations: dataRef.current.stations, setOpeningConsoleId });
    } catch (error) {
      await showMessage(errorText(error), { title: CONSOLE_FAILED_TITLE, kind: 'error' }).catch(() => false);
    }
  }, []);

  // After a refused change the stored state comes back with a reload; only its failure is passed on.
  const reloadAfterFailure = useCallback(
    async (tag: string, error: unknown) => {
      console.error(tag, error);
      setData(await command('get_app_data'));
    },
    [setData],
  );

  const saveSettings = useCallback(
    async (settings: AppSettings) => {
      setData((current) => ({ ...current, settings }));
      pendingSaves.current += 1;
      let reply: AppData;
      try {
        reply = await command('save_settings', { settings });
      } catch (error) {
        pendingSaves.current -= 1;
        // A later change is on its way; its reply brings what is stored.
        if (pendingSaves.current > 0) console.error('[useStationActions] save_settings failed:', error);
        else await reloadAfterFailure('[useStationActions] save_settings failed:', error);
        return;
      }
      pendingSaves.current -= 1;
      // While a later change is on its way, the page keeps showing that change, not this reply's
      // older settings (a keystroke typed meanwhile would otherwise build on the older value).
      setData(pendingSaves.current > 0 ? (current) => ({ ...reply, settings: current.settings }) : reply);
    },
    [setData, reloadAfterFailure, pendingSaves],
  );

  const reorderStations = useCallback(
    async (draggedId: string, targetId: string) => {
      const next = reorderedStations(dataRef.current.stations, draggedId, targetId);
      if (!next) return;
      suppressStationsChangedRefresh(800);
      dataRef.current = { ...dataRef.current, stations: next };
      setData((current) => ({ ...current, stations: next }));
      try {
        setData(await command('reorder_stations', { stationIds: next.map((station) => station.id) }));
      } catch (error) {
        await reloadAfterFailure('[useStationActions] reorder_stations failed:', error);
      }
    },
    [setData, suppressStationsChangedRefresh, reloadAfterFailure],
  );

  return {
    loading,
    openingConsoleId,
    totals,
    refreshAll,
    refreshOne,
    removeStation,
    openStationConsole,
    saveSettings,
    reorderStations,
  };
}
