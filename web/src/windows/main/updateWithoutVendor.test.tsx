// A build that names no vendor service (the default address under .invalid): the update check asks
// nothing, says so once in neutral words, and writes nothing to the console.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { act } from 'react';
import { useUpdateCheck, type UpdateCheck } from './useUpdateCheck';
import { removeBridge } from '../../test/fakeBridge';
import { fakeUpdateCore } from '../../test/vendorFakes';
import { cleanup, renderHook } from '../../test/render';
import { checkForUpdates } from '../../shared/update-popup';

const fetchMock = vi.fn();
let consoleLines: unknown[][] = [];

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  fetchMock.mockReset();
  localStorage.clear();
  consoleLines = [];
  for (const level of ['error', 'warn', 'log', 'info'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void consoleLines.push(args));
  }
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

it('says "未配置更新服务" without a request, a console line or a change to the update window', async () => {
  const { bridge } = fakeUpdateCore();
  const rendered = renderHook(useUpdateCheck);
  const now = (): UpdateCheck => rendered.current();
  for (const silent of [true, false]) {
    await act(() => now().runUpdateCheck(silent));
    expect(now().updateInfo?.status).toBe('unconfigured');
    expect(now().updateStatusText).toBe('未配置更新服务');
    expect(now().primaryUpdateLink).toBe('');
  }
  expect((await checkForUpdates()).status).toBe('unconfigured');
  expect(fetchMock).not.toHaveBeenCalled();
  expect(bridge.argsOf('show_update_window')).toEqual([]);
  expect(consoleLines).toEqual([]);
});
