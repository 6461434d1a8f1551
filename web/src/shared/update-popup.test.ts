import '../test/vendorAtExample';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { removeBridge } from '../test/fakeBridge';
import { fakeUpdateCore, jsonResponse, stalledBodyFetch } from '../test/vendorFakes';
import {
  IGNORED_UPDATE_VERSION_KEY,
  LINK_MESSAGES,
  buildUpdateWindowPayload,
  checkForUpdates,
  compareVersions,
  getIgnoredUpdateVersion,
  getReleaseLinks,
  normalizeExternalUrl,
  normalizeVersion,
  openExternalUrl,
  parseUpdateManifest,
  runUpdateCheckAtLoad,
  setIgnoredUpdateVersion,
  syncUpdateWindow,
  type UpdateCheckResult,
} from './update-popup';

const manifestData = {
  latestVersion: 'v0.4.0',
  minSupportedVersion: '0.3.0',
  releaseUrl: 'https://example.com/download#top',
  notes: ['新功能', '  修复  '],
};

const fetchMock = vi.fn();

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  fetchMock.mockReset();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  removeBridge();
});

// What the script engine itself says when a script reads `data` of null.
function engineMessageReadingDataOfNull(): string {
  try {
    const body = JSON.parse('null') as { data?: unknown };
    return String(body.data);
  } catch (error) {
    return (error as Error).message;
  }
}

describe('versions', () => {
  it.each([
    ['V1.2', '1.2.0', 0],
    ['1.10', '1.9', 1],
    ['1.2.3-beta', '1.2.3', 0],
    ['1.2', '1.2.1', -1],
    [' v2 ', '1.99.99', 1],
    ['1.-1', '1.0', -1],
    ['abc', '0', 0],
    ['vv1', '1', -1],
    // A part too large for a number counts as 0, as a part without digits does.
    [`1.${'9'.repeat(400)}`, '1.0', 0],
    [`1.${'9'.repeat(400)}`, '1.1', -1],
  ])('%s against %s gives %i', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it('removes one leading v and the surrounding white space', () => {
    expect(normalizeVersion('  v1.2.3 ')).toBe('1.2.3');
    expect(normalizeVersion('vV1')).toBe('V1');
  });
});

describe('external links', () => {
  it.each([
    ['', {}, LINK_MESSAGES.empty],
    ['   ', {}, LINK_MESSAGES.empty],
    ['not a url', {}, LINK_MESSAGES.invalid],
    ['https://user:pw@example.com/', {}, LINK_MESSAGES.credentials],
    ['http://example.com/', { allowHttpLoopback: true }, LINK_MESSAGES.scheme],
    ['http://127.0.0.1:9/x', {}, LINK_MESSAGES.scheme],
    ['file:///etc/passwd', { allowHttpLoopback: true }, LINK_MESSAGES.scheme],
    ['javascript:alert(1)', { allowHttpLoopback: true }, LINK_MESSAGES.scheme],
    ['https://evil.example/', { allowedHosts: ['Example.com', 'www.example.com'] }, '当前仅允许打开以下域名：Example.com、www.example.com'],
  ])('refuses %j', (address, options, message) => {
    expect(() => normalizeExternalUrl(address, options)).toThrow(message);
  });

  it.each([
    ['  HTTPS://Example.COM:443#frag ', {}, 'https://example.com/'],
    ['http://localhost:8080/a?b=1#c', { allowHttpLoopback: true }, 'http://localhost:8080/a?b=1'],
    ['http://127.0.0.1/', { allowHttpLoopback: true }, 'http://127.0.0.1/'],
    ['http://[::1]:5000/', { allowHttpLoopback: true }, 'http://[::1]:5000/'],
    ['https://WWW.example.com/x', { allowedHosts: [' example.com ', 'www.example.com'] }, 'https://www.example.com/x'],
  ])('accepts %j', (address, options, expected) => {
    expect(normalizeExternalUrl(address, options)).toBe(expected);
  });

  it('opens only what passes the check, without its fragment', async () => {
    const { bridge } = fakeUpdateCore();
    await openExternalUrl('https://example.com/page#x');
    await expect(openExternalUrl('http://example.com/')).rejects.toThrow(LINK_MESSAGES.scheme);
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args)).toEqual([
      { url: 'https://example.com/page' },
    ]);
  });
});

describe('manifest', () => {
  it('reads notes from text with CR LF lines and blank lines dropped', () => {
    const manifest = parseUpdateManifest({ ...manifestData, notes: 'a\r\n\r\n  b  ' });
    expect(manifest.notes).toEqual(['a', 'b']);
    expect(manifest.latestVersion).toBe('0.4.0');
    expect(manifest.releaseUrl).toBe('https://example.com/download');
  });

  it('keeps only text notes from a list, and none from anything else', () => {
    expect(parseUpdateManifest({ ...manifestData, notes: ['x', 3, null, ' ', ' y'] }).notes).toEqual(['x', 'y']);
    expect(parseUpdateManifest({ ...manifestData, notes: { a: 1 } }).notes).toEqual([]);
  });

  it.each([
    [null, '版本信息结构无效'],
    ['text', '版本信息结构无效'],
    [[], '版本信息缺少 `latestVersion`'],
    [{ ...manifestData, latestVersion: ' v ' }, '版本信息缺少 `latestVersion`'],
    [{ ...manifestData, minSupportedVersion: 3 }, '版本信息缺少 `minSupportedVersion`'],
    [{ ...manifestData, releaseUrl: '' }, '版本信息缺少 `releaseUrl`'],
    [{ ...manifestData, releaseUrl: 'http://example.com/' }, LINK_MESSAGES.scheme],
    [{ ...manifestData, fallbackReleaseUrl: 'ftp://example.com/' }, LINK_MESSAGES.scheme],
  ])('refuses %j', (data, message) => {
    expect(() => parseUpdateManifest(data)).toThrow(message);
  });

  it('gives one release link when the fallback is the same after normalisation', () => {
    const same = parseUpdateManifest({ ...manifestData, fallbackReleaseUrl: 'https://EXAMPLE.com/download#other' });
    expect(getReleaseLinks(same)).toEqual([{ label: '主链接', url: 'https://example.com/download' }]);
    const two = parseUpdateManifest({ ...manifestData, fallbackReleaseUrl: 'https://mirror.example.com/' });
    expect(getReleaseLinks(two).map((link) => link.label)).toEqual(['主链接', '备用链接']);
  });
});

describe('checkForUpdates', () => {
  it('asks with the version, platform and machine id, and reports an available update', async () => {
    fakeUpdateCore({ version: 'v0.3.24', uuid: 'ABC' });
    fetchMock.mockResolvedValue(jsonResponse({ data: manifestData }));
    const result = await checkForUpdates();
    expect(result.status).toBe('available');
    expect(result.currentVersion).toBe('0.3.24');
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    const parsed = new URL(url);
    expect(parsed.pathname.endsWith('/public/version')).toBe(true);
    expect([...parsed.searchParams.keys()]).toEqual(['clientVersion', 'source', 'machineUuid']);
    expect(parsed.searchParams.get('source')).toBe('linux');
    expect(init.cache).toBe('no-store');
    expect(result.manifestUrl).toBe(url.split('?')[0]);
  });

  it.each([
    ['0.2.9', 'required'],
    ['0.4.0', 'none'],
    ['0.5', 'none'],
  ])('version %s gives %s', async (version, status) => {
    fakeUpdateCore({ version });
    fetchMock.mockResolvedValue(jsonResponse({ data: manifestData }));
    expect((await checkForUpdates()).status).toBe(status);
  });

  it('runs as 0.0.0 without a version and leaves the machine id out when it fails', async () => {
    fakeUpdateCore({ version: new Error('no version'), uuid: new Error('读取机器码失败: x') });
    fetchMock.mockResolvedValue(jsonResponse({ data: manifestData }));
    const result = await checkForUpdates();
    expect(result.status).toBe('required');
    const url = new URL(fetchMock.mock.calls[0][0] as string);
    expect(url.searchParams.get('clientVersion')).toBe('0.0.0');
    expect(url.searchParams.has('machineUuid')).toBe(false);
  });

  it.each([
    ['a status outside 2xx', () => jsonResponse({}, 503), 'HTTP 503'],
    ['a body that is not JSON', () => new Response('<html>', { status: 200 }), ''],
    ['a missing data member', () => jsonResponse({ ok: true }), '版本信息结构无效'],
    ['a body of null', () => jsonResponse(null), engineMessageReadingDataOfNull()],
    ['no connection', () => Promise.reject(new TypeError('')), '无法连接更新服务，已跳过本次检查。'],
  ])('reports an error for %s', async (_what, reply, message) => {
    fakeUpdateCore();
    fetchMock.mockImplementation(reply);
    const result = await checkForUpdates();
    expect(result.status).toBe('error');
    expect(result.manifest).toBeUndefined();
    if (message) expect(result.errorMessage).toBe(message);
    else expect(result.errorMessage).toBeTruthy();
  });
  it('gives up on a manifest whose body stalls after its head, with the time-out message', async () => {
    fakeUpdateCore();
    vi.useFakeTimers();
    fetchMock.mockImplementation(stalledBodyFetch('{"data":{"latestVersion":'));
    const pending = checkForUpdates();
    await vi.advanceTimersByTimeAsync(8000);
    await expect(pending).resolves.toMatchObject({ status: 'error', errorMessage: '连接更新服务超时，已跳过本次检查。' });
  });
});

describe('update window', () => {
  const available: UpdateCheckResult = {
    status: 'available',
    currentVersion: '0.3.24',
    manifestUrl: 'https://vendor/public/version',
    manifest: parseUpdateManifest({ ...manifestData, fallbackReleaseUrl: 'https://mirror.example.com/' }),
  };
  const required: UpdateCheckResult = { ...available, status: 'required' };
  const none: UpdateCheckResult = { ...available, status: 'none' };
  const failed: UpdateCheckResult = { status: 'error', currentVersion: '0.3.24', manifestUrl: '', errorMessage: 'x' };

  it('builds the payload only for available and required results', () => {
    expect(buildUpdateWindowPayload(available)).toEqual({
      mode: 'available',
      currentVersion: '0.3.24',
      latestVersion: '0.4.0',
      minSupportedVersion: '0.3.0',
      notes: ['新功能', '修复'],
      primaryUpdateLink: 'https://example.com/download',
      fallbackUpdateLink: 'https://mirror.example.com/',
    });
    expect(buildUpdateWindowPayload(none)).toBeNull();
    expect(buildUpdateWindowPayload(failed)).toBeNull();
  });

  it('shows an available update unless its version is ignored', async () => {
    const { state } = fakeUpdateCore();
    await expect(syncUpdateWindow(available, '0.3.99')).resolves.toMatchObject({ mode: 'available' });
    expect(state.pending?.mode).toBe('available');
    await expect(syncUpdateWindow(available, '0.4.0')).resolves.toBeNull();
    expect(state.pending).toBeNull();
  });

  it('never hides or replaces a pending required update with an available one or nothing', async () => {
    const pending = buildUpdateWindowPayload(required)!;
    const { state, bridge } = fakeUpdateCore({ pending });
    for (const result of [available, none, failed]) {
      await expect(syncUpdateWindow(result, null)).resolves.toEqual(pending);
    }
    expect(state.pending).toEqual(pending);
    expect(bridge.calls.some((c) => c.cmd === 'show_update_window' || c.cmd === 'hide_update_window')).toBe(false);
  });

  it('lets a required result take the place of a pending available one', async () => {
    const { state } = fakeUpdateCore({ pending: buildUpdateWindowPayload(available) });
    await syncUpdateWindow(required, null);
    expect(state.pending?.mode).toBe('required');
  });

  it('at load clears the ignored version when nothing or a required update is found', async () => {
    fakeUpdateCore({ version: '0.4.0' });
    setIgnoredUpdateVersion('0.4.0');
    fetchMock.mockResolvedValue(jsonResponse({ data: manifestData }));
    await runUpdateCheckAtLoad();
    expect(localStorage.getItem(IGNORED_UPDATE_VERSION_KEY)).toBeNull();
  });

  it('at load keeps an ignored available version hidden', async () => {
    const { state } = fakeUpdateCore();
    setIgnoredUpdateVersion('0.4.0');
    fetchMock.mockResolvedValue(jsonResponse({ data: manifestData }));
    await runUpdateCheckAtLoad();
    expect(getIgnoredUpdateVersion()).toBe('0.4.0');
    expect(state.pending).toBeNull();
  });
});
