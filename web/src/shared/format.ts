// How every page writes amounts, counts, times and station kinds, so that the overview, the cards,
// the detail, the editor, the settings and the widget all show a figure the same way. Pure
// functions; times are whole seconds since the Unix epoch, shown in local time.
import type { BalanceSnapshot, Station } from './records';

const NOT_REFRESHED = '未刷新';

// The symbol immediately followed by the amount with two decimals, no grouping; a negative amount
// keeps its minus sign after the symbol ("$-3.00").
export function formatMoney(amount: number, symbol = '$'): string {
  return `${symbol}${amount.toFixed(2)}`;
}

// "$" for a missing or blank code, "¤" and "USD"; "¥" for CNY and RMB; "€" for EUR; any other code
// stands for itself, trimmed. Case-sensitive on purpose: "usd" is not USD.
export function currencySymbolFor(currency: string | null | undefined): string {
  const code = (currency ?? '').trim();
  if (code === '' || code === '¤' || code === 'USD') return '$';
  if (code === 'CNY' || code === 'RMB') return '¥';
  if (code === 'EUR') return '€';
  return code;
}

const countFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

// Rounded (halves upward) and grouped with commas: 1500000.4 → "1,500,000".
export function formatCount(value: number): string {
  return countFormat.format(Math.round(value));
}

// Average requests or tokens per minute.
export function formatRate(value: number): string {
  return value.toFixed(3);
}

export function formatResponseTime(ms: number): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '--';
  if (ms >= 1000) return `${(ms / 1000).toFixed(2)}s`;
  return `${Math.round(ms)}ms`;
}

const clockFormat = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
const dateTimeFormat = new Intl.DateTimeFormat('zh-CN', {
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

function recorded(seconds: number | null | undefined): seconds is number {
  return typeof seconds === 'number' && Number.isFinite(seconds) && seconds !== 0;
}

// "08:05"; "未刷新" for a time never recorded.
export function formatClockTime(seconds: number | null | undefined): string {
  return recorded(seconds) ? clockFormat.format(new Date(seconds * 1000)) : NOT_REFRESHED;
}

// "12/17 08:05"; "未刷新" for a time never recorded.
export function formatDateTime(seconds: number | null | undefined): string {
  return recorded(seconds) ? dateTimeFormat.format(new Date(seconds * 1000)) : NOT_REFRESHED;
}

export function isSub2ApiType(type: string | null | undefined): boolean {
  return type === 'sub2api';
}

export function isDeepSeekType(type: string | null | undefined): boolean {
  return type === 'deepseek';
}

export function stationTypeLabel(type: string | null | undefined): string {
  if (isSub2ApiType(type)) return 'Sub2API';
  if (isDeepSeekType(type)) return 'DeepSeek';
  return 'NewAPI';
}

// The caption of the manual credential field.
export function credentialLabel(type: string | null | undefined): string {
  if (isSub2ApiType(type)) return 'Bearer Token';
  if (isDeepSeekType(type)) return 'API Key';
  return 'new-api-user';
}

// Scheme, "//", host and a port other than the scheme's default; "" for anything unusable (other
// schemes, no host, a user name or password). Path, query and fragment are dropped.
export function normalizeStationAddress(text: string): string {
  let value = text.trim();
  if (value === '') return '';
  if (!value.includes('://')) value = `https://${value}`;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return '';
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return '';
  if (url.hostname === '' || url.username !== '' || url.password !== '') return '';
  return `${url.protocol}//${url.host}`;
}

// A copy of the list with the element at `from` taken out and put in at `to`.
export function moveArrayItem<T>(list: readonly T[], from: number, to: number): T[] {
  const copy = list.slice();
  const [item] = copy.splice(from, 1);
  copy.splice(to, 0, item);
  return copy;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

// A new station for the editor.
export function createStationDraft(): Station {
  const now = nowSeconds();
  return {
    id: '',
    name: '',
    baseUrl: '',
    cookie: '',
    newApiUser: '',
    loginUsername: '',
    loginPassword: '',
    stationType: '',
    authMode: 'login',
    enabled: true,
    refreshIntervalSec: 180,
    lowBalanceThreshold: 5,
    changeThreshold: 2,
    createdAt: now,
    updatedAt: now,
  };
}

// A station's state as every page shows it: its last fetch succeeded, failed, or never happened.
export type SnapshotState = 'success' | 'failed' | 'pending';

export function snapshotState(snapshot: BalanceSnapshot | null | undefined): SnapshotState {
  if (!snapshot) return 'pending';
  return snapshot.status === 'success' ? 'success' : 'failed';
}

export const snapshotStatusText: Record<SnapshotState, string> = {
  success: '正常',
  failed: '异常',
  pending: '待刷新',
};

// Low: the last fetch succeeded and the balance is at or under the station's threshold.
export function isLowBalance(station: Pick<Station, 'lowBalanceThreshold'>, snapshot: BalanceSnapshot | null | undefined) {
  return !!snapshot && snapshot.status === 'success' && snapshot.currentBalance <= station.lowBalanceThreshold;
}

// Snapshots by station id; of two with one id the later in the list wins.
export function snapshotsById(snapshots: readonly BalanceSnapshot[]): Map<string, BalanceSnapshot> {
  const map = new Map<string, BalanceSnapshot>();
  for (const snapshot of snapshots) map.set(snapshot.stationId, snapshot);
  return map;
}
