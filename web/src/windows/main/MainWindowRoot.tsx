// The main window's page: a white panel with the header and the content area (recreated whenever
// the view or the selected station changes), the station editor above it, and the QR export dialog
// above everything while an export is shown.
import { useEffect, useRef } from 'react';
import { ConfigQrExportDialog } from './ConfigQrExportDialog';
import { MainHeader } from './MainHeader';
import { MainPanelRouter } from './MainPanelRouter';
import { StationEditorLayer } from './StationEditor';
import { useMainWindowController } from './useMainWindowController';

export function MainWindowRoot() {
  const { entranceKey, contentKey, contentAnimationClass, headerProps, panelProps, formLayerProps, qrExportPlan, onCloseQrExport } =
    useMainWindowController();
  const panelRef = useRef<HTMLDivElement>(null);

  // Replays the entrance each time the hidden window is shown again.
  useEffect(() => {
    const panel = panelRef.current;
    if (entranceKey === 0 || !panel) return;
    panel.classList.remove('animate-main-entrance');
    void panel.offsetWidth;
    panel.classList.add('animate-main-entrance');
  }, [entranceKey]);

  return (
    <main className="flex min-h-screen flex-col bg-transparent">
      <div ref={panelRef} className="main-panel flex min-h-0 flex-1 flex-col overflow-hidden bg-white animate-main-entrance">
        <MainHeader {...headerProps} />
        <div key={contentKey} className={`main-content min-h-0 flex-1 overflow-hidden ${contentAnimationClass}`} data-view={contentKey}>
          <MainPanelRouter {...panelProps} />
        </div>
      </div>
      <StationEditorLayer {...formLayerProps} />
      {qrExportPlan && <ConfigQrExportDialog plan={qrExportPlan} onClose={onCloseQrExport} />}
    </main>
  );
}
