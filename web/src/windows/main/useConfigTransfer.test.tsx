import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, useState } from 'react';
import { fakeCommands, removeBridge, type CommandHandlers, type FakeBridge } from '../../test/fakeBridge';
import { appData, station } from '../../test/fixtures';
import { buttonNamed, cleanup, click, render, settled, typeInto } from '../../test/render';
import type { AppData, AppDataImport } from '../../shared/records';
import { ConfigTransferDialog } from './ConfigTransferDialog';
import { buildConfigExportText, decryptConfigExport, parseConfigImport, DECRYPT_ERROR, KEY_FORMAT_ERROR, KEY_MIX_ERROR, UNSUPPORTED_ERROR } from './configTransfer';
import { QrFrameAssembler, parseQrTransferFrame } from './qrTransfer';
import { QR_EXPORT_CONFIRM_MESSAGE } from './useConfigQrExport';
import { useConfigTransfer, EXPORT_CONFIRM_MESSAGE, KEYS_DIFFER_ERROR, type ConfigTransfer } from './useConfigTransfer';

afterEach(() => {
  cleanup();
  removeBridge();
  vi.restoreAllMocks();
});
beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));

const KEY = 'QW12ER';
const initial = appData({
  stations: [station({ id: 'a', cookie: 'secret-cookie' }), station({ id: 'b', name: '第二个站点' })],
  localStationReviews: [{ stationId: 'a', stationName: 'A', baseUrl: 'https://a.example.com', stationType: 'newapi', rating: 4, content: '稳定可靠', submittedAt: 1 }],
});

// The hook with a real page copy of AppData, and the settings card with its dialog, as the
// settings page shows them.
function setup(handlers: CommandHandlers, start: AppData = initial) {
  const bridge: FakeBridge = fakeCommands({ 'plugin:dialog|message': () => true, ...handlers }).install();
  const resetViewState = vi.fn();
  const refreshAll = vi.fn(async () => {});
  let hook!: ConfigTransfer;
  let data!: AppData;
  let setDataOutside!: (data: AppData) => void;
  function Harness() {
    const [current, setData] = useState(start);
    data = current;
    setDataOutside = setData;
    hook = useConfigTransfer({ data: current, setData, resetViewState, onRefreshAll: refreshAll });
    const dialog = hook.configTransferDialog;
    return (
      <>
        <button type="button" onClick={() => void hook.importConfig()}>
          导入配置
        </button>
        <button type="button" onClick={() => void hook.exportConfig()}>
          导出配置
        </button>
        <button type="button" onClick={() => void hook.exportConfigQr()}>
          显示二维码
        </button>
        {dialog && (
          <ConfigTransferDialog
            dialog={dialog}
            onChange={hook.onConfigTransferDialogChange}
            onConfirm={hook.onConfigTransferDialogConfirm}
            onCancel={hook.onConfigTransferDialogCancel}
          />
        )}
      </>
    );
  }
  const { container } = render(<Harness />);
  const dialog = () => document.querySelector('.config-transfer-dialog');
  return {
    bridge,
    container,
    hook: () => hook,
    data: () => data,
    setData: (next: AppData) => act(() => setDataOutside(next)),
    resetViewState,
    refreshAll,
    dialog,
    title: () => dialog()?.querySelector('h2')?.textContent ?? null,
    press: (name: string) => click(buttonNamed(document.body, name)),
    type: (text: string) => typeInto(dialog()!.querySelector('input'), text),
    keyError: () => dialog()?.querySelector('.key-error')?.textContent ?? null,
    messages: () => bridge.argsOf('plugin:dialog|message').map((m) => `${m.title}|${m.kind}|${m.message}`),
  };
}

type Page = ReturnType<typeof setup>;

async function until(check: () => boolean) {
  expect(await settled(check)).toBe(true);
}

async function answerKey(page: Page, title: string, key: string, confirm: string) {
  await until(() => page.title() === title);
  page.type(key);
  page.press(confirm);
}

describe('the key dialog', () => {
  it('upper-cases, filters and cuts what is typed, and keeps the dialog open on a key that breaks the rules', async () => {
    const page = setup({});
    page.press('导出配置');
    expect(page.title()).toBe('确认操作');
    expect(page.dialog()!.textContent).toContain('导出配置前需要输入 6 位英文数字混合密钥对内容加密。');
    expect(page.dialog()!.querySelector('p')!.textContent).toBe(EXPORT_CONFIRM_MESSAGE);
    // Typing in a confirmation changes nothing.
    act(() => page.hook().onConfigTransferDialogChange('abc'));
    expect(page.hook().configTransferDialog!.keyValue).toBe('');
    page.press('继续导出');
    await until(() => page.title() === '设置导出 key');
    expect(page.hook().exportingConfig).toBe(true);
    expect(page.hook().importingConfig).toBe(false);

    const cells = () => [...page.dialog()!.querySelectorAll('.key-cell')];
    page.type('q-w 1');
    expect(page.hook().configTransferDialog!.keyValue).toBe('QW1');
    expect(cells().map((c) => c.textContent)).toEqual(['Q', 'W', '1', '', '', '']);
    expect(cells()[3].className).toContain('border-amber-400');
    expect(cells()[0].className).toContain('bg-amber-50/70');
    expect(cells()[5].className).toContain('bg-amber-50/40');
    expect(page.dialog()!.querySelector('.key-hint')!.textContent).toBe('仅支持 6 位英文数字混合密钥，输入后会自动转成大写。');

    page.press('下一步');
    expect(page.keyError()).toBe(KEY_FORMAT_ERROR);
    page.type('qwerty9x');
    expect(page.hook().configTransferDialog!.keyValue).toBe('QWERTY');
    expect(page.keyError()).toBeNull();
    expect(cells()[5].className).toContain('border-amber-400');
    // Enter in the field confirms.
    act(() => {
      page.dialog()!.querySelector('input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(page.keyError()).toBe(KEY_MIX_ERROR);
    expect(page.title()).toBe('设置导出 key');

    page.press('取消');
    await until(() => !page.hook().exportingConfig);
    expect(page.dialog()).toBeNull();
    expect(page.messages()).toEqual([]);
  });
});

describe('exporting to a file', () => {
  function exportHandlers(path: string | null, written: Array<{ path: string; contents: string }>): CommandHandlers {
    return {
      'plugin:dialog|save': () => path,
      'plugin:fs|write_text_file': (args) => {
        written.push(args);
        return null;
      },
    };
  }

  it('writes the data as it stood at the start, encrypted with the key typed twice', async () => {
    const written: Array<{ path: string; contents: string }> = [];
    const page = setup(exportHandlers('/home/u/out.json', written));
    page.press('导出配置');
    page.press('继续导出');
    await answerKey(page, '设置导出 key', KEY.toLowerCase(), '下一步');
    // A change arriving while the questions are open is not exported.
    page.setData({ ...initial, stations: [] });
    await answerKey(page, '确认导出 key', KEY, '确认');
    await until(() => written.length === 1 && page.messages().length === 1);

    const save = page.bridge.argsOf('plugin:dialog|save')[0];
    expect(save.title).toBe('导出 Quibrelle 配置');
    expect(save.defaultPath).toMatch(/^quibrelle-config-\d{4}-\d\d-\d\d\.json$/);
    expect(save.filters).toEqual([{ name: 'JSON', extensions: ['json'] }]);
    expect(written[0].path).toBe('/home/u/out.json');
    expect(written[0].contents.endsWith('}\n')).toBe(true);
    const restored = parseConfigImport(await decryptConfigExport(written[0].contents, KEY));
    expect(restored).toEqual({ settings: initial.settings, stations: initial.stations, localStationReviews: initial.localStationReviews });
    expect(page.messages()).toEqual(['导出成功|info|配置已导出并加密。导入时需要输入相同的 6 位密钥，请务必牢记。']);
    await until(() => !page.hook().exportingConfig);
    // Neither the key nor the plaintext went to the console.
    const logged = JSON.stringify((console.error as unknown as { mock: { calls: unknown[] } }).mock.calls);
    expect(logged).not.toContain(KEY);
    expect(logged).not.toContain('secret-cookie');
  });

  it.each([
    ['two different keys', KEY, 'ZX98CV', null as string | null, [`导出失败|error|导出失败：${KEYS_DIFFER_ERROR}`]],
    ['a cancelled save dialog', KEY, KEY, 'cancel', []],
  ])('ends with nothing written after %s', async (_case, first, second, saveAnswer, messages) => {
    const written: Array<{ path: string; contents: string }> = [];
    const page = setup(exportHandlers(saveAnswer === 'cancel' ? null : '/tmp/x.json', written));
    page.press('导出配置');
    page.press('继续导出');
    await answerKey(page, '设置导出 key', first, '下一步');
    await answerKey(page, '确认导出 key', second, '确认');
    await until(() => !page.hook().exportingConfig);
    expect(written).toEqual([]);
    expect(page.messages()).toEqual(messages);
  });

  it('reports a failed write', async () => {
    const page = setup({ 'plugin:dialog|save': () => '/tmp/x.json', 'plugin:fs|write_text_file': () => { throw 'forbidden path: /tmp/x.json'; } });
    page.press('导出配置');
    page.press('继续导出');
    await answerKey(page, '设置导出 key', KEY, '下一步');
    await answerKey(page, '确认导出 key', KEY, '确认');
    await until(() => page.messages().length === 1);
    expect(page.messages()).toEqual(['导出失败|error|导出失败：forbidden path: /tmp/x.json']);
  });
});

describe('showing the export as QR frames', () => {
  it('asks the same questions and shows frames that join into the export file of the data as it stood', async () => {
    const page = setup({});
    page.press('显示二维码');
    expect(page.dialog()!.querySelector('p')!.textContent).toBe(QR_EXPORT_CONFIRM_MESSAGE);
    page.press('继续导出');
    await answerKey(page, '设置导出 key', KEY, '下一步');
    page.setData({ ...initial, stations: [] });
    await answerKey(page, '确认导出 key', KEY.toLowerCase(), '确认');
    await until(() => page.hook().qrExportPlan !== null && !page.hook().exportingConfig);

    const assembler = new QrFrameAssembler();
    for (const frame of [...page.hook().qrExportPlan!.frames].reverse()) assembler.ingest(parseQrTransferFrame(frame)!);
    const text = await assembler.assemble();
    expect(text.endsWith('}\n')).toBe(true);
    const restored = parseConfigImport(await decryptConfigExport(text, KEY));
    expect(restored).toEqual({ settings: initial.settings, stations: initial.stations, localStationReviews: initial.localStationReviews });
    expect(page.messages()).toEqual([]);
    act(() => page.hook().closeQrExport());
    expect(page.hook().qrExportPlan).toBeNull();
    expect(page.hook().qrImportOpen).toBe(false);
  });
});

describe('importing from a file', () => {
  const newConfig: AppDataImport = {
    settings: { ...initial.settings, opacity: 0.4 },
    stations: [station({ id: 'imported', name: '导入的站点' })],
    localStationReviews: [],
  };
  const fileText = () => buildConfigExportText(newConfig, KEY);

  function importHandlers(text: string, imported: AppDataImport[], core?: () => AppData): CommandHandlers {
    return {
      'plugin:dialog|open': () => '/home/u/in.json',
      'plugin:fs|read_text_file': () => text,
      import_app_data: ({ input }) => {
        imported.push(input);
        if (core) return core();
        return appData({ ...input, securityNoticeAcknowledged: false });
      },
    };
  }

  async function runImport(page: Page, key: string) {
    page.press('导入配置');
    expect(page.title()).toBe('确认操作');
    page.press('继续导入');
    await answerKey(page, '输入导入 key', key, '开始解密');
    await until(() => !page.hook().importingConfig);
  }

  it('applies the decrypted document through the core, shows the overview and refreshes', async () => {
    const imported: AppDataImport[] = [];
    const page = setup(importHandlers(await fileText(), imported));
    await runImport(page, KEY.toLowerCase());
    const open = page.bridge.argsOf('plugin:dialog|open')[0];
    expect(open).toEqual({ title: '导入 Quibrelle 配置', multiple: false, filters: [{ name: 'JSON', extensions: ['json'] }] });
    expect(page.bridge.argsOf('plugin:fs|read_text_file')).toEqual([{ path: '/home/u/in.json' }]);
    expect(imported).toEqual([newConfig]);
    expect(page.data().stations.map((s) => s.id)).toEqual(['imported']);
    expect(page.resetViewState).toHaveBeenCalledTimes(1);
    expect(page.refreshAll).toHaveBeenCalledTimes(1);
    expect(page.messages()).toEqual(['导入成功|info|配置已解密、导入并刷新完成。']);
  });

  it('keeps the imported data with a warning when the refresh fails', async () => {
    const page = setup(importHandlers(await fileText(), []));
    page.refreshAll.mockRejectedValueOnce('network down');
    await runImport(page, KEY);
    expect(page.data().stations.map((s) => s.id)).toEqual(['imported']);
    expect(page.messages()).toEqual(['导入成功|warning|配置已导入，但刷新失败，请稍后手动刷新一次。']);
  });

  it.each([
    ['a wrong key', async () => fileText(), 'ZX98CV', DECRYPT_ERROR],
    ['a cut file', async () => (await fileText()).slice(0, -40), KEY, '导入文件不是有效的加密配置 JSON。'],
    ['a file of another schema', async () => (await fileText()).replace('"schemaVersion": 2', '"schemaVersion": "2"'), KEY, UNSUPPORTED_ERROR],
    ['a document without stations', async () => buildConfigExportText({ ...newConfig, stations: 'none' as never }, KEY), KEY, '导入文件缺少 stations。'],
  ])('changes nothing and says why for %s', async (_case, make, key, reason) => {
    const imported: AppDataImport[] = [];
    const page = setup(importHandlers(await make(), imported));
    await runImport(page, key);
    expect(imported).toEqual([]);
    expect(page.data()).toBe(initial);
    expect(page.resetViewState).not.toHaveBeenCalled();
    expect(page.refreshAll).not.toHaveBeenCalled();
    expect(page.messages()).toEqual([`导入失败|error|导入失败：${reason}`]);
  });

  it("shows the core's refusal and keeps the data", async () => {
    const page = setup(
      importHandlers(await fileText(), [], () => {
        throw '站点地址无效';
      }),
    );
    await runImport(page, KEY);
    expect(page.data()).toBe(initial);
    expect(page.refreshAll).not.toHaveBeenCalled();
    expect(page.messages()).toEqual(['导入失败|error|导入失败：站点地址无效']);
  });

  it.each([
    ['the confirmation', 'confirm'],
    ['the open dialog', 'open'],
    ['the key question', 'key'],
  ])('ends quietly when %s is cancelled', async (_case, where) => {
    const imported: AppDataImport[] = [];
    const page = setup({ ...importHandlers(await fileText(), imported), 'plugin:dialog|open': () => (where === 'open' ? null : '/x.json') });
    page.press('导入配置');
    if (where === 'confirm') {
      page.press('取消');
    } else {
      page.press('继续导入');
      if (where === 'key') {
        await until(() => page.title() === '输入导入 key');
        page.press('取消');
      }
    }
    await until(() => !page.hook().importingConfig && page.dialog() === null);
    expect(imported).toEqual([]);
    expect(page.messages()).toEqual([]);
    expect(page.bridge.argsOf('plugin:fs|read_text_file')).toHaveLength(where === 'key' ? 1 : 0);
  });
});
