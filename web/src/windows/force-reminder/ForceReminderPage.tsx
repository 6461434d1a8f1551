// A reminder pushed by the vendor service, shown until the user acknowledges it.
import { useEffect, useRef, useState } from 'react';
import { BellRing } from 'lucide-react';
import { errorText, onEvent } from '../../shared/bridge';
import type { ForceReminderPayload } from '../../shared/records';
import { GlassNoticeCard, NoticeFrame, noticeWindowSizes, resolveNoticeTheme, useFitWindow } from '../../shared/GlassNoticeCard';
import { acknowledgeForceReminder, getForceReminderPayload } from '../../shared/forceReminder';

export function ForceReminderPage() {
  const [payload, setPayload] = useState<ForceReminderPayload | null>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  useFitWindow(cardRef, noticeWindowSizes.forceReminder, [payload?.content, payload?.updatedAt]);

  useEffect(() => {
    let mounted = true;
    getForceReminderPayload().then(
      (answer) => mounted && setPayload(answer),
      (error) => console.error('[force-reminder] 读取提醒失败:', errorText(error)),
    );
    const unlisten = onEvent('force-reminder-data', (next) => setPayload(next ?? null));
    return () => {
      mounted = false;
      unlisten();
    };
  }, []);

  const acknowledge = async () => {
    try {
      await acknowledgeForceReminder();
    } catch (error) {
      console.error('[force-reminder] 确认提醒失败:', errorText(error));
    }
    setPayload(null);
  };

  const theme = resolveNoticeTheme(payload?.type);
  const content = payload?.content ?? '';
  return (
    <NoticeFrame>
      <GlassNoticeCard
        cardRef={cardRef}
        eyebrow="Reminder"
        title="启动提醒"
        themeName={payload?.type}
        icon={<BellRing size={17} style={theme.icon} aria-hidden="true" />}
        footer={
          <button
            type="button"
            onClick={acknowledge}
            className="h-9 rounded-[12px] px-4 text-[12px] font-medium transition duration-200 hover:brightness-[1.04]"
            style={theme.button}
          >
            知道了
          </button>
        }
      >
        <div
          className="notice-selectable whitespace-pre-wrap break-words text-[12px] leading-6 [overflow-wrap:anywhere]"
          data-reminder-content=""
        >
          {content === '' ? '暂无提醒内容' : content}
        </div>
      </GlassNoticeCard>
    </NoticeFrame>
  );
}
