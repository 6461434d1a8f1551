// The configuration export and import flows of the main window: their questions in the in-page
// dialog (a yes/no question, or the six-character key), the native file dialogs, the encryption and
// the core's import. The key lives only in the dialog's state while it is typed and in the flow's
// local variables; it is never stored, logged or shown elsewhere.
import { useCallback, useRef, useState } from 'react';
import { command, errorText, showMessage, type FileDialogArgs } from '../../shared/bridge';
import type { AppData } from '../../shared/records';
import {
  buildConfigExportDocument,
  buildConfigExportText,
  decryptConfigExport,
  encryptConfigExport,
  exportFileName,
  keyInputValue,
  normalizeTransferKey,
  parseConfigImport,
  type ConfigExportInput,
} from './configTransfer';
import { useConfigQrExport } from './useConfigQrExport';

export interface ConfigTransferDialogState {
  mode: 'confirm' | 'key';
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  keyValue: string;
  placeholder?: string;
  hint?: string;
  error?: string;
}

export interface ConfigTransferInput {
  data: AppData;
  setData: (data: AppData) => void;
  resetViewState: () => void;
  onRefreshAll: () => Promise<void>;
}

export const KEY_PLACEHOLDER = '请输入 6 位密钥';
export const KEY_HINT = '仅支持 6 位英文数字混合密钥，输入后会自动转成大写。';
export const KEYS_DIFFER_ERROR = '两次输入的 key 不一致。';

export const EXPORT_CONFIRM_MESSAGE =
  '导出配置前需要输入 6 位英文数字混合密钥对内容加密。\n\n输入内容会自动转成大写。加密后文件仍包含站点地址、账号、密码、Cookie、API Key 和本机评价记录等敏感数据，请务必记住密钥并妥善保管文件。';
export const IMPORT_CONFIRM_MESSAGE =
  '导入配置时需要输入导出时设置的 6 位英文数字混合密钥进行解密。\n\n输入内容会自动转成大写。导入会覆盖当前的站点、偏好设置和本机评价记录，请确认文件来源可信。';

const JSON_FILTER: FileDialogArgs['filters'] = [{ name: 'JSON', extensions: ['json'] }];

// A question the user cancelled ends its flow quietly; this marks that ending.
const CANCELLED = Symbol('cancelled');
const isCancelled = (error: unknown) => error === CANCELLED;

export function useConfigTransfer({ data, setData, resetViewState, onRefreshAll }: ConfigTransferInput) {
  const [exportingConfig, setExportingConfig] = useState(false);
  const [importingConfig, setImportingConfig] = useState(false);
  const [configTransferDialog, setDialog] = useState<ConfigTransferDialogState | null>(null);
  const dialogRef = useRef<ConfigTransferDialogState | null>(null);
  const confirmAnswer = useRef<((yes: boolean) => void) | null>(null);
  const keyAnswer = useRef<((key: string | null) => void) | null>(null);
  const dataRef = useRef(data);
  dataRef.current = data;

  const showDialog = useCallback((next: ConfigTransferDialogState | null) => {
    dialogRef.current = next;
    setDialog(next);
  }, []);

  const closeDialog = useCallback(() => {
    confirmAnswer.current = null;
    keyAnswer.current = null;
    showDialog(null);
  }, [showDialog]);

  const askConfirm = useCallback(
    (message: string, confirmLabel: string) =>
      new Promise<boolean>((resolve) => {
        keyAnswer.current = null;
        confirmAnswer.current = resolve;
        showDialog({ mode: 'confirm', title: '确认操作', message, confirmLabel, cancelLabel: '取消', keyValue: '' });
      }),
    [showDialog],
  );

  const askKey = useCallback(
    (title: string, message: string, confirmLabel: string) =>
      new Promise<string | null>((resolve) => {
        confirmAnswer.current = null;
        keyAnswer.current = resolve;
        showDialog({ mode: 'key', title, message, confirmLabel, cancelLabel: '取消', keyValue: '', placeholder: KEY_PLACEHOLDER, hint: KEY_HINT });
      }),
    [showDialog],
  );

  const onConfigTransferDialogChange = useCallback(
    (typed: string) => {
      const current = dialogRef.current;
      if (!current || current.mode !== 'key') return;
      showDialog({ ...current, keyValue: keyInputValue(typed), error: undefined });
    },
    [showDialog],
  );

  const onConfigTransferDialogConfirm = useCallback(() => {
    const current = dialogRef.current;
    if (!current) return;
    if (current.mode === 'confirm') {
      const answer = confirmAnswer.current;
      closeDialog();
      answer?.(true);
      return;
    }
    let key: string;
    try {
      key = normalizeTransferKey(current.keyValue);
    } catch (error) {
      showDialog({ ...current, error: errorText(error) });
      return;
    }
    const answer = keyAnswer.current;
    closeDialog();
    answer?.(key);
  }, [closeDialog, showDialog]);

  const onConfigTransferDialogCancel = useCallback(() => {
    const confirm = confirmAnswer.current;
    const key = keyAnswer.current;
    closeDialog();
    confirm?.(false);
    key?.(null);
  }, [closeDialog]);

  // The key asked twice; the flow ends quietly when either question is cancelled.
  const askExportKey = useCallback(async (): Promise<string> => {
    const first = await askKey('设置导出 key', '请输入用于导出配置的 6 位英文数字混合密钥。输入内容会自动转成大写。', '下一步');
    if (first === null) throw CANCELLED;
    const second = await askKey('确认导出 key', '请再次输入同一个 6 位密钥，防止导出时输错。', '确认');
    if (second === null) throw CANCELLED;
    if (first !== second) throw new Error(KEYS_DIFFER_ERROR);
    return first;
  }, [askKey]);

  // The part of the data an export carries, as it stands now.
  const exportInput = useCallback((): ConfigExportInput => {
    const { settings, stations, localStationReviews } = dataRef.current;
    return { settings, stations, localStationReviews };
  }, []);

  const exportConfig = useCallback(async () => {
    const input = exportInput();
    if (!(await askConfirm(EXPORT_CONFIRM_MESSAGE, '继续导出'))) return;
    setExportingConfig(true);
    try {
      const key = await askExportKey();
      const plaintext = JSON.stringify(buildConfigExportDocument(input));
      const path = await command('plugin:dialog|save', {
        title: '导出 Quibrelle 配置',
        defaultPath: exportFileName(new Date()),
        filters: JSON_FILTER,
      });
      if (!path) return;
      const text = await encryptConfigExport(plaintext, key);
      await command('plugin:fs|write_text_file', { path, contents: text });
      await showMessage('配置已导出并加密。导入时需要输入相同的 6 位密钥，请务必牢记。', { title: '导出成功', kind: 'info' }).catch(() => false);
    } catch (error) {
      if (error === CANCELLED) return;
      console.error('[useConfigTransfer] export failed:', errorText(error));
      await showMessage(`导出失败：${errorText(error)}`, { title: '导出失败', kind: 'error' }).catch(() => false);
    } finally {
      setExportingConfig(false);
    }
  }, [askConfirm, askExportKey, exportInput]);

  const importConfig = useCallback(async () => {
    if (!(await askConfirm(IMPORT_CONFIRM_MESSAGE, '继续导入'))) return;
    setImportingConfig(true);
    try {
      try {
        const picked: unknown = await command('plugin:dialog|open', { title: '导入 Quibrelle 配置', multiple: false, filters: JSON_FILTER });
        if (typeof picked !== 'string' || !picked) return;
        const text = await command('plugin:fs|read_text_file', { path: picked });
        const key = await askKey('输入导入 key', '请输入导出时设置的 6 位密钥，用于解密配置文件。', '开始解密');
        if (key === null) return;
        // Nothing is replaced unless the file decrypts, holds the document and the core takes it.
        const input = parseConfigImport(await decryptConfigExport(text, key));
        setData(await command('import_app_data', { input }));
        resetViewState();
      } catch (error) {
        console.error('[useConfigTransfer] import failed:', errorText(error));
        await showMessage(`导入失败：${errorText(error)}`, { title: '导入失败', kind: 'error' }).catch(() => false);
        return;
      }
      try {
        await onRefreshAll();
        await showMessage('配置已解密、导入并刷新完成。', { title: '导入成功', kind: 'info' }).catch(() => false);
      } catch (error) {
        console.error('[useConfigTransfer] refresh after import failed:', errorText(error));
        await showMessage('配置已导入，但刷新失败，请稍后手动刷新一次。', { title: '导入成功', kind: 'warning' }).catch(() => false);
      }
    } finally {
      setImportingConfig(false);
    }
  }, [askConfirm, askKey, setData, resetViewState, onRefreshAll]);

  const qrExport = useConfigQrExport({
    askConfirm,
    askExportKey,
    exportInput,
    buildExportText: buildConfigExportText,
    setExportingConfig,
    isCancelled,
  });

  return {
    exportingConfig,
    importingConfig,
    configTransferDialog,
    exportConfig,
    importConfig,
    onConfigTransferDialogChange,
    onConfigTransferDialogConfirm,
    onConfigTransferDialogCancel,
    // For the QR export, which asks the same questions and shows the same export text.
    askConfirm,
    askExportKey,
    exportInput,
    setExportingConfig,
    isCancelled,
    ...qrExport,
  };
}

export type ConfigTransfer = ReturnType<typeof useConfigTransfer>;
