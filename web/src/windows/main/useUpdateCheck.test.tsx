import '../../test/vendorAtExample';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { useUpdateCheck, type UpdateCheck } from './useUpdateCheck';
import { FakeBridge, deferred, removeBridge } from '../../test/fakeBridge';
import { fakeUpdateCore, jsonResponse } from '../../test/vendorFakes';
import { cleanup, flush, renderHook } from '../../test/render';
import { IGNORED_UPDATE_VERSION_KEY } from '../../shared/update-popup';
import type { UpdateWindowPayload } from '../../shared/records';

const fetchMock = vi.fn();

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  fetchMock.mockReset();
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function manifestReply(fields: Record<string, unknown> = {}, status = 200) {
  const data = { latestVersion: '0.4.0', minSupportedVersion: '0.3.0', releaseUrl: 'https://dl.example.com/latest', notes: ['修复'], ...fields };
  return jsonResponse({ ok: true, data }, status);
}

function hook() {
  const rendered = renderHook(useUpdateCheck);
  return { now: (): UpdateCheck => rendered.current() };
}

async function check(t: { now: () => UpdateCheck }, silent: boolean) {
  await act(() => t.now().runUpdateCheck(silent));
}

const requiredPayload: UpdateWindowPayload = {
  mode: 'required',
  currentVersion: '0.3.24',
  latestVersion: '0.5.0',
  minSupportedVersion: '0.5.0',
  notes: [],
  primaryUpdateLink: 'https://dl.example.com/required',
};

describe('useUpdateCheck', () => {
  it('starts with no result and the sentence for it', () => {
    fakeUpdateCore();
    const t = hook();
    expect(t.now()).toMatchObject({
      updateInfo: null,
      checkingUpdates: false,
      primaryUpdateLink: '',
      fallbackUpdateLink: undefined,
      isLatestVersionIgnored: false,
      updateStatusText: '启动后会自动检查一次更新。',
    });
  });

  it.each([
    ['available', { latestVersion: '0.4.0' }, '发现新版本 v0.4.0，启动时会弹窗提醒。', 'available'],
    ['required', { latestVersion: '0.5.0', minSupportedVersion: '0.4.0' }, '当前版本低于最低支持版本 v0.4.0，需要尽快升级。', 'required'],
    ['none', { latestVersion: '0.3.24' }, '当前已是最新版本 v0.3.24。', null],
  ] as const)('a check that finds %s says so and keeps the window in step', async (status, fields, sentence, shownMode) => {
    const { state } = fakeUpdateCore();
    fetchMock.mockResolvedValue(manifestReply(fields));
    const t = hook();
    await check(t, true);
    expect(t.now().updateInfo?.status).toBe(status);
    expect(t.now().updateStatusText).toBe(sentence);
    expect(t.now().primaryUpdateLink).toBe('https://dl.example.com/latest');
    expect(state.pending?.mode ?? null).toBe(shownMode);
  });

  it('shows the running state for a manual check only', async () => {
    fakeUpdateCore();
    const reply = deferred<Response>();
    fetchMock.mockReturnValue(reply.promise);
    const t = hook();
    let silent!: Promise<void>;
    act(() => {
      silent = t.now().runUpdateCheck(true);
    });
    await flush();
    expect(t.now().checkingUpdates).toBe(false);
    let manual!: Promise<void>;
    act(() => {
      manual = t.now().runUpdateCheck(false);
    });
    expect(t.now().checkingUpdates).toBe(true);
    await act(async () => {
      reply.resolve(manifestReply());
      await Promise.all([silent, manual]);
    });
    expect(t.now().checkingUpdates).toBe(false);
  });

  it('keeps an ignored version hidden until the reminder is restored, which offers it again at once', async () => {
    const { state, bridge } = fakeUpdateCore();
    localStorage.setItem(IGNORED_UPDATE_VERSION_KEY, '0.4.0');
    fetchMock.mockResolvedValue(manifestReply({ fallbackReleaseUrl: 'https://mirror.example.com/latest' }));
    const t = hook();
    await check(t, false);
    expect(t.now().isLatestVersionIgnored).toBe(true);
    expect(t.now().updateStatusText).toBe('新版本 v0.4.0 已被忽略，可手动更新或恢复提醒。');
    expect(t.now().fallbackUpdateLink).toBe('https://mirror.example.com/latest');
    expect(state.pending).toBeNull();
    expect(bridge.argsOf('hide_update_window')).toEqual([{ allowRequired: false }]);

    act(() => t.now().restoreUpdateReminder());
    await flush();
    expect(localStorage.getItem(IGNORED_UPDATE_VERSION_KEY)).toBeNull();
    expect(t.now().isLatestVersionIgnored).toBe(false);
    expect(t.now().updateStatusText).toBe('发现新版本 v0.4.0，启动时会弹窗提醒。');
    expect(state.pending).toMatchObject({ mode: 'available', latestVersion: '0.4.0', fallbackUpdateLink: 'https://mirror.example.com/latest' });
  });

  it.each([
    ['none', { latestVersion: '0.3.24' }],
    ['required', { latestVersion: '0.5.0', minSupportedVersion: '0.5.0' }],
  ])('forgets a stored ignored version on a check that finds %s', async (_status, fields) => {
    fakeUpdateCore();
    localStorage.setItem(IGNORED_UPDATE_VERSION_KEY, '0.4.0');
    fetchMock.mockResolvedValue(manifestReply(fields));
    const t = hook();
    await check(t, true);
    expect(localStorage.getItem(IGNORED_UPDATE_VERSION_KEY)).toBeNull();
    expect(t.now().isLatestVersionIgnored).toBe(false);
  });

  it('ignores an older ignored version and gives no fallback link equal to the release link', async () => {
    const { state } = fakeUpdateCore();
    localStorage.setItem(IGNORED_UPDATE_VERSION_KEY, '0.3.99');
    fetchMock.mockResolvedValue(manifestReply({ fallbackReleaseUrl: 'https://dl.example.com/latest' }));
    const t = hook();
    await check(t, true);
    expect(t.now().isLatestVersionIgnored).toBe(false);
    expect(t.now().fallbackUpdateLink).toBeUndefined();
    expect(state.pending?.mode).toBe('available');
    expect(localStorage.getItem(IGNORED_UPDATE_VERSION_KEY)).toBe('0.3.99');
  });

  it.each([
    ['a failed check', () => manifestReply({}, 500), '更新检查失败：HTTP 500'],
    ['an available update', () => manifestReply(), '发现新版本 v0.4.0，启动时会弹窗提醒。'],
    ['no update', () => manifestReply({ latestVersion: '0.3.24' }), '当前已是最新版本 v0.3.24。'],
  ])('never withdraws a pending required update after %s', async (_case, reply, sentence) => {
    const { state, bridge } = fakeUpdateCore({ pending: requiredPayload });
    fetchMock.mockImplementation(async () => reply());
    const t = hook();
    await check(t, false);
    expect(t.now().updateStatusText).toBe(sentence);
    expect(state.pending).toEqual(requiredPayload);
    expect(bridge.argsOf('show_update_window')).toEqual([]);
  });

  it('reports a vendor service it cannot reach with the message, and shows no link', async () => {
    fakeUpdateCore();
    fetchMock.mockRejectedValue(new TypeError(''));
    const t = hook();
    await check(t, false);
    expect(t.now().updateInfo?.status).toBe('error');
    expect(t.now().updateStatusText).toBe('更新检查失败：无法连接更新服务，已跳过本次检查。');
    expect(t.now().primaryUpdateLink).toBe('');
  });

  it('logs a failed window sync and still ends the check', async () => {
    new FakeBridge((cmd) => {
      if (cmd === 'plugin:app|version') return '0.3.24';
      if (cmd === 'get_machine_uuid') return '';
      if (cmd === 'get_update_window_payload') return null;
      throw '窗口不可用';
    }).install();
    fetchMock.mockResolvedValue(manifestReply());
    const t = hook();
    await check(t, false);
    expect(t.now().updateInfo?.status).toBe('available');
    expect(t.now().checkingUpdates).toBe(false);
    expect(console.error).toHaveBeenCalled();
  });

  it('takes a version ignored in another window from the storage event', async () => {
    fakeUpdateCore();
    fetchMock.mockResolvedValue(manifestReply());
    const t = hook();
    await check(t, true);
    expect(t.now().isLatestVersionIgnored).toBe(false);
    localStorage.setItem(IGNORED_UPDATE_VERSION_KEY, '0.4.0');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: IGNORED_UPDATE_VERSION_KEY, newValue: '0.4.0' }));
    });
    expect(t.now().isLatestVersionIgnored).toBe(true);
    localStorage.removeItem(IGNORED_UPDATE_VERSION_KEY);
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'other.key' }));
    });
    expect(t.now().isLatestVersionIgnored).toBe(true);
  });
});
