// Requests the pages send to the vendor service themselves (the update check and review
// submission): where the service lives, which addresses may be sent to, the client identity every
// request carries, and fetch bounded by one time-out from the request until its body is read.
import { command } from './bridge';
import { buildConfig } from './buildConfig';
import { getPlatformName } from './platform';

export const DEFAULT_TIMEOUT_MS = 8000;
const DEFAULT_TIMEOUT_MESSAGE = '请求超时，请稍后重试。';

// ---------------------------------------------------------------------------------------------
// Fetch with a time-out

export interface FetchWithTimeoutOptions extends RequestInit {
  timeoutMs?: number;
  timeoutMessage?: string;
}

// A response whose body is read while the time-out still runs: `json()`/`text()` on it settle or
// reject with the time-out message, so a server that sends its head and then stalls cannot hold a
// page's request open.
export interface TimedResponse {
  ok: boolean;
  status: number;
  headers: Headers;
  text(): Promise<string>;
  json(): Promise<unknown>;
}

export async function fetchWithTimeout(url: string, options: FetchWithTimeoutOptions = {}): Promise<TimedResponse> {
  const { timeoutMs = DEFAULT_TIMEOUT_MS, timeoutMessage = DEFAULT_TIMEOUT_MESSAGE, signal, ...init } = options;
  const controller = new AbortController();
  let timedOut = false;
  const onCallerAbort = () => controller.abort();
  if (signal) {
    if (signal.aborted) controller.abort();
    else signal.addEventListener('abort', onCallerAbort, { once: true });
  }
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  const finish = () => {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onCallerAbort);
  };
  const failure = (error: unknown) => (timedOut ? new Error(timeoutMessage) : error);

  let response: Response;
  try {
    response = await fetch(url, { ...init, signal: controller.signal });
  } catch (error) {
    finish();
    throw failure(error);
  }
  // The body is read once, under the same timer; both readers share that one read.
  let body: Promise<string> | undefined;
  const readBody = () => {
    body ??= response.text().then(
      (text) => {
        finish();
        return text;
      },
      (error) => {
        finish();
        throw failure(error);
      },
    );
    return body;
  };
  return {
    ok: response.ok,
    status: response.status,
    headers: response.headers,
    text: readBody,
    json: async () => JSON.parse(await readBody()),
  };
}

// ---------------------------------------------------------------------------------------------
// Where the vendor service lives

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '::1', '[::1]']);

export function isLoopbackHost(host: string): boolean {
  return LOOPBACK_HOSTS.has(host.trim().toLowerCase());
}

// Test builds may point the pages at a loopback vendor service that the shell names at start;
// release builds use the vendor address they were built with.
export function vendorBaseUrl(): string {
  if (buildConfig.testing && typeof window !== 'undefined') {
    const override = (window as { __QUIBRELLE_TEST_VENDOR_BASE_URL__?: unknown }).__QUIBRELLE_TEST_VENDOR_BASE_URL__;
    if (typeof override === 'string' && override) return override.replace(/\/+$/, '');
  }
  return buildConfig.vendorBaseUrl;
}

// The service's address for one of its fixed paths ("/public/...").
export function vendorAddress(path: string): string {
  return `${vendorBaseUrl()}${path}`;
}

// Whether the build names a vendor service at all: the unset default lives under ".invalid".
export function isVendorConfigured(): boolean {
  try {
    return !isInvalidHost(new URL(vendorBaseUrl()).hostname);
  } catch {
    return true;
  }
}

function isInvalidHost(hostname: string): boolean {
  const host = hostname.toLowerCase().replace(/\.$/, '');
  return host === 'invalid' || host.endsWith('.invalid');
}

// A vendor address the pages may send to: https without user name or password, or plain http to a
// loopback host in a test build; never the unset default.
export function isAllowedVendorUrl(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.username || url.password) return false;
  // An address under .invalid is the unset default: it goes nowhere, so nothing is sent at all.
  if (isInvalidHost(url.hostname)) return false;
  if (url.protocol === 'https:') return true;
  return buildConfig.testing && url.protocol === 'http:' && isLoopbackHost(url.hostname);
}

export interface VendorRequestOptions extends FetchWithTimeoutOptions {
  // The failure's text when the address may not be sent to.
  refusedMessage: string;
}

// fetchWithTimeout for an address of the vendor service, refused before anything is sent when the
// address is not one the pages may send to.
export async function vendorFetch(address: string, { refusedMessage, ...options }: VendorRequestOptions): Promise<TimedResponse> {
  if (!isAllowedVendorUrl(address)) throw new Error(refusedMessage);
  return fetchWithTimeout(address, options);
}

// ---------------------------------------------------------------------------------------------
// The client identity

export function normalizeVersion(version: string): string {
  return String(version ?? '')
    .trim()
    .replace(/^[vV]/, '');
}

export async function getAppVersion(): Promise<string> {
  return command('plugin:app|version');
}

export { getPlatformName as detectClientPlatform };

// The version sent as `clientVersion`: "0.0.0" when it cannot be read.
export async function clientVersion(): Promise<string> {
  try {
    return normalizeVersion(await getAppVersion());
  } catch {
    return '0.0.0';
  }
}

// The machine identifier as the core gives it; the empty text when it cannot be read.
export async function machineIdentifier(): Promise<string> {
  try {
    const id = await command('get_machine_uuid');
    return typeof id === 'string' ? id : '';
  } catch {
    return '';
  }
}

// The message a failed request carries (an error's message, or a thrown text); empty otherwise.
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}
