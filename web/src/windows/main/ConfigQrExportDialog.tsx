// Shows an encrypted configuration export as a cycling sequence of QR codes for the phone's
// "扫码导入": one frame every 220 ms while it is not paused, with the frame counter and progress.
import { useEffect, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { Pause, Play, RefreshCw, Smartphone, X } from 'lucide-react';
import type { QrExportPlan } from './qrTransfer';

export const QR_FRAME_INTERVAL_MS = 220;
export const QR_RENDER_OPTIONS = {
  errorCorrectionLevel: 'M',
  margin: 2,
  width: 320,
  color: { dark: '#0F172A', light: '#FFFFFF' },
} as const;

export interface ConfigQrExportDialogProps {
  plan: QrExportPlan;
  onClose: () => void;
}

// (index + 1) / total as a whole per cent, halves rounded up; 0 without frames.
export function qrProgressPercent(index: number, total: number): number {
  return total > 0 ? Math.round(((index + 1) / total) * 100) : 0;
}

export function ConfigQrExportDialog({ plan, onClose }: ConfigQrExportDialogProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [index, setIndex] = useState(0);
  const [paused, setPaused] = useState(false);
  // A new plan starts again at its first frame, unpaused.
  const [shownPlan, setShownPlan] = useState(plan);
  if (shownPlan !== plan) {
    setShownPlan(plan);
    setIndex(0);
    setPaused(false);
  }

  const { total } = plan;
  useEffect(() => {
    if (paused || total <= 1) return;
    const timer = window.setInterval(() => setIndex((current) => (current + 1) % total), QR_FRAME_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [plan, paused, total]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    // A failed drawing leaves the last picture; the cycle goes on.
    QRCode.toCanvas(canvas, plan.frames[index] ?? '', QR_RENDER_OPTIONS, (error) => {
      if (error) console.error('[ConfigQrExportDialog] QR render failed', error);
    });
  }, [plan, index]);

  const progress = qrProgressPercent(index, total);
  const secondary =
    'inline-flex items-center gap-1 rounded-xl border border-gray-200 bg-white px-3 py-2 text-[11px] font-bold text-gray-600 hover:bg-gray-50 interactive-bounce';

  return (
    // The code is shown at its own 320 pixels, one screen pixel per canvas pixel, so a camera reads
    // whole modules: the card takes the window's width, and a narrower window scrolls.
    <div className="qr-export-layer fixed inset-0 z-[200] flex items-center-safe justify-center-safe overflow-auto bg-black/40 backdrop-blur-sm animate-fade-up">
      <div
        role="dialog"
        aria-modal="true"
        aria-label="扫码导入到手机"
        className="qr-export-dialog relative flex w-[420px] max-w-full min-w-[376px] flex-col gap-4 rounded-2xl bg-white p-6 shadow-lg animate-pop-in"
      >
        <button
          type="button"
          aria-label="关闭"
          onClick={onClose}
          className="absolute top-4 right-4 flex h-7 w-7 items-center justify-center rounded-[10px] text-gray-400 hover:bg-gray-100 hover:text-gray-600"
        >
          <X size={16} />
        </button>
        <div className="flex items-center gap-3 pr-8">
          <div className="flex h-9 w-9 shrink-0 items-center justify-center rounded-xl bg-primary-50 text-primary-600">
            <Smartphone size={16} />
          </div>
          <div className="min-w-0">
            <h2 className="text-sm font-extrabold text-gray-900">扫码导入到手机</h2>
            <p className="text-[11px] font-semibold text-gray-500">请使用手机端 Quibrelle 的「扫码导入」功能持续扫描下方二维码</p>
          </div>
        </div>
        <div className="-mx-2 flex flex-col items-center gap-3 rounded-2xl border border-gray-100 bg-gray-50 p-3">
          <canvas ref={canvasRef} width={320} height={320} className="qr-canvas h-[320px] w-[320px] shrink-0 rounded-xl bg-white shadow-sm" />
          <div className="flex w-full items-center justify-between text-[11px] font-semibold text-gray-500">
            <span className="qr-session">
              会话 <span className="font-mono text-gray-700">{plan.sessionId}</span>
            </span>
            <span className="qr-progress-text tabular-nums">
              第 {index + 1} / {total} 帧 · {progress}%
            </span>
          </div>
          <div className="h-1.5 w-full overflow-hidden rounded-full bg-gray-200">
            <div
              className="qr-progress-fill h-full rounded-full bg-primary-500 transition-[width] duration-200 ease-linear"
              style={{ width: `${progress}%` }}
            />
          </div>
        </div>
        <p className="rounded-xl border border-amber-200 bg-amber-50/80 px-3 py-2 text-[11px] leading-relaxed text-amber-800">
          二维码内容已使用刚刚输入的 6 位密钥加密。手机端扫描收齐所有分片后，需要输入相同的密钥才能解密导入。请在结束前不要切换或锁屏。
        </p>
        <div className="flex justify-end gap-2">
          <button type="button" className={secondary} onClick={() => setIndex(0)}>
            <RefreshCw size={12} />
            重新开始
          </button>
          <button type="button" className={secondary} onClick={() => setPaused((value) => !value)}>
            {paused ? <Play size={12} /> : <Pause size={12} />}
            {paused ? '继续' : '暂停'}
          </button>
          <button
            type="button"
            onClick={onClose}
            className="rounded-xl bg-primary-500 px-4 py-2 text-[11px] font-bold text-white hover:bg-primary-600 interactive-bounce"
          >
            完成
          </button>
        </div>
      </div>
    </div>
  );
}
