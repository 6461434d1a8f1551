import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { QR_EXPORT_CONFIRM_MESSAGE, useConfigQrExport, type QrExportQuestions } from './useConfigQrExport';
import { parseQrTransferFrame } from './qrTransfer';
import { deferred, fakeCommands, removeBridge, type FakeBridge } from '../../test/fakeBridge';
import { cleanup, flush, renderHook } from '../../test/render';

const CANCELLED = Symbol('cancelled');
let bridge: FakeBridge;

beforeEach(() => {
  bridge = fakeCommands({ 'plugin:dialog|message': () => true }).install();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.restoreAllMocks();
});

// The file export's flow pieces, scripted: answers to the questions and a text per key.
function questions(over: Partial<QrExportQuestions<string>> = {}) {
  let current = 'stations as they were';
  const busy: boolean[] = [];
  const pieces: QrExportQuestions<string> = {
    askConfirm: vi.fn(async () => true),
    askExportKey: vi.fn(async () => 'ABC123'),
    exportInput: () => current,
    buildExportText: vi.fn(async (input: string, key: string) => `${input}|${key}|`.repeat(100)),
    setExportingConfig: (value) => busy.push(value),
    isCancelled: (error) => error === CANCELLED,
    ...over,
  };
  const hook = renderHook(() => useConfigQrExport(pieces));
  return { hook, pieces, busy, change: (next: string) => (current = next) };
}

describe('useConfigQrExport', () => {
  it('asks, encrypts the data as it stood when started, and opens a plan of that text', async () => {
    const key = deferred<string>();
    const { hook, pieces, busy, change } = questions({ askExportKey: () => key.promise });
    const run = hook.current().exportConfigQr();
    await flush();
    expect(pieces.askConfirm).toHaveBeenCalledWith(QR_EXPORT_CONFIRM_MESSAGE, '继续导出');
    expect(busy).toEqual([true]);
    change('stations changed meanwhile');
    await act(async () => key.resolve('ABC123'));
    await act(() => run);
    expect(pieces.buildExportText).toHaveBeenCalledWith('stations as they were', 'ABC123');
    const plan = hook.current().qrExportPlan!;
    const text = 'stations as they were|ABC123|'.repeat(100);
    expect(plan.dataLen).toBe(text.length);
    expect(plan.frames.map((f) => parseQrTransferFrame(f)!.chunk).join('')).toBe(text);
    expect(busy).toEqual([true, false]);
    expect(hook.current().qrImportOpen).toBe(false);
    act(() => hook.current().closeQrExport());
    expect(hook.current().qrExportPlan).toBeNull();
    expect(bridge.argsOf('plugin:dialog|message')).toEqual([]);
  });

  it.each([
    { name: 'declining the question', over: { askConfirm: async () => false }, busy: [] },
    { name: 'cancelling a key question', over: { askExportKey: () => Promise.reject(CANCELLED) }, busy: [true, false] },
  ])('$name ends quietly without a plan', async ({ over, busy: expected }) => {
    const { hook, pieces, busy } = questions(over);
    await act(() => hook.current().exportConfigQr());
    expect(hook.current().qrExportPlan).toBeNull();
    expect(pieces.buildExportText).not.toHaveBeenCalled();
    expect(busy).toEqual(expected);
    expect(bridge.argsOf('plugin:dialog|message')).toEqual([]);
  });

  it.each([
    { name: 'keys that differ', over: { askExportKey: () => Promise.reject(new Error('两次输入的 key 不一致。')) }, reason: '两次输入的 key 不一致。' },
    { name: 'a failed encryption', over: { buildExportText: () => Promise.reject(new Error('boom')) }, reason: 'boom' },
  ])('$name: an error message and no dialog', async ({ over, reason }) => {
    const { hook, busy } = questions(over);
    await act(() => hook.current().exportConfigQr());
    expect(hook.current().qrExportPlan).toBeNull();
    expect(busy).toEqual([true, false]);
    expect(bridge.argsOf('plugin:dialog|message')).toEqual([{ message: `生成二维码失败：${reason}`, title: '导出失败', kind: 'error' }]);
  });

  it('a second export replaces the plan with a new session', async () => {
    const { hook } = questions();
    await act(() => hook.current().exportConfigQr());
    const first = hook.current().qrExportPlan!;
    await act(() => hook.current().exportConfigQr());
    expect(hook.current().qrExportPlan!.sessionId).not.toBe(first.sessionId);
  });
});
