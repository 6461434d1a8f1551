import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import QRCode from 'qrcode';
import { ConfigQrExportDialog, QR_RENDER_OPTIONS, qrProgressPercent } from './ConfigQrExportDialog';
import type { QrExportPlan } from './qrTransfer';
import { cleanup, render } from '../../test/render';

// jsdom has no canvas: the drawing is recorded instead.
vi.mock('qrcode', () => ({ default: { toCanvas: vi.fn() } }));
const toCanvas = vi.mocked(QRCode.toCanvas) as unknown as ReturnType<typeof vi.fn>;
const drawn = () => toCanvas.mock.calls.map((call) => call[1]);

beforeEach(() => {
  vi.useFakeTimers();
  toCanvas.mockReset();
  toCanvas.mockImplementation((_canvas: unknown, _text: string, _options: unknown, done: (error: Error | null) => void) => done(null));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const plan = (total: number, sessionId = 'ABCDEFGH'): QrExportPlan => ({
  sessionId,
  total,
  dataLen: total * 800,
  digest: '0'.repeat(32),
  frames: Array.from({ length: total }, (_, i) => `${sessionId}-frame-${i}`),
});

const q = (container: HTMLElement, selector: string) => container.querySelector(selector)!;
const counter = (container: HTMLElement) => q(container, '.qr-progress-text').textContent;
const press = (container: HTMLElement, name: string) =>
  act(() => {
    const button = [...container.querySelectorAll('button')].find(
      (b) => b.textContent!.trim() === name || b.getAttribute('aria-label') === name,
    );
    if (!button) throw new Error(`no button ${name}`);
    button.click();
  });
const tick = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('qrProgressPercent', () => {
  it.each([
    [0, 1, 100],
    [0, 3, 33],
    [1, 3, 67],
    [0, 8, 13], // 12.5 rounds up
    [2, 8, 38], // 37.5 rounds up
    [0, 0, 0],
  ])('frame %i of %i is %i %%', (index, total, percent) => {
    expect(qrProgressPercent(index, total)).toBe(percent);
  });
});

describe('ConfigQrExportDialog', () => {
  it('draws the frames with the fixed options and advances one every 220 ms, wrapping around', () => {
    const { container } = render(<ConfigQrExportDialog plan={plan(3)} onClose={() => {}} />);
    expect(counter(container)).toBe('第 1 / 3 帧 · 33%');
    expect(q(container, '.qr-session').textContent).toBe('会话 ABCDEFGH');
    expect(toCanvas.mock.calls[0][0]).toBe(q(container, 'canvas'));
    expect(toCanvas.mock.calls[0][2]).toEqual(QR_RENDER_OPTIONS);
    expect(QR_RENDER_OPTIONS).toEqual({ errorCorrectionLevel: 'M', margin: 2, width: 320, color: { dark: '#0F172A', light: '#FFFFFF' } });
    tick(219);
    expect(counter(container)).toBe('第 1 / 3 帧 · 33%');
    tick(1);
    expect(counter(container)).toBe('第 2 / 3 帧 · 67%');
    expect((q(container, '.qr-progress-fill') as HTMLElement).style.width).toBe('67%');
    tick(220);
    tick(220);
    expect(counter(container)).toBe('第 1 / 3 帧 · 33%');
    expect(drawn()).toEqual(['ABCDEFGH-frame-0', 'ABCDEFGH-frame-1', 'ABCDEFGH-frame-2', 'ABCDEFGH-frame-0']);
  });

  it('does not cycle a single frame', () => {
    const { container } = render(<ConfigQrExportDialog plan={plan(1)} onClose={() => {}} />);
    expect(vi.getTimerCount()).toBe(0);
    tick(2000);
    expect(counter(container)).toBe('第 1 / 1 帧 · 100%');
    expect(drawn()).toEqual(['ABCDEFGH-frame-0']);
  });

  it('runs its timer only while open and not paused; restarting keeps the pause', () => {
    const { container, unmount } = render(<ConfigQrExportDialog plan={plan(4)} onClose={() => {}} />);
    tick(220);
    press(container, '暂停');
    expect(vi.getTimerCount()).toBe(0);
    tick(2000);
    expect(counter(container)).toBe('第 2 / 4 帧 · 50%');
    expect(container.textContent).toContain('继续');
    press(container, '重新开始');
    expect(counter(container)).toBe('第 1 / 4 帧 · 25%');
    tick(2000);
    expect(counter(container)).toBe('第 1 / 4 帧 · 25%');
    press(container, '继续');
    expect(vi.getTimerCount()).toBe(1);
    tick(220);
    expect(counter(container)).toBe('第 2 / 4 帧 · 50%');
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('restarting while running keeps the timer’s rhythm', () => {
    const { container } = render(<ConfigQrExportDialog plan={plan(4)} onClose={() => {}} />);
    tick(330);
    press(container, '重新开始');
    expect(counter(container)).toBe('第 1 / 4 帧 · 25%');
    tick(110); // 440 ms since the start: the timer's second tick
    expect(counter(container)).toBe('第 2 / 4 帧 · 50%');
  });

  it('starts a new plan at its first frame, unpaused', () => {
    const first = plan(3, 'AAAAAAAA');
    const { container, rerender } = render(<ConfigQrExportDialog plan={first} onClose={() => {}} />);
    tick(440);
    press(container, '暂停');
    rerender(<ConfigQrExportDialog plan={plan(2, 'BBBBBBBB')} onClose={() => {}} />);
    expect(counter(container)).toBe('第 1 / 2 帧 · 50%');
    expect(container.textContent).toContain('暂停');
    expect(drawn().at(-1)).toBe('BBBBBBBB-frame-0');
    tick(220);
    expect(drawn().at(-1)).toBe('BBBBBBBB-frame-1');
  });

  it('writes a failed drawing to the console and keeps cycling', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failure = new Error('too long');
    toCanvas.mockImplementation((_c: unknown, _t: string, _o: unknown, done: (error: Error | null) => void) => done(failure));
    const { container } = render(<ConfigQrExportDialog plan={plan(2)} onClose={() => {}} />);
    expect(logged).toHaveBeenCalledWith('[ConfigQrExportDialog] QR render failed', failure);
    tick(220);
    expect(counter(container)).toBe('第 2 / 2 帧 · 100%');
  });

  it.each(['完成', '关闭'])('"%s" closes the dialog', (name) => {
    const onClose = vi.fn();
    const { container } = render(<ConfigQrExportDialog plan={plan(2)} onClose={onClose} />);
    press(container, name);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
