// Which panel fills the main window: the overview, a station's detail, the settings or a station's
// reviews; and what the frame derives from that (title, animation, content key).
import { useCallback, useMemo, useState } from 'react';
import type { AppData, BalanceSnapshot } from '../../shared/records';
import { selectStationBalanceHistory } from './history';

export type ActivePanel = 'overview' | 'settings' | 'reviews';
export type CurrentView = 'overview' | 'detail' | 'settings' | 'reviews';

// The lowest opacity of the panels (the core keeps saved and imported settings within
// [MIN_OPACITY, 1] too): below it the widget's text no longer reads against the desktop. The
// transparency slider therefore ends at TRANSPARENCY_MAX per cent.
export const MIN_OPACITY = 0.58;
export const TRANSPARENCY_MAX = Math.round((1 - MIN_OPACITY) * 100);

// The slider's position in per cent of transparency, and how much of its track that fills.
export function transparencyOf(opacity: number) {
  const clamp = (value: number, max: number) => Math.min(max, Math.max(0, value));
  const transparencyPercent = clamp(Math.round((1 - opacity) * 100), TRANSPARENCY_MAX);
  const transparencyFill = clamp(Math.round((transparencyPercent / TRANSPARENCY_MAX) * 100), 100);
  return { transparencyPercent, transparencyFill };
}

export function useMainViewState(data: AppData, snapshots: ReadonlyMap<string, BalanceSnapshot>) {
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [activePanel, setActivePanel] = useState<ActivePanel>('overview');

  const selectedStation = useMemo(
    () => (selectedId === null ? undefined : data.stations.find((station) => station.id === selectedId)),
    [data.stations, selectedId],
  );
  const selectedSnapshot = selectedStation ? snapshots.get(selectedStation.id) : undefined;
  const statsRangeHours = data.settings.statsRangeHours;
  const selectedBalanceHistory = useMemo(
    () => (selectedStation ? selectStationBalanceHistory(data.balanceHistory, selectedStation.id, statsRangeHours) : []),
    [data.balanceHistory, selectedStation, statsRangeHours],
  );

  const showSettings = activePanel === 'settings';
  const showReviews = activePanel === 'reviews';
  const currentView: CurrentView = showSettings ? 'settings' : showReviews ? 'reviews' : selectedStation ? 'detail' : 'overview';
  const contentKey = `${currentView}-${selectedId ?? 'overview'}`;
  const contentAnimationClass = currentView === 'detail' ? 'animate-page-in-right' : 'animate-page-in-left';
  const title =
    currentView === 'settings' ? '偏好设置' : currentView === 'reviews' ? '站点评价' : currentView === 'detail' ? selectedStation!.name : 'Quibrelle';
  const { transparencyPercent, transparencyFill } = transparencyOf(data.settings.opacity);

  const resetSelection = useCallback(() => setSelectedId(null), []);
  const closeOverlays = useCallback(() => {
    setSelectedId(null);
    setActivePanel('overview');
  }, []);
  const openStation = useCallback((id: string) => {
    setActivePanel('overview');
    setSelectedId(id);
  }, []);
  const openStationReviews = useCallback((id: string) => {
    setSelectedId(id);
    setActivePanel('reviews');
  }, []);
  const backFromReviews = useCallback(() => setActivePanel('overview'), []);

  return {
    selectedId,
    setSelectedId,
    activePanel,
    setActivePanel,
    showSettings,
    showReviews,
    selectedStation,
    selectedSnapshot,
    selectedBalanceHistory,
    currentView,
    contentKey,
    contentAnimationClass,
    title,
    transparencyPercent,
    transparencyFill,
    resetSelection,
    closeOverlays,
    openStation,
    openStationReviews,
    backFromReviews,
  };
}

export type MainViewState = ReturnType<typeof useMainViewState>;
