import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { stalledBodyFetch } from '../test/vendorFakes';
import { buildConfig } from './buildConfig';
import { fetchWithTimeout, isAllowedVendorUrl, vendorBaseUrl, vendorFetch } from './vendorRequest';

// A build whose test flag and vendor address each case may set.
vi.mock('./buildConfig', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./buildConfig')>();
  return { buildConfig: { ...actual.buildConfig, vendorBaseUrl: 'https://vendor.example.com', testing: false } };
});

const config = buildConfig as { testing: boolean; vendorBaseUrl: string };
const fetchMock = vi.fn();
type TestWindow = { __QUIBRELLE_TEST_VENDOR_BASE_URL__?: string };

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  fetchMock.mockReset();
  config.testing = false;
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete (window as TestWindow).__QUIBRELLE_TEST_VENDOR_BASE_URL__;
});

describe('vendor addresses', () => {
  it.each([
    // address, allowed in a release build, allowed in a test build
    ['https://vendor.example.com/public/version', true, true],
    ['https://VENDOR.example.com:8443/base/public/review-submit', true, true],
    ['http://127.0.0.1:5123/public/version', false, true],
    ['http://localhost:5123/public/version', false, true],
    ['http://LocalHost/public/version', false, true],
    ['http://[::1]:5123/public/version', false, true],
    ['http://127.0.0.2/public/version', false, false],
    ['http://localhost.example.com/public/version', false, false],
    ['http://vendor.example.com/public/version', false, false],
    ['ftp://127.0.0.1/public/version', false, false],
    ['ws://localhost/public/version', false, false],
    ['https://user:pw@vendor.example.com/public/version', false, false],
    ['http://user@localhost/public/version', false, false],
    ['https://vendor.quibrelle.invalid/public/version', false, false],
    ['https://vendor.example.INVALID./public/version', false, false],
    ['not an address', false, false],
  ])('%s: release %s, test build %s', (address, release, testBuild) => {
    config.testing = false;
    expect(isAllowedVendorUrl(address)).toBe(release);
    config.testing = true;
    expect(isAllowedVendorUrl(address)).toBe(testBuild);
  });

  it('takes the loopback address the shell names only in a test build', () => {
    (window as TestWindow).__QUIBRELLE_TEST_VENDOR_BASE_URL__ = 'http://127.0.0.1:5123/';
    expect(vendorBaseUrl()).toBe('https://vendor.example.com');
    config.testing = true;
    expect(vendorBaseUrl()).toBe('http://127.0.0.1:5123');
  });

  it('sends nothing to an address it refuses', async () => {
    await expect(vendorFetch('http://vendor.example.com/public/version', { refusedMessage: '不发送' })).rejects.toThrow('不发送');
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe('fetch with a time-out', () => {
  it('rejects with the time-out message when the reply head never comes', async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    const pending = fetchWithTimeout('https://example.com/', { timeoutMs: 100, timeoutMessage: '太慢了' });
    const check = expect(pending).rejects.toThrow('太慢了');
    await vi.advanceTimersByTimeAsync(100);
    await check;
  });

  it('keeps timing while the body is read, so a stalled body fails with the time-out message', async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(stalledBodyFetch('{"data":'));
    const response = await fetchWithTimeout('https://example.com/', { timeoutMs: 100, timeoutMessage: '太慢了' });
    const check = expect(response.json()).rejects.toThrow('太慢了');
    await vi.advanceTimersByTimeAsync(100);
    await check;
  });

  it('stops timing once the body is read', async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation((_url: string, init: RequestInit) => {
      seen = init.signal ?? undefined;
      return Promise.resolve(new Response('{"data":1}', { status: 200 }));
    });
    let seen: AbortSignal | undefined;
    const response = await fetchWithTimeout('https://example.com/', { timeoutMs: 100 });
    await expect(response.json()).resolves.toEqual({ data: 1 });
    await expect(response.text()).resolves.toBe('{"data":1}');
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen?.aborted).toBe(false);
  });

  it('passes the caller abort through, without calling it a time-out', async () => {
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new Error('aborted by caller')))),
    );
    const caller = new AbortController();
    const pending = fetchWithTimeout('https://example.com/', { signal: caller.signal });
    caller.abort();
    await expect(pending).rejects.toThrow('aborted by caller');
  });

  it('aborts at once for a caller signal that is already aborted', async () => {
    fetchMock.mockImplementation((_url: string, init: RequestInit) =>
      init.signal?.aborted ? Promise.reject(new DOMException('aborted before sending', 'AbortError')) : new Promise(() => {}),
    );
    const caller = new AbortController();
    caller.abort();
    await expect(fetchWithTimeout('https://example.com/', { signal: caller.signal })).rejects.toThrow('aborted before sending');
  });
});
