import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { classifyDetectedType, draftFlags, stationNameFor, useStationForm, useStationFormLayer } from './useStationForm';
import { StationEditorLayer } from './StationEditor';
import { deferred, fakeCommands, removeBridge, type CommandHandlers, type FakeBridge } from '../../test/fakeBridge';
import { appData, station } from '../../test/fixtures';
import { blur, buttonNamed, byText, cleanup, click, flush, render, renderHook, typeInto, typeKeys } from '../../test/render';
import { createStationDraft } from '../../shared/format';
import { buildConfig } from '../../shared/buildConfig';
import type { Station } from '../../shared/records';

afterEach(() => {
  cleanup();
  removeBridge();
  vi.restoreAllMocks();
});
beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));

const draft = (fields: Partial<Station>): Station => ({ ...createStationDraft(), ...fields });

describe('draft flags', () => {
  it.each([
    ['no type yet', {}, true],
    ['a relay without address', { stationType: 'newapi', loginUsername: 'u', loginPassword: 'p' }, true],
    ['a DeepSeek draft needs no address', { stationType: 'deepseek', loginUsername: 'u', loginPassword: 'p' }, false],
    ['login without password', { stationType: 'sub2api', baseUrl: 'https://x', loginUsername: 'u' }, true],
    ['login with a user name of spaces', { stationType: 'sub2api', baseUrl: 'https://x', loginUsername: ' ', loginPassword: 'p' }, false],
    ['manual DeepSeek key of spaces', { stationType: 'deepseek', authMode: 'manual', cookie: '   ' }, true],
    ['manual DeepSeek key', { stationType: 'deepseek', authMode: 'manual', cookie: 'sk' }, false],
    ['manual Sub2API token of spaces', { stationType: 'sub2api', baseUrl: 'https://x', authMode: 'manual', cookie: ' ' }, false],
    ['manual Sub2API without token', { stationType: 'sub2api', baseUrl: 'https://x', authMode: 'manual' }, true],
    ['manual New API without user id', { stationType: 'newapi', baseUrl: 'https://x', authMode: 'manual', cookie: 'c' }, true],
    ['manual New API cookie of spaces', { stationType: 'newapi', baseUrl: 'https://x', authMode: 'manual', cookie: ' ', newApiUser: '1' }, false],
  ] as Array<[string, Partial<Station>, boolean]>)('%s: save disabled %s', (_case, fields, disabled) => {
    expect(draftFlags(draft(fields), false).submitDisabled).toBe(disabled);
  });

  it('labels the save button by state and mode', () => {
    expect(draftFlags(draft({ stationType: 'deepseek', authMode: 'manual', cookie: 'k' }), true)).toMatchObject({
      submitDisabled: true,
      submitLabel: '登录并保存中...',
      isDeepSeekDraft: true,
    });
    expect(draftFlags(draft({ authMode: 'login' }), false).submitLabel).toBe('登录并开始监控');
    expect(draftFlags(draft({ authMode: 'manual', stationType: 'sub2api' }), false)).toMatchObject({
      submitLabel: '保存并开始监控',
      isSub2ApiDraft: true,
    });
  });

  it.each([
    ['sub2api', 'sub2api'],
    ['newapi', 'newapi'],
    ['unknown', 'unknown'],
    ['', 'unknown'],
    ['deepseek', 'unsupported'],
    ['NewAPI', 'unsupported'],
  ])('a detected %j shows as %j', (type, shown) => {
    expect(classifyDetectedType(type)).toBe(shown);
  });

  it.each([
    ['', 'deepseek', 'https://platform.example.com', 'DeepSeek'],
    ['', 'newapi', 'https://api.relay.example.com:8443', 'relay.example.com'],
    ['', 'sub2api', 'https://my.api.relay.example', 'my.relay.example'],
    ['  我的站  ', 'newapi', 'https://api.relay.example.com', '我的站'],
  ] as const)('names %j (%s at %s) %j', (name, stationType, address, expected) => {
    expect(stationNameFor(draft({ name, stationType }), address)).toBe(expected);
  });
});

function setup(handlers: CommandHandlers) {
  const bridge: FakeBridge = fakeCommands(handlers).install();
  const setData = vi.fn();
  const onRefreshStation = vi.fn(async (_id: string) => {});
  const form = renderHook(() => useStationForm({ setData, onRefreshStation }));
  return { bridge, setData, onRefreshStation, form: () => form.current() };
}

describe('useStationForm', () => {
  it('detects the kind of a relay address and applies it to the draft', async () => {
    const t = setup({ detect_station_type: ({ baseUrl }) => ({ stationType: baseUrl.includes('sub') ? ' sub2api ' : 'newapi', label: '' }) });
    act(() => t.form().addStation());
    act(() => t.form().setDraft((d) => ({ ...d, cookie: 'typed', newApiUser: '7' })));
    await act(() => t.form().detectStationType(' new.example.com/path '));
    expect(t.bridge.argsOf('detect_station_type')).toEqual([{ baseUrl: 'https://new.example.com' }]);
    expect(t.form()).toMatchObject({ detectedType: 'newapi', detectingType: false });
    expect(t.form().draft).toMatchObject({ baseUrl: 'https://new.example.com', stationType: 'newapi', cookie: 'typed', newApiUser: '7' });
    await act(() => t.form().detectStationType('sub.example.com'));
    expect(t.form().draft).toMatchObject({ stationType: 'sub2api', cookie: '', newApiUser: '' });
  });

  it.each([
    ['an unsupported kind', () => ({ stationType: 'deepseek', label: 'DeepSeek' }), 'unsupported', 'deepseek'],
    ['an unknown site', () => ({ stationType: 'unknown', label: '未知' }), 'unknown', ''],
    [
      'a refused request',
      () => {
        throw '该功能在此版本中尚不可用';
      },
      'unknown',
      '',
    ],
  ])('shows %s and keeps the credentials hidden', async (_case, reply, shown, unsupported) => {
    const t = setup({ detect_station_type: reply });
    act(() => t.form().addStation());
    await act(() => t.form().detectStationType('https://relay.example.com'));
    expect(t.form()).toMatchObject({ detectedType: shown, unsupportedDetectedType: unsupported, detectingType: false });
    expect(t.form().draft).toMatchObject({ baseUrl: 'https://relay.example.com', stationType: '' });
  });

  it('asks nothing for an address that does not normalise and erases it', async () => {
    const t = setup({});
    act(() => t.form().addStation());
    act(() => t.form().setDraft((d) => ({ ...d, baseUrl: 'ftp://x', stationType: 'newapi' })));
    await act(() => t.form().detectStationType('ftp://x'));
    expect(t.bridge.calls).toEqual([]);
    expect(t.form().draft).toMatchObject({ baseUrl: '', stationType: '' });
    expect(t.form().detectedType).toBe('idle');
  });

  it('resets the draft for a tab, also for the tab already selected', () => {
    const t = setup({});
    act(() => t.form().addStation());
    act(() => t.form().setDraft((d) => ({ ...d, baseUrl: 'https://x', loginUsername: 'u', lowBalanceThreshold: 9, authMode: 'manual' })));
    act(() => t.form().setFormTab('provider'));
    expect(t.form().draft).toMatchObject({
      stationType: 'deepseek',
      baseUrl: buildConfig.deepseekPlatformOrigin,
      authMode: 'login',
      loginUsername: '',
      lowBalanceThreshold: 9,
    });
    act(() => t.form().setDraft((d) => ({ ...d, cookie: 'k' })));
    act(() => t.form().setFormTab('provider'));
    expect(t.form().draft.cookie).toBe('');
    act(() => t.form().setFormTab('relay'));
    expect(t.form().draft).toMatchObject({ stationType: '', baseUrl: '' });
    expect(t.form().formTab).toBe('relay');
  });

  it('adds with the normalised address and a derived name, closes, then refreshes the new station', async () => {
    const refreshed = deferred<void>();
    const t = setup({ add_station: ({ station: s }) => appData({ stations: [station({ id: 'old' }), { ...s, id: 'new' }] }) });
    t.onRefreshStation.mockImplementation(() => refreshed.promise);
    act(() => t.form().addStation());
    act(() => t.form().setDraft((d) => ({ ...d, baseUrl: 'API.Relay.example.com:8443/x', stationType: 'newapi', loginUsername: 'u', loginPassword: ' p ' })));
    let saving!: Promise<void>;
    act(() => {
      saving = t.form().saveStation();
    });
    await flush();
    const sent = t.bridge.argsOf('add_station')[0].station;
    expect(sent).toMatchObject({ baseUrl: 'https://api.relay.example.com:8443', name: 'relay.example.com', loginPassword: ' p ' });
    expect(t.setData).toHaveBeenCalledOnce();
    expect(t.form()).toMatchObject({ showForm: false, editingId: null, formSaving: true });
    expect(t.onRefreshStation).toHaveBeenCalledWith('new');
    await act(async () => {
      refreshed.resolve();
      await saving;
    });
    expect(t.form().formSaving).toBe(false);
  });

  it('updates an edited station and refreshes it; a refused save keeps the dialog and shows the message', async () => {
    let refuse = true;
    const t = setup({
      update_station: () => {
        if (refuse) throw '请输入登录账号和密码';
        return appData({ stations: [station({ id: 's1' })] });
      },
    });
    const stored = station({ id: 's1', name: '已存站点', baseUrl: 'https://relay.example.com', stationType: 'sub2api', authMode: 'login' });
    act(() => t.form().editStation(stored));
    expect(t.form()).toMatchObject({ editingId: 's1', formTab: 'relay', showForm: true });
    await act(() => t.form().saveStation());
    expect(t.form()).toMatchObject({ formError: '请输入登录账号和密码', showForm: true, formSaving: false });
    expect(t.onRefreshStation).not.toHaveBeenCalled();
    refuse = false;
    await act(() => t.form().saveStation());
    expect(t.bridge.argsOf('update_station')[1].station).toMatchObject({ id: 's1', name: '已存站点' });
    expect(t.onRefreshStation).toHaveBeenCalledWith('s1');
    expect(t.form()).toMatchObject({ formError: '', showForm: false });
  });

  it('refuses to save an emptied address with its own message', async () => {
    const t = setup({});
    act(() => t.form().editStation(station({ id: 'd', stationType: 'deepseek', baseUrl: '' })));
    expect(t.form().formTab).toBe('provider');
    await act(() => t.form().saveStation());
    expect(t.form().formError).toBe('请输入合法的站点地址，仅支持 http 或 https 域名。');
    expect(t.bridge.calls).toEqual([]);
  });
});

describe('StationEditorModal', () => {
  function Editor({ handlers }: { handlers: CommandHandlers }) {
    fakeCommands(handlers).install();
    const form = useStationForm({ setData: () => {}, onRefreshStation: async () => {} });
    const layer = useStationFormLayer(form);
    (window as unknown as { __form: typeof form }).__form = form;
    return <StationEditorLayer {...layer} />;
  }
  const form = () => (window as unknown as { __form: ReturnType<typeof useStationForm> }).__form;

  it('shows the credentials only after the relay kind is recognised, by kind and mode', async () => {
    const { container } = render(<Editor handlers={{ detect_station_type: () => ({ stationType: 'newapi', label: 'NewAPI' }) }} />);
    act(() => form().addStation());
    expect(byText(container, '添加中转站')).not.toBeNull();
    expect(container.querySelector('.detection-badge')?.textContent).toBe('--');
    typeInto(container.querySelector('input[name=baseUrl]'), 'relay.example.com');
    expect(byText(container, '输入地址后会自动识别站点类型；识别成功后才会显示登录/凭证填写项。')).not.toBeNull();
    expect(container.querySelector('input[name=loginUsername]')).toBeNull();
    blur(container.querySelector('input[name=baseUrl]'));
    await flush();
    expect(container.querySelector('.detection-badge')?.textContent).toBe('NewAPI');
    expect(byText(container, '登录账号')).not.toBeNull();
    const hint = container.querySelector('.editor-hint')!;
    expect(hint.textContent).toBe('保存时会自动登录获取 cookie 和 new_api_user，后续 cookie 失效也会自动重登。');
    expect([...hint.querySelectorAll('code')].map((code) => code.textContent)).toEqual(['cookie', 'new_api_user']);
    click(buttonNamed(container, '手动凭证'));
    expect(byText(container, 'new-api-user')).not.toBeNull();
    expect(container.querySelector('textarea[name=cookie]')).not.toBeNull();
    typeInto(container.querySelector('textarea[name=cookie]'), 'session=abc');
    click(buttonNamed(container, '账号密码'));
    click(buttonNamed(container, '手动凭证'));
    expect((container.querySelector('textarea[name=cookie]') as HTMLTextAreaElement).value).toBe('session=abc');
    typeInto(container.querySelector('input[name=lowBalanceThreshold]'), '');
    expect(form().draft.lowBalanceThreshold).toBe(0);
    typeInto(container.querySelector('input[name=lowBalanceThreshold]'), '-1.5');
    expect(form().draft.lowBalanceThreshold).toBe(-1.5);
  });

  it('shows the provider tab with the DeepSeek labels, and the type badge without tabs while editing', () => {
    const { container } = render(<Editor handlers={{}} />);
    act(() => form().addStation());
    click(buttonNamed(container, '服务商'));
    expect(container.querySelector('input[name=baseUrl]')).toBeNull();
    expect(byText(container, '手机号/邮箱')).not.toBeNull();
    click(buttonNamed(container, 'API Key / Token'));
    expect(container.querySelector('textarea[name=cookie]')).not.toBeNull();
    act(() => form().editStation(station({ id: 'd', stationType: 'deepseek', authMode: 'manual', cookie: 'sk' })));
    expect(byText(container, '编辑中转站')).not.toBeNull();
    expect(buttonNamed(container, '服务商')).toBeNull();
    expect(container.querySelector('.detection-badge')?.textContent).toBe('DeepSeek');
    expect(container.querySelector('input[name=baseUrl]')).not.toBeNull();
  });

  it.each([
    ['a negative threshold', ['Backspace', '-', '3'], '-3', -3],
    ['a fractional threshold after emptying', ['Backspace', '2', '.', '5'], '2.5', 2.5],
    ['an emptied threshold', ['Backspace'], '', 0],
    ['a negative fraction', ['Backspace', '-', '0', '.', '5'], '-0.5', -0.5],
  ])('keeps %s as it is typed key by key and stores its number', (_case, keys, shown, stored) => {
    const { container } = render(<Editor handlers={{}} />);
    act(() => form().addStation());
    for (const name of ['lowBalanceThreshold', 'changeThreshold'] as const) {
      const field = container.querySelector(`input[name=${name}]`);
      expect(typeKeys(field, keys)).toBe(shown);
      expect(form().draft[name]).toBe(stored);
    }
  });

  it('puts the normalised address in the field when it is left, before the detection answers', async () => {
    const answer = deferred<{ stationType: string; label: string }>();
    const { container } = render(<Editor handlers={{ detect_station_type: () => answer.promise }} />);
    act(() => form().addStation());
    const field = () => container.querySelector<HTMLInputElement>('input[name=baseUrl]')!;
    typeInto(field(), ' Relay.Example.com:8443/console?tab=1 ');
    blur(field());
    expect(container.querySelector('.detection-badge')?.textContent).toBe('识别中...');
    expect(field().value).toBe('https://relay.example.com:8443');
    expect(form().draft.baseUrl).toBe('https://relay.example.com:8443');
    answer.resolve({ stationType: 'sub2api', label: 'Sub2API' });
    await flush();
    expect(container.querySelector('.detection-badge')?.textContent).toBe('Sub2API');
    expect(field().value).toBe('https://relay.example.com:8443');
  });
});
