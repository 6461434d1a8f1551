// The update window: an available or a required update, its notes and download links.
import { useEffect, useRef, useState } from 'react';
import { CircleArrowUp, RefreshCw, ShieldAlert } from 'lucide-react';
import { command, errorText, onEvent } from '../../shared/bridge';
import type { UpdateWindowPayload } from '../../shared/records';
import {
  GlassNoticeCard,
  NoticeFrame,
  noticeSecondaryButtonStyle,
  noticeWindowSizes,
  resolveNoticeTheme,
  usePageClass,
  useFitWindow,
} from '../../shared/GlassNoticeCard';
import {
  buildUpdateWindowPayload,
  checkForUpdates,
  getUpdateWindowPayload,
  hideUpdateWindow,
  openExternalUrl,
  setIgnoredUpdateVersion,
} from '../../shared/update-popup';

export function updateTitle(payload: UpdateWindowPayload | null): string {
  if (!payload) return '更新提示';
  return payload.mode === 'required' ? 'Quibrelle 必须更新' : 'Quibrelle 有可用更新';
}

export function updateMessage(payload: UpdateWindowPayload | null): string {
  if (!payload) return '暂无需要展示的更新提醒。';
  if (payload.mode === 'required') {
    return `当前版本 ${payload.currentVersion} 已低于最低支持版本 ${payload.minSupportedVersion}，需要先升级到 ${payload.latestVersion} 或更高版本。`;
  }
  return `Quibrelle ${payload.latestVersion} 现已可用，你当前是 ${payload.currentVersion}。是否现在下载？`;
}

const logFailure = (what: string) => (error: unknown) => console.error(`[update] ${what}:`, errorText(error));

export function UpdatePage() {
  const [payload, setPayload] = useState<UpdateWindowPayload | null>(null);
  const [checking, setChecking] = useState(false);
  const cardRef = useRef<HTMLDivElement>(null);
  usePageClass('update-page');
  useFitWindow(cardRef, noticeWindowSizes.update, [payload, checking]);

  useEffect(() => {
    let mounted = true;
    let eventArrived = false;
    const unlisten = onEvent('update-popup-data', (next) => {
      eventArrived = true;
      setPayload(next ?? null);
    });
    getUpdateWindowPayload().then((answer) => {
      if (mounted && !eventArrived) setPayload(answer);
    });
    return () => {
      mounted = false;
      unlisten();
    };
  }, []);

  const required = payload?.mode === 'required';
  const theme = resolveNoticeTheme(required ? 'warning' : 'info');
  const notes = payload?.notes ?? [];
  const fallback = payload?.fallbackUpdateLink ?? '';

  const open = (link: string | null | undefined) => {
    openExternalUrl(link ?? '', { allowHttpLoopback: true }).catch(logFailure('打开链接失败'));
  };
  const later = () => {
    hideUpdateWindow(false).catch(logFailure('隐藏更新窗口失败'));
  };
  const ignore = () => {
    if (payload) setIgnoredUpdateVersion(payload.latestVersion);
    later();
  };
  const recheck = async () => {
    setChecking(true);
    try {
      const next = buildUpdateWindowPayload(await checkForUpdates());
      if (!next) {
        setPayload(null);
        await hideUpdateWindow(true);
      } else {
        setPayload(next);
        await command('show_update_window', { payload: next });
      }
    } catch (error) {
      logFailure('重新检查失败')(error);
    } finally {
      setChecking(false);
    }
  };

  const secondary = 'h-9 rounded-[12px] px-[14px] text-[12px] font-medium transition duration-200';
  const fallbackButton = fallback ? (
    <button type="button" className={secondary} style={noticeSecondaryButtonStyle} onClick={() => open(fallback)}>
      备用链接
    </button>
  ) : null;
  const primary = (
    <button
      type="button"
      className="h-9 rounded-[12px] px-4 text-[12px] font-medium transition duration-200 hover:brightness-[1.04]"
      style={theme.button}
      onClick={() => open(payload?.primaryUpdateLink)}
    >
      立即更新
    </button>
  );
  const footer = !payload ? undefined : required ? (
    <>
      <button
        type="button"
        className={`${secondary} flex items-center disabled:opacity-70`}
        style={noticeSecondaryButtonStyle}
        disabled={checking}
        onClick={recheck}
      >
        <RefreshCw size={13} className={`mr-1 ${checking ? 'animate-spin-slow' : ''}`} aria-hidden="true" />
        {checking ? '检查中' : '重新检查'}
      </button>
      {fallbackButton}
      {primary}
    </>
  ) : (
    <>
      <button type="button" className={secondary} style={noticeSecondaryButtonStyle} onClick={ignore}>
        忽略本次
      </button>
      <button type="button" className={secondary} style={noticeSecondaryButtonStyle} onClick={later}>
        稍后提醒
      </button>
      {fallbackButton}
      {primary}
    </>
  );

  const Icon = required ? ShieldAlert : CircleArrowUp;
  return (
    <NoticeFrame>
      <GlassNoticeCard
        cardRef={cardRef}
        maxWidthClass="max-w-[508px]"
        eyebrow="Update"
        title={updateTitle(payload)}
        themeName={theme.name}
        icon={<Icon size={17} style={theme.icon} aria-hidden="true" />}
        footer={footer}
      >
        <div className="flex flex-col gap-3">
          <p className="text-[12px] leading-6 break-words [overflow-wrap:anywhere]" data-update-message="">
            {updateMessage(payload)}
          </p>
          {notes.length > 0 ? (
            <div>
              <div className="text-[11px] font-medium uppercase tracking-[0.14em] text-[#94a3b8]">
                {required ? '升级说明' : '更新内容'}
              </div>
              <ul className="mt-2 flex max-h-[188px] flex-col gap-2 overflow-y-auto pr-1" data-update-notes="">
                {notes.map((note, index) => (
                  <li
                    key={index}
                    className="flex items-start rounded-[16px] px-3 py-2"
                    style={{ border: '1px solid rgba(255,255,255,0.5)', boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.55)' }}
                  >
                    <span className="mt-[10px] h-[6px] w-[6px] shrink-0 rounded-full bg-[#94a3b8]/70" />
                    <span className="ml-2 text-[12px] leading-6 text-[rgb(51,65,85)] break-words [overflow-wrap:anywhere]">{note}</span>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          {payload?.errorMessage ? (
            <div
              className="rounded-[16px] px-3 py-2 text-[12px] leading-6 text-[#92400e]"
              style={{ border: '1px solid rgba(253,230,138,0.8)' }}
            >
              最近一次检查提示：{payload.errorMessage}
            </div>
          ) : null}
        </div>
      </GlassNoticeCard>
    </NoticeFrame>
  );
}
