// The low-balance alert: up to three stations whose balance fell to their threshold, and how many
// more there are.
import { useEffect, useRef, useState } from 'react';
import { ExternalLink, TriangleAlert, X } from 'lucide-react';
import { command, errorText, onEvent } from '../../shared/bridge';
import type { LowBalanceAlertItem, LowBalanceAlertPayload } from '../../shared/records';
import {
  FrostedNoticeCard,
  FrostedNoticeHeading,
  NoticeFrame,
  noticeWindowSizes,
  useFitWindow,
} from '../../shared/GlassNoticeCard';

export const SHOWN_ITEMS = 3;

// The item's currency text as sent, then the amount with two decimals ("CNY1.50", "¥-0.50").
export function alertMoney(amount: number, currency: string | null | undefined): string {
  const value = typeof amount === 'number' && Number.isFinite(amount) ? amount : 0;
  return `${currency ? currency : '$'}${value.toFixed(2)}`;
}

export function alertView(payload: LowBalanceAlertPayload | null) {
  const items: LowBalanceAlertItem[] = Array.isArray(payload?.items) ? payload.items : [];
  const shown = items.slice(0, SHOWN_ITEMS);
  const total = typeof payload?.totalCount === 'number' ? payload.totalCount : items.length;
  const hidden = Math.max(0, total - shown.length);
  const title = typeof payload?.totalCount === 'number' && payload.totalCount !== 0 ? `${payload.totalCount} 个站点余额不足` : '低余额提醒';
  return { items, shown, hidden, title };
}

const rowStyle = { border: '1px solid rgba(229,231,235,0.85)', boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.88)' };

export function LowBalanceAlertPage() {
  const [payload, setPayload] = useState<LowBalanceAlertPayload | null>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const view = alertView(payload);
  useFitWindow(cardRef, noticeWindowSizes.lowBalanceAlert, [view.hidden, view.items.length, payload?.totalCount, view.shown.length]);

  useEffect(() => {
    let mounted = true;
    command('get_low_balance_alert_payload').then(
      (answer) => mounted && setPayload(answer ?? null),
      (error) => console.error('[low-balance-alert] 读取提醒失败:', errorText(error)),
    );
    const unlisten = onEvent('low-balance-alert-data', (next) => setPayload(next ?? null));
    return () => {
      mounted = false;
      unlisten();
    };
  }, []);

  const dismiss = async () => {
    try {
      await command('hide_low_balance_alert_window');
    } catch (error) {
      console.error('[low-balance-alert] 关闭提醒失败:', errorText(error));
    }
    setPayload(null);
  };

  const openMain = async () => {
    await dismiss();
    try {
      await command('show_main_window');
    } catch (error) {
      console.error('[low-balance-alert] 打开主界面失败:', errorText(error));
    }
  };

  return (
    <NoticeFrame clip>
      <FrostedNoticeCard cardRef={cardRef} maxWidthClass="max-w-[348px]" tint="rgba(255,251,245,0.96)">
        <div className="flex items-start justify-between gap-3">
          <FrostedNoticeHeading
            className="flex min-w-0 items-start"
            icon={<TriangleAlert size={16} color="#fbbf24" aria-hidden="true" />}
            badgeBorder="rgba(254,243,199,0.7)"
            badgeGradient={['#fff7ed', '#fffbeb']}
            eyebrowClass="text-[#fbbf24]/90"
            eyebrow="Low Balance"
            title={view.title}
          >
            <div className="mt-1 text-[11px] leading-4 text-[#6b7280]/90">正在汇总本轮新触发的低余额站点，请尽快处理。</div>
          </FrostedNoticeHeading>
          <button
            type="button"
            aria-label="关闭提醒"
            title="关闭提醒"
            onClick={dismiss}
            className="group flex h-7 w-7 shrink-0 items-center justify-center rounded-[12px] bg-white/75 transition-colors duration-200 hover:bg-[#f3f4f6]"
            style={{ boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.9)' }}
          >
            <X size={14} className="text-[#9ca3af] transition-colors duration-200 group-hover:text-[#4b5563]" aria-hidden="true" />
          </button>
        </div>
        <div className="mt-3 flex flex-col gap-[6px]" data-alert-list="">
          {view.shown.length === 0 ? (
            <div className="rounded-[18px] px-3 py-3 text-center text-[11px] font-semibold text-[#9ca3af]" style={rowStyle}>
              暂无低余额数据
            </div>
          ) : (
            view.shown.map((item) => (
              <div key={item.stationId} className="flex items-center gap-2 rounded-[18px] px-3 py-2" style={rowStyle} data-alert-row="">
                <div className="min-w-0 flex-1">
                  <div className="truncate text-[11px] font-bold text-[#1f2937]" title={item.stationName || undefined}>
                    {item.stationName || '未命名站点'}
                  </div>
                  <div className="mt-[2px] flex items-center gap-[6px] text-[10px] font-semibold text-[#9ca3af]">
                    <span>余额 {alertMoney(item.currentBalance, item.currency)}</span>
                    <span className="text-[#d1d5db]">/</span>
                    <span>阈值 {alertMoney(item.threshold, item.currency)}</span>
                  </div>
                </div>
                <span className="shrink-0 rounded-full bg-[#fffbeb] px-2 py-[2px] text-[10px] font-bold text-[#f59e0b]">低余额</span>
              </div>
            ))
          )}
          {view.hidden > 0 ? (
            <div className="px-1 text-right text-[10px] font-semibold text-[#9ca3af]">还有 {view.hidden} 个站点未展开</div>
          ) : null}
        </div>
        <div className="mt-3 flex justify-end gap-2">
          <button
            type="button"
            onClick={openMain}
            className="flex h-8 items-center rounded-[12px] bg-white/85 px-3 text-[11px] font-bold text-[#4b5563] transition-colors duration-200 hover:bg-[#f9fafb]"
            style={{ border: '1px solid rgba(229,231,235,0.9)', boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.85)' }}
          >
            <ExternalLink size={12} className="mr-1" aria-hidden="true" />
            打开主界面
          </button>
          <button
            type="button"
            onClick={dismiss}
            className="h-8 rounded-[12px] px-[14px] text-[11px] font-bold text-white transition duration-200 hover:brightness-[1.03]"
            style={{ background: 'linear-gradient(180deg, #fbbf24, #f59e0b)', boxShadow: '0 6px 14px rgba(245,158,11,0.24)' }}
          >
            知道了
          </button>
        </div>
      </FrostedNoticeCard>
    </NoticeFrame>
  );
}
