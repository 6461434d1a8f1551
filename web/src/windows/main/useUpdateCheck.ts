// The main page's update check: the latest result for the settings page, the version the user chose
// to ignore (shared with the update window through local storage), and the update window kept in
// step with both. The check itself and the window rules are the shared update module's.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../shared/bridge';
import {
  IGNORED_UPDATE_VERSION_KEY,
  getIgnoredUpdateVersion,
  getReleaseLinks,
  runUpdateCheckAtLoad,
  setIgnoredUpdateVersion,
  syncUpdateWindow,
  type UpdateCheckResult,
} from '../../shared/update-popup';

// Whether the result offers an update the user has chosen to ignore.
export function isIgnoredUpdate(info: UpdateCheckResult | null, ignoredVersion: string | null): boolean {
  return !!info?.manifest && info.status === 'available' && ignoredVersion === info.manifest.latestVersion;
}

// The sentence under the current version in the settings page.
export function updateStatusSentence(info: UpdateCheckResult | null, ignored: boolean): string {
  if (!info) return '启动后会自动检查一次更新。';
  if (info.status === 'unconfigured') return '未配置更新服务';
  if (info.status === 'error') return `更新检查失败：${info.errorMessage || '未知错误'}`;
  const manifest = info.manifest;
  if (info.status === 'required' && manifest) return `当前版本低于最低支持版本 v${manifest.minSupportedVersion}，需要尽快升级。`;
  if (info.status === 'available' && manifest) {
    return ignored
      ? `新版本 v${manifest.latestVersion} 已被忽略，可手动更新或恢复提醒。`
      : `发现新版本 v${manifest.latestVersion}，启动时会弹窗提醒。`;
  }
  return `当前已是最新版本 v${info.currentVersion}。`;
}

export interface UpdateCheck {
  updateInfo: UpdateCheckResult | null;
  checkingUpdates: boolean;
  primaryUpdateLink: string;
  fallbackUpdateLink: string | undefined;
  isLatestVersionIgnored: boolean;
  updateStatusText: string;
  runUpdateCheck: (silent: boolean) => Promise<void>;
  restoreUpdateReminder: () => void;
}

export function useUpdateCheck(): UpdateCheck {
  const [updateInfo, setUpdateInfo] = useState<UpdateCheckResult | null>(null);
  const [checkingUpdates, setCheckingUpdates] = useState(false);
  const [ignoredVersion, setIgnoredVersion] = useState<string | null>(getIgnoredUpdateVersion);
  const infoRef = useRef<UpdateCheckResult | null>(null);

  const runUpdateCheck = useCallback(async (silent: boolean) => {
    if (!silent) setCheckingUpdates(true);
    try {
      // The shared check forgets the ignored version on "none" or "required" and syncs the window
      // (its failure only logged); the hook then takes the stored value, which another window may
      // have changed meanwhile.
      const result = await runUpdateCheckAtLoad();
      infoRef.current = result;
      setUpdateInfo(result);
      setIgnoredVersion(getIgnoredUpdateVersion());
    } finally {
      if (!silent) setCheckingUpdates(false);
    }
  }, []);

  const restoreUpdateReminder = useCallback(() => {
    setIgnoredUpdateVersion(null);
    setIgnoredVersion(null);
    const info = infoRef.current;
    if (!info) return;
    syncUpdateWindow(info, null).catch((error) => console.error('[useUpdateCheck] 同步更新窗口失败:', errorText(error)));
  }, []);

  // A version ignored in the update window shows here at once.
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === IGNORED_UPDATE_VERSION_KEY || event.key === null) setIgnoredVersion(getIgnoredUpdateVersion());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);

  const links = useMemo(() => (updateInfo?.manifest ? getReleaseLinks(updateInfo.manifest) : []), [updateInfo]);
  const isLatestVersionIgnored = isIgnoredUpdate(updateInfo, ignoredVersion);

  return {
    updateInfo,
    checkingUpdates,
    primaryUpdateLink: links[0]?.url ?? '',
    fallbackUpdateLink: links[1]?.url,
    isLatestVersionIgnored,
    updateStatusText: updateStatusSentence(updateInfo, isLatestVersionIgnored),
    runUpdateCheck,
    restoreUpdateReminder,
  };
}
