// The configuration export shown as QR frames: the same questions and the same encrypted export
// text as the file export, cut into a frame plan that the QR dialog cycles through. The reader
// members serve a camera reader, which this desktop build does not have: they stay inert.
import { useCallback, useState } from 'react';
import { errorText, showMessage } from '../../shared/bridge';
import { buildQrExportPlan, type QrExportPlan } from './qrTransfer';

export const QR_EXPORT_CONFIRM_MESSAGE =
  '将以二维码形式展示当前配置，请用手机端 Quibrelle 的「扫码导入」对准屏幕。\n\n二维码内容仍使用 6 位英文数字混合密钥加密，输入内容会自动转成大写。展示过程中请勿截图或被他人拍摄；扫描完成后再次输入相同的密钥即可在手机端导入。';

// What the QR export borrows from the file export's flow.
export interface QrExportQuestions<Input> {
  askConfirm: (message: string, confirmLabel: string) => Promise<boolean>;
  askExportKey: () => Promise<string>;
  // The exported part of the data as it stands now, and its export text for a key.
  exportInput: () => Input;
  buildExportText: (input: Input, key: string) => Promise<string>;
  setExportingConfig: (busy: boolean) => void;
  isCancelled: (error: unknown) => boolean;
}

export function useConfigQrExport<Input>({
  askConfirm,
  askExportKey,
  exportInput,
  buildExportText,
  setExportingConfig,
  isCancelled,
}: QrExportQuestions<Input>) {
  const [qrExportPlan, setQrExportPlan] = useState<QrExportPlan | null>(null);

  const exportConfigQr = useCallback(async () => {
    const input = exportInput();
    if (!(await askConfirm(QR_EXPORT_CONFIRM_MESSAGE, '继续导出'))) return;
    setExportingConfig(true);
    try {
      const key = await askExportKey();
      const payload = await buildExportText(input, key);
      setQrExportPlan(await buildQrExportPlan(payload));
    } catch (error) {
      if (isCancelled(error)) return;
      console.error('[useConfigTransfer] QR export failed:', errorText(error));
      await showMessage(`生成二维码失败：${errorText(error)}`, { title: '导出失败', kind: 'error' }).catch(() => false);
    } finally {
      setExportingConfig(false);
    }
  }, [askConfirm, askExportKey, exportInput, buildExportText, setExportingConfig, isCancelled]);

  const closeQrExport = useCallback(() => setQrExportPlan(null), []);

  return {
    qrExportPlan,
    exportConfigQr,
    closeQrExport,
    qrImportOpen: false,
    importConfigQr: noCameraReader,
    closeQrImport: noCameraReader,
    onQrPayloadAssembled: noCameraReader,
  };
}

function noCameraReader() {}
