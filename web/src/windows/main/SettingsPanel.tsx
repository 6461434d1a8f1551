// The settings page. For now it shows the data file notice and the station count; its controls
// (saved at once through onChangeSettings) come with the settings work.
import type { AppSettings, PersistenceNotice } from '../../shared/records';

export interface SettingsPanelProps {
  settings: AppSettings;
  transparencyPercent: number;
  transparencyFill: number;
  stationCount: number;
  persistenceNotice: PersistenceNotice | null;
  onChangeSettings: (settings: AppSettings) => Promise<void>;
}

export function SettingsPanel({ stationCount, persistenceNotice }: SettingsPanelProps) {
  return (
    <div className="settings-panel h-full space-y-3 overflow-auto px-4 pb-4 scrollbar-hide">
      {persistenceNotice && (
        <div className="rounded-xl border border-amber-200 bg-amber-50 px-3 py-2 text-[11px] font-semibold text-amber-700">
          {persistenceNotice.message}
        </div>
      )}
      <div className="rounded-2xl border border-gray-100 bg-white p-4 text-xs text-gray-500 shadow-sm">已监控 {stationCount} 个站点</div>
    </div>
  );
}
