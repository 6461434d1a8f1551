import '../test/vendorAtExample';
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, removeBridge } from '../test/fakeBridge';
import { renderPage, type RenderedPage } from '../test/renderPage';
import type { LowBalanceAlertItem, UpdateWindowPayload } from '../shared/records';
import { fittedHeight, noticeWindowSizes, resolveNoticeTheme } from '../shared/GlassNoticeCard';
import { IGNORED_UPDATE_VERSION_KEY } from '../shared/update-popup';
import { ForceReminderPage } from './force-reminder/ForceReminderPage';
import { LowBalanceAlertPage, alertMoney, alertView } from './low-balance-alert/LowBalanceAlertPage';
import { SecurityNoticePage } from './security-notice/SecurityNoticePage';
import { UpdatePage } from './update/UpdatePage';

let page: RenderedPage | undefined;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  localStorage.clear();
});

afterEach(() => {
  page?.unmount();
  page = undefined;
  removeBridge();
  errors.mockRestore();
  vi.unstubAllGlobals();
});

// The page's own commands, without the window sizing that runs on animation frames in between.
const commands = (bridge: FakeBridge) => bridge.calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith('plugin:window|set_'));
const title = () => page!.container.querySelector('[data-notice-title]')?.textContent;

describe('notice frame', () => {
  it.each([
    ['a short card stays at the minimum', 100, 90, 228],
    ['scroll height wins over rendered height', 300.2, 250, 317],
    ['rendered height wins over scroll height', 250, 300.5, 317],
    ['a tall card is cut at the maximum', 900, 900, 560],
  ])('%s', (_case, scrollHeight, renderedHeight, expected) => {
    expect(fittedHeight({ scrollHeight, renderedHeight }, noticeWindowSizes.forceReminder)).toBe(expected);
  });

  it.each([
    ['warning', 'warning'],
    ['danger', 'danger'],
    ['info', 'info'],
    ['Danger', 'info'],
    [undefined, 'info'],
  ])('theme %s draws %s', (name, expected) => {
    expect(resolveNoticeTheme(name).name).toBe(expected);
  });

  it('fits the window with min, max and size in that order, in logical pixels', async () => {
    const bridge = new FakeBridge().install();
    page = await renderPage(<SecurityNoticePage />);
    await act(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    });
    await page.settle();
    const sizing = bridge.calls.filter((call) => call.cmd.startsWith('plugin:window|set_'));
    expect(sizing.map((call) => call.cmd)).toEqual([
      'plugin:window|set_min_size',
      'plugin:window|set_max_size',
      'plugin:window|set_size',
    ]);
    expect(sizing[2].args).toEqual({ width: 400, height: 300 });
  });

  it('starts a window drag only for a primary press outside a button', async () => {
    const bridge = new FakeBridge().install();
    page = await renderPage(<SecurityNoticePage />);
    const strip = page.container.querySelector<HTMLElement>('[data-drag-region]')!;
    await act(async () => {
      strip.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2 }));
      strip.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    });
    expect(commands(bridge).filter((cmd) => cmd === 'plugin:window|start_dragging')).toHaveLength(1);
  });
});

describe('security notice page', () => {
  it('acknowledges through the core and shows the three items in order', async () => {
    const bridge = new FakeBridge().install();
    page = await renderPage(<SecurityNoticePage />);
    expect(title()).toBe('数据安全提示');
    expect([...page.container.querySelectorAll('li')].map((li) => li.textContent?.slice(0, 1))).toEqual(['1', '2', '3']);
    await page.click('我已知晓');
    expect(commands(bridge)).toContain('acknowledge_security_notice');
  });
});

describe('force reminder page', () => {
  const reminder = { content: '第一行\n\n  缩进的第二行', mode: 'once', type: 'danger', updatedAt: '2026-12-01' };

  it('shows the pending reminder in its theme, and each event replaces it', async () => {
    new FakeBridge((cmd) => (cmd === 'get_force_reminder_payload' ? reminder : null)).install();
    page = await renderPage(<ForceReminderPage />);
    const content = () => page!.container.querySelector('[data-reminder-content]')!.textContent;
    expect(content()).toBe(reminder.content);
    expect(page.container.querySelector('[data-theme]')?.getAttribute('data-theme')).toBe('danger');
    expect(title()).toBe('启动提醒');

    const bridge = window.__QUIBRELLE__ as FakeBridge;
    await act(async () => bridge.emit('force-reminder-data', { ...reminder, content: '<b>不是标记</b>', type: 'warning' }));
    expect(content()).toBe('<b>不是标记</b>');
    expect(page.container.querySelector('b')).toBeNull();
    expect(page.container.querySelector('[data-theme]')?.getAttribute('data-theme')).toBe('warning');
  });

  it('shows the empty text without a payload or with empty content', async () => {
    new FakeBridge((cmd) => (cmd === 'get_force_reminder_payload' ? { ...reminder, content: '' } : null)).install();
    page = await renderPage(<ForceReminderPage />);
    expect(page.text()).toContain('暂无提醒内容');
  });

  it.each([
    ['succeeds', false],
    ['fails', true],
  ])('clears the shown reminder when the acknowledgement %s', async (_what, fail) => {
    const bridge = new FakeBridge((cmd) => {
      if (cmd === 'get_force_reminder_payload') return reminder;
      if (cmd === 'acknowledge_force_reminder' && fail) throw '保存失败';
      return null;
    }).install();
    page = await renderPage(<ForceReminderPage />);
    await page.click('知道了');
    expect(commands(bridge)).toContain('acknowledge_force_reminder');
    expect(page.text()).toContain('暂无提醒内容');
    expect(page.container.querySelector('[data-theme]')?.getAttribute('data-theme')).toBe('info');
    expect(errors).toHaveBeenCalledTimes(fail ? 1 : 0);
  });
});

describe('low-balance alert page', () => {
  const item = (id: string, fields: Partial<LowBalanceAlertItem> = {}): LowBalanceAlertItem => ({
    stationId: id,
    stationName: `站点${id}`,
    currentBalance: 1.5,
    threshold: 5,
    currency: '¥',
    ...fields,
  });

  it.each([
    ['five items, total five', { items: ['a', 'b', 'c', 'd', 'e'].map((id) => item(id)), totalCount: 5 }, 3, 2, '5 个站点余额不足'],
    ['no total counts its items', { items: ['a', 'b', 'c', 'd'].map((id) => item(id)) }, 3, 1, '低余额提醒'],
    ['a total below the shown items', { items: ['a', 'b', 'c'].map((id) => item(id)), totalCount: 1 }, 3, 0, '1 个站点余额不足'],
    ['a total of zero', { items: [], totalCount: 0 }, 0, 0, '低余额提醒'],
  ])('%s', (_case, payload, shown, hidden, heading) => {
    const view = alertView(payload as never);
    expect(view.shown).toHaveLength(shown);
    expect(view.hidden).toBe(hidden);
    expect(view.title).toBe(heading);
  });

  it.each([
    [1.5, 'CNY', 'CNY1.50'],
    [1.5, '¥', '¥1.50'],
    [-0.5, '¥', '¥-0.50'],
    [1234.5, '$', '$1234.50'],
    [2, '', '$2.00'],
  ])('writes %d in %j as %s', (amount, currency, expected) => {
    expect(alertMoney(amount, currency)).toBe(expected);
  });

  it('lists the stations as text, names the unnamed, and says how many are not listed', async () => {
    const payload = { items: [item('a', { stationName: '' }), item('b', { stationName: '<i>x</i>' }), item('c'), item('d')], totalCount: 4 };
    new FakeBridge((cmd) => (cmd === 'get_low_balance_alert_payload' ? payload : null)).install();
    page = await renderPage(<LowBalanceAlertPage />);
    const rows = [...page.container.querySelectorAll('[data-alert-row]')];
    expect(rows).toHaveLength(3);
    expect(rows[0].textContent).toContain('未命名站点');
    expect(rows[0].textContent).toContain('余额 ¥1.50');
    expect(rows[0].textContent).toContain('阈值 ¥5.00');
    expect(rows[1].textContent).toContain('<i>x</i>');
    expect(page.text()).toContain('还有 1 个站点未展开');
    expect(title()).toBe('4 个站点余额不足');
  });

  it('"打开主界面" hides the alert, clears it, and opens the main window even when hiding failed', async () => {
    const bridge = new FakeBridge((cmd) => {
      if (cmd === 'get_low_balance_alert_payload') return { items: [item('a')], totalCount: 1 };
      if (cmd === 'hide_low_balance_alert_window') throw '隐藏失败';
      return null;
    }).install();
    page = await renderPage(<LowBalanceAlertPage />);
    await page.click('打开主界面');
    expect(commands(bridge).slice(-2)).toEqual(['hide_low_balance_alert_window', 'show_main_window']);
    expect(page.text()).toContain('暂无低余额数据');
    expect(title()).toBe('低余额提醒');
  });

  it.each(['知道了', '关闭提醒'])('"%s" hides the alert', async (label) => {
    const bridge = new FakeBridge((cmd) => (cmd === 'get_low_balance_alert_payload' ? { items: [item('a')], totalCount: 1 } : null)).install();
    page = await renderPage(<LowBalanceAlertPage />);
    await page.click(label);
    expect(commands(bridge)).toContain('hide_low_balance_alert_window');
    expect(commands(bridge)).not.toContain('show_main_window');
  });
});

describe('update page', () => {
  const available: UpdateWindowPayload = {
    mode: 'available',
    currentVersion: '0.3.24',
    latestVersion: '0.4.0',
    minSupportedVersion: '0.3.0',
    notes: ['新功能'],
    primaryUpdateLink: 'https://example.com/download',
    fallbackUpdateLink: null,
    errorMessage: null,
  };
  const required: UpdateWindowPayload = {
    ...available,
    mode: 'required',
    minSupportedVersion: '0.3.30',
    fallbackUpdateLink: 'https://mirror.example.com/',
    errorMessage: '连接更新服务超时，已跳过本次检查。',
  };

  function core(pending: UpdateWindowPayload | null) {
    return new FakeBridge((cmd) => {
      if (cmd === 'get_update_window_payload') return pending;
      if (cmd === 'plugin:app|version') return '0.3.24';
      if (cmd === 'get_machine_uuid') return 'M';
      return null;
    }).install();
  }
  const buttons = () => [...page!.container.querySelectorAll('button')].map((b) => b.textContent?.trim());

  it.each([
    [null, '更新提示', '暂无需要展示的更新提醒。', []],
    [available, 'Quibrelle 有可用更新', 'Quibrelle 0.4.0 现已可用，你当前是 0.3.24。是否现在下载？', ['忽略本次', '稍后提醒', '立即更新']],
    [
      required,
      'Quibrelle 必须更新',
      '当前版本 0.3.24 已低于最低支持版本 0.3.30，需要先升级到 0.4.0 或更高版本。',
      ['重新检查', '备用链接', '立即更新'],
    ],
  ])('draws %#', async (payload, heading, message, labels) => {
    core(payload);
    page = await renderPage(<UpdatePage />);
    expect(title()).toBe(heading);
    expect(page.container.querySelector('[data-update-message]')?.textContent).toBe(message);
    expect(buttons()).toEqual(labels);
    expect(page.text().includes('最近一次检查提示：')).toBe(Boolean(payload?.errorMessage));
    expect(page.text().includes(payload?.mode === 'required' ? '升级说明' : '更新内容')).toBe(Boolean(payload));
  });

  it('keeps an event that arrived before the pending payload was answered', async () => {
    let answer: (value: UpdateWindowPayload | null) => void = () => {};
    const bridge = new FakeBridge((cmd) =>
      cmd === 'get_update_window_payload' ? new Promise((resolve) => (answer = resolve)) : null,
    ).install();
    page = await renderPage(<UpdatePage />);
    await act(async () => bridge.emit('update-popup-data', required));
    await act(async () => answer(available));
    await page.settle();
    expect(title()).toBe('Quibrelle 必须更新');
  });

  it('"忽略本次" remembers the version and hides without touching a required window', async () => {
    const bridge = core(available);
    page = await renderPage(<UpdatePage />);
    await page.click('忽略本次');
    expect(localStorage.getItem(IGNORED_UPDATE_VERSION_KEY)).toBe('0.4.0');
    expect(bridge.calls.find((call) => call.cmd === 'hide_update_window')?.args).toEqual({ allowRequired: false });
    expect(title()).toBe('Quibrelle 有可用更新');
  });

  it('"立即更新" and "备用链接" open their links and leave the window open', async () => {
    const bridge = core(required);
    page = await renderPage(<UpdatePage />);
    await page.click('立即更新');
    await page.click('备用链接');
    expect(bridge.calls.filter((call) => call.cmd === 'plugin:opener|open_url').map((call) => call.args)).toEqual([
      { url: 'https://example.com/download' },
      { url: 'https://mirror.example.com/' },
    ]);
    expect(commands(bridge)).not.toContain('hide_update_window');
  });

  it('"重新检查" that cannot reach the service closes even a required window', async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('network down')));
    const bridge = core(required);
    page = await renderPage(<UpdatePage />);
    await page.click('重新检查');
    expect(bridge.calls.find((call) => call.cmd === 'hide_update_window')?.args).toEqual({ allowRequired: true });
    expect(title()).toBe('更新提示');
    expect(buttons()).toEqual([]);
  });

  it('"重新检查" that finds an update shows it', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn().mockResolvedValue(
        new Response(JSON.stringify({ data: { latestVersion: '0.5.0', minSupportedVersion: '0.3.40', releaseUrl: 'https://example.com/new' } })),
      ),
    );
    const bridge = core(required);
    page = await renderPage(<UpdatePage />);
    await page.click('重新检查');
    const shown = bridge.calls.find((call) => call.cmd === 'show_update_window')?.args as { payload: UpdateWindowPayload };
    expect(shown.payload).toMatchObject({ mode: 'required', latestVersion: '0.5.0', primaryUpdateLink: 'https://example.com/new' });
    expect(page.text()).toContain('0.5.0');
    expect(buttons()[0]).toBe('重新检查');
  });
});
