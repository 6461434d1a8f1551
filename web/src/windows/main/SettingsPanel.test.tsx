import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, useState } from 'react';
import { opacityFromSlider, SettingsPanel, type SettingsPanelProps } from './SettingsPanel';
import { transparencyOf } from './useMainViewState';
import { useStationActions } from './useStationActions';
import { buttonNamed, byText, cleanup, click, flush, render, typeInto, typeKeys } from '../../test/render';
import { fakeCommands, removeBridge } from '../../test/fakeBridge';
import { appData } from '../../test/fixtures';
import { defaultSettings, type AppData, type AppSettings } from '../../shared/records';

afterEach(() => {
  cleanup();
  removeBridge();
  vi.restoreAllMocks();
});
beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));

function panel(fields: Partial<SettingsPanelProps> = {}) {
  const settings = fields.settings ?? { ...defaultSettings };
  const props: SettingsPanelProps = {
    settings,
    ...transparencyOf(settings.opacity),
    stationCount: 2,
    persistenceNotice: null,
    onChangeSettings: vi.fn(async () => {}),
    updateCurrentVersionText: 'v读取中',
    updateStatusText: '启动后会自动检查一次更新。',
    primaryUpdateLink: '',
    updateStatus: undefined,
    isLatestVersionIgnored: false,
    checkingUpdates: false,
    onOpenPrimaryUpdateLink: vi.fn(),
    onRestoreUpdateReminder: vi.fn(),
    onCheckUpdate: vi.fn(),
    importingConfig: false,
    exportingConfig: false,
    onImportConfig: vi.fn(),
    onExportConfig: vi.fn(),
    onExportConfigQr: vi.fn(),
    ...fields,
  };
  const rendered = render(<SettingsPanel {...props} />);
  const field = (name: string) => rendered.container.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
  const saved = () => (props.onChangeSettings as ReturnType<typeof vi.fn>).mock.calls.map(([s]) => s as AppSettings);
  return { ...rendered, props, field, saved };
}

// Moves a range input the way a drag does: one input event per step.
function slide(input: HTMLInputElement, value: number) {
  typeInto(input, String(value));
}

function toggle(input: HTMLInputElement) {
  click(input);
}

const buttons = (container: HTMLElement, selector: string) =>
  [...container.querySelectorAll(`${selector} button`)].map((b) => ({ text: b.textContent, disabled: (b as HTMLButtonElement).disabled }));

describe('the settings page', () => {
  it('shows its four sections in order, with titles and descriptions', () => {
    const { container } = panel();
    const sections = [...container.querySelectorAll<HTMLElement>('.settings-section')];
    expect(sections.map((s) => s.dataset.title)).toEqual(['刷新与统计', '窗口与提醒', '数据与安全', '应用更新']);
    expect(sections.map((s) => s.querySelector('p')?.textContent)).toEqual([
      '控制数据刷新频率、并发和图表统计范围',
      '控制悬浮窗显示方式和常用提醒行为',
      '查看本地状态并导入导出加密配置',
      '查看当前版本并手动检查更新',
    ]);
    expect(container.querySelector('.settings-panel')!.className).toContain('stagger-children');
    expect(container.querySelector('.settings-panel')!.className).toContain('scrollbar-hide');
    expect(byText(container, '移动端选项')).toBeNull();
  });

  it.each([
    ['globalRefreshIntervalSec', '', 'globalRefreshIntervalSec', 0],
    ['globalRefreshIntervalSec', '5', 'globalRefreshIntervalSec', 5],
    ['globalRefreshIntervalSec', '30.5', 'globalRefreshIntervalSec', 30.5],
    ['refreshConcurrency', '', 'refreshConcurrency', 1],
    ['refreshConcurrency', '0', 'refreshConcurrency', 1],
    ['refreshConcurrency', '25', 'refreshConcurrency', 10],
    ['refreshConcurrency', '-3', 'refreshConcurrency', 1],
    ['refreshConcurrency', '4', 'refreshConcurrency', 4],
    ['statsRangeHours', '', 'statsRangeHours', 0],
    ['statsRangeHours', '48', 'statsRangeHours', 48],
  ] as const)('the %s field typed %j stores %s = %s and nothing else', (name, text, key, value) => {
    const settings = { ...defaultSettings, defaultTime: 'day' };
    const t = panel({ settings });
    typeInto(t.field(name), text);
    expect(t.saved()).toEqual([{ ...settings, [key]: value }]);
  });

  it('gives the number fields their bounds as attributes and labels', () => {
    const t = panel();
    const attrs = (name: string) => [t.field(name).min, t.field(name).max];
    expect(attrs('globalRefreshIntervalSec')).toEqual(['15', '']);
    expect(attrs('refreshConcurrency')).toEqual(['1', '10']);
    expect(attrs('statsRangeHours')).toEqual(['1', '']);
    expect([...t.container.querySelectorAll('.grid label > span')].map((s) => s.textContent)).toEqual([
      '刷新间隔（秒）',
      '刷新并发数',
      '统计范围',
    ]);
  });

  // The slider ends at 42 %: the core keeps opacity within 0.58..1 when it saves and imports.
  it.each([
    [0.82, '18%', '43%'],
    [1, '0%', '0%'],
    [0.79, '21%', '50%'],
    [0.58, '42%', '100%'],
    [0, '42%', '100%'],
    [1.7, '0%', '0%'],
    [-0.4, '42%', '100%'],
  ])('opacity %s shows %s with the track filled to %s', (opacity, shown, fill) => {
    const t = panel({ settings: { ...defaultSettings, opacity } });
    expect(t.container.querySelector('.transparency-value')!.textContent).toBe(shown);
    const slider = t.field('transparency');
    expect(slider.className).toContain('premium-range');
    expect(slider.style.getPropertyValue('--fill')).toBe(fill);
    expect(slider.value).toBe(shown.replace('%', ''));
  });

  it('stores the slider as opacity within the range the core keeps, one save per step', () => {
    const t = panel();
    expect([t.field('transparency').min, t.field('transparency').max]).toEqual(['0', '42']);
    slide(t.field('transparency'), 42);
    slide(t.field('transparency'), 0);
    expect(t.saved().map((s) => s.opacity)).toEqual([1 - 42 / 100, 1]);
    expect(t.saved()[0].opacity).toBeGreaterThanOrEqual(0.58);
    expect([45, 100].map(opacityFromSlider)).toEqual([0.58, 0.58]);
    const steps = Array.from({ length: 12 }, (_, i) => 19 + i);
    for (const step of steps) slide(t.field('transparency'), step);
    expect(t.saved()).toHaveLength(14);
    expect(t.saved()[13].opacity).toBeCloseTo(0.7);
  });

  it.each([
    ['autoLaunchEnabled', '开机自启动', true],
    ['widgetEnabled', '悬浮窗', true],
    ['widgetAutoHideEnabled', '贴边自动隐藏', false],
    ['lowBalancePopupEnabled', '低余额弹窗', false],
  ] as const)('the %s switch "%s" stores its new state', (name, label, initial) => {
    const t = panel();
    const input = t.field(name);
    expect(input.type).toBe('checkbox');
    expect(input.checked).toBe(initial);
    expect(input.closest('label')!.getAttribute('aria-label')).toBe(label);
    toggle(input);
    expect(t.saved()).toEqual([{ ...defaultSettings, [name]: !initial }]);
  });

  it('makes the widget card clickable as a whole and only the switch in the other cards', () => {
    const t = panel();
    const widgetCard = t.container.querySelector<HTMLElement>('[data-setting="widgetEnabled"]')!;
    expect(widgetCard.tagName).toBe('LABEL');
    click(widgetCard);
    expect(t.saved().map((s) => s.widgetEnabled)).toEqual([false]);
    const autoLaunch = t.container.querySelector<HTMLElement>('[data-setting="autoLaunchEnabled"]')!;
    expect(autoLaunch.tagName).toBe('DIV');
    click(byText(autoLaunch, '默认开启，登录系统后自动启动 Quibrelle，支持在这里关闭'));
    expect(t.saved()).toHaveLength(1);
  });

  it.each([
    ['no notice', null, null],
    ['a warning', { level: 'warning', message: '数据文件已损坏，已从备份恢复。' }, 'border-amber-200'],
    ['an error', { level: 'error', message: '无法解密数据文件' }, 'border-rose-200'],
  ] as const)('shows the data file card for %s', (_case, notice, border) => {
    const { container } = panel({ persistenceNotice: notice });
    const card = container.querySelector('.persistence-notice');
    if (!border) {
      expect(card).toBeNull();
      return;
    }
    expect(card!.className).toContain(border);
    expect(byText(card!, '本地数据状态')).not.toBeNull();
    expect(byText(card!, notice!.message)).not.toBeNull();
  });

  it.each([
    ['idle with stations', 2, {}, [['导入配置', false], ['导出配置', false], ['显示二维码', false]]],
    ['without stations', 0, {}, [['导入配置', false], ['导出配置', true], ['显示二维码', true]]],
    ['importing', 2, { importingConfig: true }, [['导入中...', true], ['导出配置', true], ['显示二维码', true]]],
    ['exporting', 2, { exportingConfig: true }, [['导入配置', true], ['导出中...', true], ['显示二维码', true]]],
  ] as const)('the transfer buttons %s', (_case, stationCount, busy, expected) => {
    const { container } = panel({ stationCount, ...busy });
    expect(buttons(container, '.config-transfer-card')).toEqual(expected.map(([text, disabled]) => ({ text, disabled })));
    expect(container.querySelector('.config-transfer-card')!.textContent).toContain(
      `当前可导出 ${stationCount} 个站点配置、全部偏好设置和本机评价记录；导入时需使用相同的 6 位密钥解密。`,
    );
  });

  it('runs the transfer actions and shows what the transfer puts in its slots', () => {
    const t = panel({ credentialCard: <div className="credential-slot">本地凭据安全</div>, transferDialog: <div className="dialog-slot" /> });
    for (const name of ['导入配置', '导出配置', '显示二维码']) click(buttonNamed(t.container, name));
    expect(t.props.onImportConfig).toHaveBeenCalledOnce();
    expect(t.props.onExportConfig).toHaveBeenCalledOnce();
    expect(t.props.onExportConfigQr).toHaveBeenCalledOnce();
    expect(t.container.querySelector('.credential-slot + .config-transfer-card + .dialog-slot')).not.toBeNull();
  });
});

describe('the update card', () => {
  it.each([
    ['before the first check', {}, ['检查更新']],
    ['an available update', { primaryUpdateLink: 'https://dl.example.com', updateStatus: 'available' }, ['前往更新', '检查更新']],
    [
      'an available update with a fallback link, ignored',
      { primaryUpdateLink: 'https://dl.example.com', updateStatus: 'available', onOpenFallbackUpdateLink: () => {}, isLatestVersionIgnored: true },
      ['前往更新', '备用链接', '恢复提醒', '检查更新'],
    ],
    ['a required update', { primaryUpdateLink: 'https://dl.example.com', updateStatus: 'required' }, ['前往更新', '检查更新']],
    ['the latest version', { primaryUpdateLink: 'https://dl.example.com', updateStatus: 'none', onOpenFallbackUpdateLink: () => {} }, ['检查更新']],
    ['a failed check', { primaryUpdateLink: '', updateStatus: 'error' }, ['检查更新']],
    ['a running check', { checkingUpdates: true }, ['检查中...']],
  ] as const)('for %s shows %j', (_case, fields, expected) => {
    const { container } = panel(fields as Partial<SettingsPanelProps>);
    expect(buttons(container, '.update-card').map((b) => b.text)).toEqual(expected);
    expect(buttonNamed(container, expected[expected.length - 1])!.disabled).toBe((expected as readonly string[]).includes('检查中...'));
  });

  it('shows the version and the status sentence and runs its buttons', () => {
    const fallback = vi.fn();
    const t = panel({
      updateCurrentVersionText: 'v0.3.24',
      updateStatusText: '新版本 v0.4.0 已被忽略，可手动更新或恢复提醒。',
      primaryUpdateLink: 'https://dl.example.com',
      updateStatus: 'available',
      isLatestVersionIgnored: true,
      onOpenFallbackUpdateLink: fallback,
    });
    expect(t.container.querySelector('.update-version')!.textContent).toBe('当前版本：v0.3.24');
    expect(t.container.querySelector('.update-status')!.textContent).toBe('新版本 v0.4.0 已被忽略，可手动更新或恢复提醒。');
    for (const name of ['前往更新', '备用链接', '恢复提醒', '检查更新']) click(buttonNamed(t.container, name));
    expect(t.props.onOpenPrimaryUpdateLink).toHaveBeenCalledOnce();
    expect(fallback).toHaveBeenCalledOnce();
    expect(t.props.onRestoreUpdateReminder).toHaveBeenCalledOnce();
    expect(t.props.onCheckUpdate).toHaveBeenCalledOnce();
  });
});

// The page wired to the settings save as the controller wires it, against a core that refuses what
// its unsigned whole-number fields cannot hold.
function connected(stored: AppData, { reloadFails = false } = {}) {
  let current = stored;
  const bridge = fakeCommands({
    save_settings: ({ settings }) => {
      const whole = (n: number) => Number.isInteger(n) && n >= 0;
      if (!whole(settings.globalRefreshIntervalSec) || !whole(settings.statsRangeHours) || !whole(settings.refreshConcurrency)) {
        throw '参数 settings 无效';
      }
      current = { ...current, settings };
      return current;
    },
    get_app_data: () => {
      if (reloadFails) throw '应用尚未完成初始化，请稍后再试';
      return current;
    },
  }).install();
  function Page() {
    const [data, setData] = useState(stored);
    const actions = useStationActions({
      data,
      setData,
      snapshots: new Map(),
      onStationRemoved: () => {},
      suppressStationsChangedRefresh: () => {},
    });
    return (
      <SettingsPanel
        settings={data.settings}
        {...transparencyOf(data.settings.opacity)}
        stationCount={data.stations.length}
        persistenceNotice={null}
        onChangeSettings={actions.saveSettings}
        updateCurrentVersionText="v读取中"
        updateStatusText=""
        primaryUpdateLink=""
        updateStatus={undefined}
        isLatestVersionIgnored={false}
        checkingUpdates={false}
        onOpenPrimaryUpdateLink={() => {}}
        onRestoreUpdateReminder={() => {}}
        onCheckUpdate={() => {}}
        importingConfig={false}
        exportingConfig={false}
      />
    );
  }
  const rendered = render(<Page />);
  const field = (name: string) => rendered.container.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
  return { bridge, field, container: rendered.container };
}

describe('the settings page with the settings save', () => {
  it('shows a change at once and keeps the stored reply', async () => {
    const t = connected(appData());
    toggle(t.field('lowBalancePopupEnabled'));
    expect(t.field('lowBalancePopupEnabled').checked).toBe(true);
    await flush();
    expect(t.bridge.argsOf('save_settings').map((a) => a.settings.lowBalancePopupEnabled)).toEqual([true]);
    expect(t.field('lowBalancePopupEnabled').checked).toBe(true);
    const widths = Array.from({ length: 12 }, (_, i) => 19 + i);
    for (const value of widths) slide(t.field('transparency'), value);
    await flush();
    expect(t.bridge.argsOf('save_settings')).toHaveLength(13);
    expect(t.container.querySelector('.transparency-value')!.textContent).toBe('30%');
  });

  it('keeps an emptied number field empty while the next digits are typed', async () => {
    const t = connected(appData());
    expect(typeKeys(t.field('globalRefreshIntervalSec'), ['Backspace', 'Backspace', 'Backspace'])).toBe('');
    await flush();
    expect(typeKeys(t.field('globalRefreshIntervalSec'), ['4', '5'])).toBe('45');
    await flush();
    expect(t.bridge.argsOf('save_settings').map((a) => a.settings.globalRefreshIntervalSec)).toEqual([18, 1, 0, 4, 45]);
    expect(t.field('globalRefreshIntervalSec').value).toBe('45');
  });

  it('writes a refused change whose reload fails too to the console, and keeps showing the change', async () => {
    const unhandled: unknown[] = [];
    const record = (reason: unknown) => unhandled.push(reason);
    process.on('unhandledRejection', record);
    try {
      const t = connected(appData(), { reloadFails: true });
      typeInto(t.field('statsRangeHours'), '-2');
      await flush();
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      expect(unhandled).toEqual([]);
      expect(console.error).toHaveBeenCalledWith('[SettingsPanel] settings save failed:', '应用尚未完成初始化，请稍后再试');
      expect(t.field('statsRangeHours').value).toBe('-2');
    } finally {
      process.off('unhandledRejection', record);
    }
  });

  it('returns a refused fractional or negative value to the stored one', async () => {
    const t = connected(appData({ settings: { ...defaultSettings, globalRefreshIntervalSec: 60 } }));
    for (const [name, text, stored] of [
      ['globalRefreshIntervalSec', '30.5', '60'],
      ['statsRangeHours', '-2', '25'],
      ['refreshConcurrency', '2.5', '3'],
    ] as const) {
      typeInto(t.field(name), text);
      expect(t.field(name).value).toBe(text);
      await act(async () => {});
      await flush();
      expect(t.field(name).value).toBe(stored);
    }
    expect(t.bridge.argsOf('get_app_data')).toHaveLength(3);
    const logged = vi.mocked(console.error).mock.calls.filter(([tag]) => String(tag).startsWith('[useStationActions]'));
    expect(logged).toHaveLength(3);
  });
});
