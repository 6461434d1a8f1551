// The page side of the update check, shared by the main window, the widget and the update page:
// safe external links, the version manifest, version comparison, the version the user chose to
// ignore, and the update window commands. The request itself goes through the vendor request
// module, whose helpers are re-exported here.
import { command, errorText, invoke } from './bridge';
import type { UpdateWindowPayload } from './records';
import { buildConfig } from './buildConfig';
import { applyPlatformClass, getPlatformName, isAndroid } from './platform';
import {
  DEFAULT_TIMEOUT_MS,
  clientVersion,
  failureText,
  isLoopbackHost,
  isVendorConfigured,
  machineIdentifier,
  normalizeVersion,
  vendorAddress,
  vendorFetch,
} from './vendorRequest';

export { applyPlatformClass, getPlatformName, isAndroid };
// The vendor request helpers, also reached through this module by the pages that check for updates.
export {
  fetchWithTimeout,
  getAppVersion,
  isAllowedVendorUrl,
  isLoopbackHost,
  isVendorConfigured,
  normalizeVersion,
  vendorBaseUrl,
  type FetchWithTimeoutOptions,
  type TimedResponse,
} from './vendorRequest';

export const IGNORED_UPDATE_VERSION_KEY = 'quibrelle.ignoredUpdateVersion';

const CHECK_TIMEOUT_MESSAGE = '连接更新服务超时，已跳过本次检查。';
const CHECK_FAILED_MESSAGE = '无法连接更新服务，已跳过本次检查。';

export const LINK_MESSAGES = {
  empty: '链接为空。',
  invalid: '链接格式无效。',
  credentials: '链接中不允许包含账号或密码。',
  scheme: '仅允许打开 HTTPS 链接；本机回环地址可例外使用 HTTP。',
} as const;

// "unconfigured": the build names no vendor service, so there is nothing to check.
export type UpdateStatus = 'required' | 'available' | 'none' | 'error' | 'unconfigured';

export interface UpdateManifest {
  latestVersion: string;
  minSupportedVersion: string;
  releaseUrl: string;
  fallbackReleaseUrl?: string;
  publishedAt?: string;
  notes: string[];
}

export interface UpdateCheckResult {
  status: UpdateStatus;
  currentVersion: string;
  manifestUrl: string;
  manifest?: UpdateManifest;
  errorMessage?: string;
}

export interface ReleaseLink {
  label: string;
  url: string;
}

export interface ExternalUrlOptions {
  allowHttpLoopback?: boolean;
  allowedHosts?: readonly string[];
}

// ---------------------------------------------------------------------------------------------
// External links

export function normalizeExternalUrl(address: string, options: ExternalUrlOptions = {}): string {
  const text = String(address ?? '').trim();
  if (!text) throw new Error(LINK_MESSAGES.empty);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(LINK_MESSAGES.invalid);
  }
  if (url.username || url.password) throw new Error(LINK_MESSAGES.credentials);
  const loopbackHttp = url.protocol === 'http:' && options.allowHttpLoopback === true && isLoopbackHost(url.hostname);
  if (url.protocol !== 'https:' && !loopbackHttp) throw new Error(LINK_MESSAGES.scheme);
  const allowed = options.allowedHosts ?? [];
  if (allowed.length > 0) {
    const host = url.hostname.toLowerCase();
    if (!allowed.some((entry) => entry.trim().toLowerCase() === host)) {
      throw new Error(`当前仅允许打开以下域名：${allowed.join('、')}`);
    }
  }
  url.hash = '';
  return url.toString();
}

export async function openExternalUrl(address: string, options: ExternalUrlOptions = {}): Promise<void> {
  const url = normalizeExternalUrl(address, options);
  await command('plugin:opener|open_url', { url });
}

// ---------------------------------------------------------------------------------------------
// Versions

// The decimal integer at the start of a part: white space, an optional sign, then digits.
function leadingInteger(part: string): number {
  const match = /^\s*([+-]?\d+)/.exec(part);
  const value = match ? Number.parseInt(match[1], 10) : 0;
  // Digits too many for a number count as no number.
  return Number.isFinite(value) ? value : 0;
}

export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const left = normalizeVersion(a).split('.').map(leadingInteger);
  const right = normalizeVersion(b).split('.').map(leadingInteger);
  const length = Math.max(left.length, right.length);
  for (let i = 0; i < length; i += 1) {
    const x = left[i] ?? 0;
    const y = right[i] ?? 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The manifest

function trimmedText(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const text = value.trim();
  return text === '' ? undefined : text;
}

function noteLines(value: unknown): string[] {
  const lines = Array.isArray(value)
    ? value.filter((item): item is string => typeof item === 'string')
    : typeof value === 'string'
      ? value.split(/\r?\n/)
      : [];
  return lines.map((line) => line.trim()).filter((line) => line !== '');
}

export function parseUpdateManifest(data: unknown): UpdateManifest {
  if (typeof data !== 'object' || data === null) throw new Error('版本信息结构无效');
  const record = data as Record<string, unknown>;
  const latestVersion = typeof record.latestVersion === 'string' ? normalizeVersion(record.latestVersion) : '';
  const minSupportedVersion =
    typeof record.minSupportedVersion === 'string' ? normalizeVersion(record.minSupportedVersion) : '';
  const releaseUrl = typeof record.releaseUrl === 'string' ? record.releaseUrl.trim() : '';
  const fallbackReleaseUrl = trimmedText(record.fallbackReleaseUrl);
  const publishedAt = trimmedText(record.publishedAt);
  const notes = noteLines(record.notes);
  if (!latestVersion) throw new Error('版本信息缺少 `latestVersion`');
  if (!minSupportedVersion) throw new Error('版本信息缺少 `minSupportedVersion`');
  if (!releaseUrl) throw new Error('版本信息缺少 `releaseUrl`');
  const manifest: UpdateManifest = {
    latestVersion,
    minSupportedVersion,
    releaseUrl: normalizeExternalUrl(releaseUrl, { allowHttpLoopback: true }),
    notes,
  };
  if (fallbackReleaseUrl) manifest.fallbackReleaseUrl = normalizeExternalUrl(fallbackReleaseUrl, { allowHttpLoopback: true });
  if (publishedAt) manifest.publishedAt = publishedAt;
  return manifest;
}

// ---------------------------------------------------------------------------------------------
// The vendor service

export function manifestAddress(): string {
  const base = vendorAddress('/public/version');
  try {
    return normalizeExternalUrl(base, { allowHttpLoopback: buildConfig.testing });
  } catch {
    return base;
  }
}

export async function checkForUpdates(signal?: AbortSignal): Promise<UpdateCheckResult> {
  // Without a version the check runs as 0.0.0, which any minimum above it reports as required.
  const currentVersion = await clientVersion();
  const manifestUrl = manifestAddress();
  if (!isVendorConfigured()) return { status: 'unconfigured', currentVersion, manifestUrl };
  const machineUuid = await machineIdentifier();
  try {
    const query = new URLSearchParams();
    query.set('clientVersion', currentVersion);
    query.set('source', getPlatformName());
    if (machineUuid) query.set('machineUuid', machineUuid);
    const address = `${manifestUrl}?${query.toString()}`;
    const response = await vendorFetch(address, {
      refusedMessage: CHECK_FAILED_MESSAGE,
      method: 'GET',
      cache: 'no-store',
      headers: { accept: 'application/json' },
      signal,
      timeoutMs: DEFAULT_TIMEOUT_MS,
      timeoutMessage: CHECK_TIMEOUT_MESSAGE,
    });
    if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}`);
    // A body of null fails on reading its member, with the script engine's own message.
    const body = (await response.json()) as { data?: unknown };
    const manifest = parseUpdateManifest(body.data);
    let status: UpdateStatus = 'none';
    if (compareVersions(currentVersion, manifest.minSupportedVersion) < 0) status = 'required';
    else if (compareVersions(currentVersion, manifest.latestVersion) < 0) status = 'available';
    return { status, currentVersion, manifestUrl, manifest };
  } catch (error) {
    const message = failureText(error);
    return { status: 'error', currentVersion, manifestUrl, errorMessage: message.trim() ? message : CHECK_FAILED_MESSAGE };
  }
}

export function getReleaseLinks(manifest: UpdateManifest): ReleaseLink[] {
  const links: ReleaseLink[] = [{ label: '主链接', url: manifest.releaseUrl }];
  if (manifest.fallbackReleaseUrl && !links.some((link) => link.url === manifest.fallbackReleaseUrl)) {
    links.push({ label: '备用链接', url: manifest.fallbackReleaseUrl });
  }
  return links;
}

export function buildUpdateWindowPayload(result: UpdateCheckResult): UpdateWindowPayload | null {
  if (!result.manifest || (result.status !== 'available' && result.status !== 'required')) return null;
  const links = getReleaseLinks(result.manifest);
  if (!links[0]?.url) return null;
  const payload: UpdateWindowPayload = {
    mode: result.status,
    currentVersion: result.currentVersion,
    latestVersion: result.manifest.latestVersion,
    minSupportedVersion: result.manifest.minSupportedVersion,
    notes: [...result.manifest.notes],
    primaryUpdateLink: links[0].url,
  };
  if (links[1]) payload.fallbackUpdateLink = links[1].url;
  return payload;
}

// ---------------------------------------------------------------------------------------------
// The ignored version and the update window

export function getIgnoredUpdateVersion(): string | null {
  try {
    return window.localStorage.getItem(IGNORED_UPDATE_VERSION_KEY);
  } catch {
    return null;
  }
}

export function setIgnoredUpdateVersion(version: string | null): void {
  try {
    if (version) window.localStorage.setItem(IGNORED_UPDATE_VERSION_KEY, version);
    else window.localStorage.removeItem(IGNORED_UPDATE_VERSION_KEY);
  } catch {
    // Storage refused: nothing is remembered.
  }
}

export async function getUpdateWindowPayload(): Promise<UpdateWindowPayload | null> {
  try {
    const payload = await command('get_update_window_payload');
    return payload ?? null;
  } catch {
    return null;
  }
}

export async function hideUpdateWindow(allowRequired = false): Promise<void> {
  await command('hide_update_window', { allowRequired });
}

export async function syncUpdateWindow(
  result: UpdateCheckResult,
  ignoredVersion: string | null,
): Promise<UpdateWindowPayload | null> {
  const pending = await getUpdateWindowPayload();
  const candidate = buildUpdateWindowPayload(result);
  if (!candidate || (candidate.mode === 'available' && candidate.latestVersion === ignoredVersion)) {
    const current = await getUpdateWindowPayload();
    if (current?.mode === 'required') return current;
    await hideUpdateWindow(false);
    return null;
  }
  const current = pending?.mode === 'required' ? pending : await getUpdateWindowPayload();
  if (current?.mode === 'required' && candidate.mode !== 'required') return current;
  await invoke('show_update_window', { payload: candidate });
  return candidate;
}

// The check every page runs once when it loads (and the main window's manual check).
export async function runUpdateCheckAtLoad(signal?: AbortSignal): Promise<UpdateCheckResult> {
  const result = await checkForUpdates(signal);
  if (result.status === 'none' || result.status === 'required') setIgnoredUpdateVersion(null);
  try {
    await syncUpdateWindow(result, getIgnoredUpdateVersion());
  } catch (error) {
    console.error('[update] 同步更新窗口失败:', errorText(error));
  }
  return result;
}
