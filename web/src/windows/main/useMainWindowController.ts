// Creates every hook of the main page in a fixed order and hands each part of the frame its inputs.
import { createElement, useCallback, useEffect, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { command, onEvent } from '../../shared/bridge';
import { buildConfig } from '../../shared/buildConfig';
import { openExternalUrl } from '../../shared/externalUrl';
import { openExternalUrl as openUpdateLink } from '../../shared/update-popup';
import { ConfigTransferDialog } from './ConfigTransferDialog';
import { LocalCredentialCard } from './LocalCredentialCard';
import type { MainHeaderProps } from './MainHeader';
import type { MainPanelProps } from './MainPanelRouter';
import { useAppData } from './useAppData';
import { useConfigTransfer } from './useConfigTransfer';
import { useMainViewState } from './useMainViewState';
import { useStationActions } from './useStationActions';
import { useStationForm, useStationFormLayer } from './useStationForm';
import { useStationReviews } from './useStationReviews';
import { useUpdateCheck } from './useUpdateCheck';

const NO_WINDOW_DRAG = 'button, input, textarea, label';

// Update links may be plain http only to a loopback host; a refused or failed open is only logged.
const openLink = (url: string) =>
  void openUpdateLink(url, { allowHttpLoopback: true }).catch((error) => console.error('[SettingsPanel] open update link failed:', error));

// The header's and cards' refresh buttons let a failed refresh go: its result shows on the card.
const quietly = (run: Promise<unknown>) => void run.catch(() => {});

export function useMainWindowController() {
  const appData = useAppData();
  const { data, setData, snapshots, persistenceNotice, initialLoaded, suppressStationsChangedRefresh } = appData;
  const update = useUpdateCheck();
  const { runUpdateCheck } = update;
  useEffect(() => {
    void runUpdateCheck(true);
  }, [runUpdateCheck]);
  const view = useMainViewState(data, snapshots);
  // The page holds the balance history of the station whose detail or reviews are open.
  const { showHistory } = appData;
  const historyStationId = view.selectedStation?.id ?? null;
  useEffect(() => showHistory(historyStationId), [showHistory, historyStationId]);
  const actions = useStationActions({
    data,
    setData,
    snapshots,
    onStationRemoved: view.resetSelection,
    suppressStationsChangedRefresh,
    pendingSettingsSaves: appData.pendingSettingsSaves,
  });
  const { refreshOne, refreshAll, removeStation, openStationConsole, saveSettings, reorderStations } = actions;
  const stationForm = useStationForm({ setData, onRefreshStation: refreshOne });
  const reviews = useStationReviews({
    station: view.selectedStation,
    localStationReviews: data.localStationReviews,
    onLocalReviewSaved: setData,
  });

  const { resetSelection, setActivePanel, closeOverlays } = view;
  const { setShowForm } = stationForm;
  const resetViewState = useCallback(() => {
    closeOverlays();
    setShowForm(false);
  }, [closeOverlays, setShowForm]);
  const transfer = useConfigTransfer({ data, setData, resetViewState, onRefreshAll: refreshAll });
  const toggleSettingsView = useCallback(() => {
    resetSelection();
    setActivePanel((panel) => (panel === 'settings' ? 'overview' : 'settings'));
  }, [resetSelection, setActivePanel]);

  const settings = data.settings;
  const headerProps: MainHeaderProps = {
    title: view.title,
    alwaysOnTop: settings.alwaysOnTop,
    loading: actions.loading,
    showSettings: view.showSettings,
    onDragWindow: (event: ReactPointerEvent<HTMLElement>) => {
      if (event.button !== 0 || (event.target as Element).closest?.(NO_WINDOW_DRAG)) return;
      quietly(command('plugin:window|start_dragging'));
    },
    onOpenWebsite: () =>
      void openExternalUrl(buildConfig.websiteUrl, { allowedHosts: buildConfig.websiteHosts }).catch((error) =>
        console.error('[MainHeader] open website failed:', error),
      ),
    onMinimize: () => quietly(command('plugin:window|minimize')),
    onToggleAlwaysOnTop: () => quietly(saveSettings({ ...settings, alwaysOnTop: !settings.alwaysOnTop })),
    onRefreshAll: () => quietly(refreshAll()),
    onToggleSettings: toggleSettingsView,
    onClose: () => void command('hide_main_window').catch((error) => console.error('[MainHeader] hide_main_window failed:', error)),
  };

  const onRefreshStation = useCallback((id: string) => quietly(refreshOne(id)), [refreshOne]);
  const { addStation, editStation } = stationForm;
  const station = view.selectedStation;
  const panelProps: MainPanelProps = {
    showSettings: view.showSettings,
    showReviews: view.showReviews,
    settingsProps: {
      settings,
      transparencyPercent: view.transparencyPercent,
      transparencyFill: view.transparencyFill,
      stationCount: data.stations.length,
      persistenceNotice,
      onChangeSettings: saveSettings,
      updateCurrentVersionText: `v${update.updateInfo?.currentVersion ?? '读取中'}`,
      updateStatusText: update.updateStatusText,
      primaryUpdateLink: update.primaryUpdateLink,
      updateStatus: update.updateInfo?.status,
      isLatestVersionIgnored: update.isLatestVersionIgnored,
      checkingUpdates: update.checkingUpdates,
      onOpenPrimaryUpdateLink: () => openLink(update.primaryUpdateLink),
      onOpenFallbackUpdateLink: update.fallbackUpdateLink ? () => openLink(update.fallbackUpdateLink!) : undefined,
      onRestoreUpdateReminder: update.restoreUpdateReminder,
      onCheckUpdate: () => void runUpdateCheck(false),
      importingConfig: transfer.importingConfig,
      exportingConfig: transfer.exportingConfig,
      onImportConfig: () => void transfer.importConfig(),
      onExportConfig: () => void transfer.exportConfig(),
      onExportConfigQr: () => void transfer.exportConfigQr(),
      credentialCard: createElement(LocalCredentialCard),
      transferDialog: transfer.configTransferDialog
        ? createElement(ConfigTransferDialog, {
            dialog: transfer.configTransferDialog,
            onChange: transfer.onConfigTransferDialogChange,
            onConfirm: transfer.onConfigTransferDialogConfirm,
            onCancel: transfer.onConfigTransferDialogCancel,
          })
        : null,
    },
    reviewProps: {
      station,
      submitting: reviews.submitting,
      submitError: reviews.submitError,
      draft: reviews.draft,
      hasSubmitted: reviews.hasSubmitted,
      localReview: reviews.localReview,
      onDraftChange: reviews.setDraft,
      onSubmit: () =>
        void reviews.submitReview().then((submitted) => {
          if (submitted) view.backFromReviews();
        }),
      onBack: view.backFromReviews,
    },
    detailProps: station
      ? {
          station,
          snapshot: view.selectedSnapshot,
          balanceHistory: view.selectedBalanceHistory,
          trendHours: settings.statsRangeHours,
          hasSubmittedReview: reviews.hasSubmitted,
          openingConsole: actions.openingConsoleId === station.id,
          onBack: view.resetSelection,
          onRefresh: () => onRefreshStation(station.id),
          onOpenConsole: () => void openStationConsole(station.id),
          onEdit: () => editStation(station),
          onDelete: () => quietly(removeStation(station.id)),
          onOpenReview: () => view.openStationReviews(station.id),
        }
      : null,
    overviewProps: {
      stations: data.stations,
      snapshots,
      totals: actions.totals,
      loading: actions.loading,
      initialLoaded,
      onAdd: addStation,
      onOpen: view.openStation,
      onReorder: reorderStations,
      onRefresh: onRefreshStation,
    },
  };

  const formLayerProps = useStationFormLayer(stationForm);

  const [entranceKey, setEntranceKey] = useState(0);
  useEffect(() => onEvent('main-window-shown', () => setEntranceKey((key) => key + 1)), []);

  return {
    entranceKey,
    contentKey: view.contentKey,
    contentAnimationClass: view.contentAnimationClass,
    headerProps,
    panelProps,
    formLayerProps,
    qrExportPlan: transfer.qrExportPlan,
    qrImportOpen: transfer.qrImportOpen,
    onCloseQrExport: transfer.closeQrExport,
    onCloseQrImport: transfer.closeQrImport,
    onQrPayloadAssembled: transfer.onQrPayloadAssembled,
  };
}
