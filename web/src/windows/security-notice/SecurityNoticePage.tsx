// The data-security notice: how local data is protected, until the user acknowledges it once.
import { useRef } from 'react';
import { ShieldAlert } from 'lucide-react';
import { command, errorText } from '../../shared/bridge';
import {
  FrostedNoticeCard,
  FrostedNoticeHeading,
  NoticeFrame,
  noticeWindowSizes,
  useFitWindow,
} from '../../shared/GlassNoticeCard';

export const SECURITY_NOTICE_ITEMS = [
  '本应用会在本地存储站点配置、API Key、Cookie 等敏感信息，请勿将配置文件分享给他人。',
  '数据使用当前设备的机器指纹加密，更换硬件设备后将无法解密原有数据。',
  '建议定期通过「导出配置」功能备份数据，并妥善保管导出文件及密钥。',
] as const;

export function SecurityNoticePage() {
  const cardRef = useRef<HTMLDivElement>(null);
  useFitWindow(cardRef, noticeWindowSizes.securityNotice, []);

  const acknowledge = () => {
    command('acknowledge_security_notice').catch((error) =>
      console.error('[security-notice] 确认失败:', errorText(error)),
    );
  };

  return (
    <NoticeFrame>
      <FrostedNoticeCard cardRef={cardRef} maxWidthClass="max-w-[388px]" tint="rgba(245,250,255,0.96)">
        <FrostedNoticeHeading
          className="flex items-center"
          icon={<ShieldAlert size={16} color="#60a5fa" aria-hidden="true" />}
          badgeBorder="rgba(219,234,254,0.7)"
          badgeGradient={['#eff6ff', '#dbeafe']}
          eyebrowClass="text-[#60a5fa]/90"
          eyebrow="Security Notice"
          title="数据安全提示"
        />
        <ol className="mt-3 flex flex-col gap-[6px]">
          {SECURITY_NOTICE_ITEMS.map((text, index) => (
            <li
              key={index}
              className="flex items-start rounded-[18px] px-3 py-2"
              style={{ border: '1px solid rgba(229,231,235,0.85)', boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.88)' }}
            >
              <span className="mt-[1px] flex h-4 w-4 shrink-0 items-center justify-center rounded-full bg-[#eff6ff] text-[9px] font-bold text-[#60a5fa]">
                {index + 1}
              </span>
              <span className="ml-2 text-[11px] leading-[1.55] text-[#4b5563]">{text}</span>
            </li>
          ))}
        </ol>
        <div className="mt-3 flex justify-end">
          <button
            type="button"
            onClick={acknowledge}
            className="h-8 rounded-[12px] px-[14px] text-[11px] font-bold text-white transition duration-200 hover:brightness-[1.03]"
            style={{ background: 'linear-gradient(180deg, #60a5fa, #3b82f6)', boxShadow: '0 6px 14px rgba(59,130,246,0.24)' }}
          >
            我已知晓
          </button>
        </div>
      </FrostedNoticeCard>
    </NoticeFrame>
  );
}
