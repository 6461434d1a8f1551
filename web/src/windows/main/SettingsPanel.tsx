// The settings page: one scrolling column of four sections. The first two edit the settings, each
// change saved at once through onChangeSettings (no save button, no cancel); the third shows the
// data file's state and the configuration transfer; the fourth the update check. The page keeps no
// state of its own.
import type { CSSProperties, ReactNode } from 'react';
import { Download, Layers, QrCode, TriangleAlert, Upload } from 'lucide-react';
import type { AppSettings, PersistenceNotice } from '../../shared/records';
import type { UpdateStatus } from '../../shared/update-popup';
import { NumberInput, numberFromField } from './NumberInput';
import { MIN_OPACITY, TRANSPARENCY_MAX } from './useMainViewState';

export interface SettingsPanelProps {
  settings: AppSettings;
  transparencyPercent: number;
  transparencyFill: number;
  stationCount: number;
  persistenceNotice: PersistenceNotice | null;
  onChangeSettings: (settings: AppSettings) => Promise<void>;

  // The update check.
  updateCurrentVersionText: string;
  updateStatusText: string;
  primaryUpdateLink: string;
  updateStatus: UpdateStatus | undefined;
  isLatestVersionIgnored: boolean;
  checkingUpdates: boolean;
  onOpenPrimaryUpdateLink: () => void;
  onOpenFallbackUpdateLink?: () => void;
  onRestoreUpdateReminder: () => void;
  onCheckUpdate: () => void;

  // The configuration transfer: its buttons (a button without its action stays disabled), the local
  // credential card, and the transfer's dialog while one is open.
  importingConfig: boolean;
  exportingConfig: boolean;
  onImportConfig?: () => void;
  onExportConfig?: () => void;
  onExportConfigQr?: () => void;
  credentialCard?: ReactNode;
  transferDialog?: ReactNode;
}

// The stored opacity for a slider position (the slider shows transparency in per cent).
export function opacityFromSlider(value: number): number {
  return Math.max(MIN_OPACITY, Math.min(1, 1 - value / 100));
}

// The stored concurrency: the number kept within 1..10; an empty or zero field gives 1.
export function concurrencyFromField(text: string): number {
  const value = numberFromField(text);
  return Math.min(10, Math.max(1, value || 1));
}

// The three number fields of the refresh section, in order. Their bounds only bound the stepper.
const NUMBER_FIELDS: Array<{
  setting: 'globalRefreshIntervalSec' | 'refreshConcurrency' | 'statsRangeHours';
  label: string;
  min: number;
  max?: number;
  parse: (text: string) => number;
}> = [
  { setting: 'globalRefreshIntervalSec', label: '刷新间隔（秒）', min: 15, parse: numberFromField },
  { setting: 'refreshConcurrency', label: '刷新并发数', min: 1, max: 10, parse: concurrencyFromField },
  { setting: 'statsRangeHours', label: '统计范围', min: 1, parse: numberFromField },
];

export function SettingsSection({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="settings-section space-y-2.5" data-title={title}>
      <div className="px-0.5">
        <h2 className="text-[11px] font-extrabold uppercase tracking-[0.18em] text-gray-400">{title}</h2>
        {description && <p className="mt-0.5 text-[10px] text-gray-400">{description}</p>}
      </div>
      {children}
    </section>
  );
}

const card = 'rounded-2xl border border-gray-100 bg-white shadow-sm';

function NumberField({
  label,
  name,
  value,
  min,
  max,
  onValue,
}: {
  label: string;
  name: string;
  value: number;
  min: number;
  max?: number;
  onValue: (text: string) => void;
}) {
  return (
    <label className={`${card} flex min-w-0 flex-col gap-1.5 px-3 py-2.5`}>
      <span className="truncate text-[10px] font-bold text-gray-500">{label}</span>
      <NumberInput
        name={name}
        min={min}
        max={max}
        value={value}
        onText={onValue}
        className="w-full min-w-0 rounded-lg border border-gray-200 bg-gray-50 px-2 py-1 text-[13px] font-bold text-gray-900 outline-none focus:border-primary-300 focus:bg-white focus:ring-2 focus:ring-primary-100"
      />
    </label>
  );
}

// A hidden checkbox drawn as a 40 × 24 track with a 16 px knob that moves right when on; the
// enclosing label is its accessible name and the part that is clicked.
function SwitchControl({ name, checked, onToggle }: { name: string; checked: boolean; onToggle: (checked: boolean) => void }) {
  return (
    <>
      <input
        type="checkbox"
        name={name}
        className="peer sr-only"
        checked={checked}
        onChange={(event) => onToggle(event.target.checked)}
      />
      <span
        aria-hidden="true"
        className="settings-switch h-6 w-10 rounded-full bg-gray-200 transition-colors duration-200 peer-checked:bg-primary-500 peer-focus-visible:ring-2 peer-focus-visible:ring-primary-200"
      />
      <span
        aria-hidden="true"
        className="absolute top-1 left-1 h-4 w-4 rounded-full bg-white shadow-sm transition-transform duration-200 peer-checked:translate-x-4"
      />
    </>
  );
}

function SwitchCard({
  label,
  hint,
  icon,
  setting: name,
  checked,
  wholeCard = false,
  onToggle,
}: {
  label: string;
  hint?: string;
  icon?: ReactNode;
  setting: string;
  checked: boolean;
  wholeCard?: boolean;
  onToggle: (checked: boolean) => void;
}) {
  const text = (
    <span className="min-w-0 flex-1">
      <span className="flex items-center gap-1.5 text-xs font-bold text-gray-800">
        {icon}
        {label}
      </span>
      {hint && <span className="mt-0.5 block text-[10px] leading-relaxed text-gray-400">{hint}</span>}
    </span>
  );
  const look = `${card} settings-switch-card flex items-center gap-3 px-4 py-3`;
  if (wholeCard) {
    return (
      <label className={`${look} cursor-pointer`} data-setting={name} aria-label={label}>
        {text}
        <span className="relative inline-flex shrink-0">
          <SwitchControl name={name} checked={checked} onToggle={onToggle} />
        </span>
      </label>
    );
  }
  return (
    <div className={look} data-setting={name}>
      {text}
      <label className="relative inline-flex shrink-0 cursor-pointer" aria-label={label}>
        <SwitchControl name={name} checked={checked} onToggle={onToggle} />
      </label>
    </div>
  );
}

type SwitchSetting = 'autoLaunchEnabled' | 'widgetEnabled' | 'widgetAutoHideEnabled' | 'lowBalancePopupEnabled';

// The four switches of the window section, in order; the widget's card is clickable as a whole.
const SWITCHES: Array<{ setting: SwitchSetting; label: string; hint?: string; icon?: ReactNode; wholeCard?: boolean }> = [
  { setting: 'autoLaunchEnabled', label: '开机自启动', hint: '默认开启，登录系统后自动启动 Quibrelle，支持在这里关闭' },
  {
    setting: 'widgetEnabled',
    label: '悬浮窗',
    icon: <Layers size={14} className="text-primary-500" aria-hidden="true" />,
    wholeCard: true,
  },
  { setting: 'widgetAutoHideEnabled', label: '贴边自动隐藏', hint: '默认关闭，开启后悬浮窗贴到屏幕边缘会自动缩进隐藏' },
  { setting: 'lowBalancePopupEnabled', label: '低余额弹窗', hint: '默认关闭，余额首次低于阈值时弹窗提醒' },
];

function SmallButton({
  children,
  onClick,
  disabled = false,
  primary = false,
  className = '',
}: {
  children: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  primary?: boolean;
  className?: string;
}) {
  const look = primary
    ? 'bg-primary-500 text-white hover:bg-primary-600'
    : 'border border-gray-200 bg-white text-gray-600 hover:bg-gray-100';
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled || !onClick}
      className={`flex h-7 items-center gap-1 rounded-lg px-3 text-[11px] font-bold transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${look} ${className}`}
    >
      {children}
    </button>
  );
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { settings, onChangeSettings } = props;
  // A refused save reloads the stored settings; when that reload fails as well, the page keeps the
  // change and the failure goes to the console, as the page's other failures do.
  const change = (patch: Partial<AppSettings>) =>
    void onChangeSettings({ ...settings, ...patch }).catch((error) => console.error('[SettingsPanel] settings save failed:', error));
  const transferBusy = props.importingConfig || props.exportingConfig;
  const showLinks = props.primaryUpdateLink !== '' && props.updateStatus !== undefined && props.updateStatus !== 'none';
  const noticeTone = props.persistenceNotice?.level === 'error' ? 'rose' : 'amber';

  return (
    <div className="settings-panel stagger-children h-full space-y-5 overflow-auto px-4 pt-1 pb-6 scrollbar-hide">
      <SettingsSection title="刷新与统计" description="控制数据刷新频率、并发和图表统计范围">
        <div className="grid grid-cols-3 gap-2">
          {NUMBER_FIELDS.map(({ setting, label, min, max, parse }) => (
            <NumberField
              key={setting}
              label={label}
              name={setting}
              min={min}
              max={max}
              value={settings[setting]}
              onValue={(text) => change({ [setting]: parse(text) })}
            />
          ))}
        </div>
      </SettingsSection>

      <SettingsSection title="窗口与提醒" description="控制悬浮窗显示方式和常用提醒行为">
        <div className="space-y-2">
          <div className={`${card} px-4 py-3`}>
            <div className="flex items-center justify-between">
              <span className="text-xs font-bold text-gray-800">悬浮窗透明度</span>
              <span className="transparency-value text-xs font-extrabold text-primary-500 tabular-nums">{props.transparencyPercent}%</span>
            </div>
            <input
              type="range"
              name="transparency"
              aria-label="悬浮窗透明度"
              min={0}
              max={TRANSPARENCY_MAX}
              step={1}
              value={props.transparencyPercent}
              onChange={(event) => change({ opacity: opacityFromSlider(Number(event.target.value)) })}
              className="premium-range mt-3 w-full"
              style={{ '--fill': `${props.transparencyFill}%` } as CSSProperties}
            />
          </div>
          {SWITCHES.map((item) => (
            <SwitchCard
              key={item.setting}
              {...item}
              checked={settings[item.setting]}
              onToggle={(value) => change({ [item.setting]: value })}
            />
          ))}
        </div>
      </SettingsSection>

      <SettingsSection title="数据与安全" description="查看本地状态并导入导出加密配置">
        <div className="space-y-2">
          {props.persistenceNotice && (
            <div
              className={`persistence-notice flex gap-2.5 rounded-2xl border px-4 py-3 ${
                noticeTone === 'rose' ? 'border-rose-200 bg-rose-50 text-rose-700' : 'border-amber-200 bg-amber-50 text-amber-700'
              }`}
              data-level={props.persistenceNotice.level}
            >
              <TriangleAlert size={15} className="mt-0.5 shrink-0" aria-hidden="true" />
              <div className="min-w-0">
                <p className="text-xs font-bold">本地数据状态</p>
                <p className="mt-1 text-[11px] leading-relaxed break-words whitespace-pre-wrap">{props.persistenceNotice.message}</p>
              </div>
            </div>
          )}
          {props.credentialCard}
          <div className="config-transfer-card rounded-2xl border border-amber-200 bg-amber-50/80 px-4 py-3">
            <p className="text-xs font-bold text-amber-800">配置导入 / 导出</p>
            <p className="mt-1 text-[11px] leading-relaxed text-amber-700">
              导出和导入都需要输入 6 位英文数字混合密钥。输入内容会自动转成大写，配置文件会先加密，再写入站点地址、账号、密码、Cookie、API Key 和本机评价记录等内容，请务必牢记密钥，勿随意分享文件。
            </p>
            <p className="mt-1 text-[11px] leading-relaxed text-amber-700">
              当前可导出 {props.stationCount} 个站点配置、全部偏好设置和本机评价记录；导入时需使用相同的 6 位密钥解密。
            </p>
            <div className="mt-3 flex flex-wrap justify-end gap-2">
              <SmallButton onClick={props.onImportConfig} disabled={transferBusy}>
                <Upload size={12} aria-hidden="true" />
                {props.importingConfig ? '导入中...' : '导入配置'}
              </SmallButton>
              <SmallButton onClick={props.onExportConfig} disabled={transferBusy || props.stationCount === 0}>
                <Download size={12} aria-hidden="true" />
                {props.exportingConfig ? '导出中...' : '导出配置'}
              </SmallButton>
              <SmallButton onClick={props.onExportConfigQr} disabled={transferBusy || props.stationCount === 0}>
                <QrCode size={12} aria-hidden="true" />
                显示二维码
              </SmallButton>
            </div>
          </div>
          {props.transferDialog}
        </div>
      </SettingsSection>

      <SettingsSection title="应用更新" description="查看当前版本并手动检查更新">
        <div className="update-card rounded-2xl border border-gray-200 bg-gray-50 px-4 py-3">
          <p className="text-xs font-bold text-gray-800">应用更新</p>
          <p className="update-version mt-1 text-[11px] text-gray-500">当前版本：{props.updateCurrentVersionText}</p>
          <p className="update-status mt-1 text-[11px] leading-relaxed break-words text-gray-600">{props.updateStatusText}</p>
          <div className="mt-3 flex flex-wrap justify-end gap-2">
            {showLinks && (
              <SmallButton primary onClick={props.onOpenPrimaryUpdateLink}>
                前往更新
              </SmallButton>
            )}
            {showLinks && props.onOpenFallbackUpdateLink && <SmallButton onClick={props.onOpenFallbackUpdateLink}>备用链接</SmallButton>}
            {props.isLatestVersionIgnored && <SmallButton onClick={props.onRestoreUpdateReminder}>恢复提醒</SmallButton>}
            <SmallButton onClick={props.onCheckUpdate} disabled={props.checkingUpdates}>
              {props.checkingUpdates ? '检查中...' : '检查更新'}
            </SmallButton>
          </div>
        </div>
      </SettingsSection>
    </div>
  );
}
