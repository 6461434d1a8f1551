// What the widget shows, worked out from the app data: one entry per station, balances grouped by
// currency symbol, the request total and the status counts; and the window size each view needs.
import type { AppData } from '../../shared/records';
import { currencySymbolFor } from '../../shared/format';

export type WidgetStatus = 'ok' | 'failed' | 'pending';

export interface StationSummary {
  id: string;
  name: string;
  balance: number;
  symbol: string;
  status: WidgetStatus;
  low: boolean;
  requestCount: number;
}

export interface CurrencyGroup {
  symbol: string;
  balance: number;
  stations: number;
}

export interface WidgetSummary {
  stationSummaries: StationSummary[];
  currencyGroups: CurrencyGroup[];
  requests: number;
  failed: number;
  pending: number;
  low: number;
}

const SYMBOL_RANK: Record<string, number> = { '¥': 0, $: 1, '€': 2 };
const rank = (symbol: string) => SYMBOL_RANK[symbol] ?? 9;

const finite = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function summarize(data: AppData | null): WidgetSummary {
  const summary: WidgetSummary = { stationSummaries: [], currencyGroups: [], requests: 0, failed: 0, pending: 0, low: 0 };
  if (!data) return summary;
  const snapshots = new Map<string, AppData['snapshots'][number]>();
  for (const snapshot of data.snapshots ?? []) snapshots.set(snapshot.stationId, snapshot);
  const groups = new Map<string, CurrencyGroup>();
  for (const station of data.stations ?? []) {
    const snapshot = snapshots.get(station.id);
    const status: WidgetStatus = !snapshot ? 'pending' : snapshot.status === 'success' ? 'ok' : 'failed';
    const symbol = snapshot ? currencySymbolFor(snapshot.currency) : '$';
    const balance = status === 'ok' ? finite(snapshot?.currentBalance) : 0;
    const low = status === 'ok' && balance <= finite(station.lowBalanceThreshold);
    const requestCount = status === 'ok' ? finite(snapshot?.requestCount) : 0;
    summary.stationSummaries.push({ id: station.id, name: station.name, balance, symbol, status, low, requestCount });
    if (status === 'failed') summary.failed += 1;
    if (status === 'pending') summary.pending += 1;
    if (low) summary.low += 1;
    summary.requests += requestCount;
    let group = groups.get(symbol);
    if (!group) {
      group = { symbol, balance: 0, stations: 0 };
      groups.set(symbol, group);
    }
    group.stations += 1;
    if (status === 'ok') group.balance += balance;
  }
  summary.currencyGroups = [...groups.values()].sort(
    (a, b) => rank(a.symbol) - rank(b.symbol) || a.symbol.localeCompare(b.symbol),
  );
  return summary;
}

// The tile label of a currency group.
export function currencyLabel(symbol: string): string {
  if (symbol === '¥') return 'CNY';
  if (symbol === '$') return 'USD';
  return symbol;
}

// A name of at most `limit` characters stays whole; a longer one keeps its first `limit` and "..".
export function cutName(name: string, limit: number): string {
  const characters = Array.from(name ?? '');
  return characters.length <= limit ? characters.join('') : `${characters.slice(0, limit).join('')}..`;
}

export const SUMMARY_WIDTH = 210;
export const CAPSULE_SIZE = { width: 148, height: 88 } as const;

export function listHeight(stationCount: number): number {
  const rows = Math.max(1, Math.ceil(Math.min(stationCount, 6) / 2));
  return rows * 17 + (rows - 1) * 2;
}

export function widgetWindowSize(expanded: boolean, stationCount: number): { width: number; height: number } {
  if (!expanded) return { ...CAPSULE_SIZE };
  return { width: SUMMARY_WIDTH, height: 158 + listHeight(stationCount) };
}

// ---------------------------------------------------------------------------------------------
// The odometer's parts: each has an identity that stays the same while the value changes, so a
// digit keeps its element and rolls to its new glyph.

export type OdometerPart = { key: string; kind: 'char'; text: string } | { key: string; kind: 'digit'; digit: number };

export function odometerParts(value: number, symbol = '$'): OdometerPart[] {
  const amount = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  const [integer, fraction] = Math.abs(amount).toFixed(2).split('.');
  const parts: OdometerPart[] = [];
  if (amount < 0) parts.push({ key: 'sign', kind: 'char', text: '-' });
  parts.push({ key: 'currency', kind: 'char', text: symbol });
  const digits = integer.split('');
  digits.forEach((digit, index) => {
    const position = digits.length - 1 - index;
    parts.push({ key: `int-${position}`, kind: 'digit', digit: Number(digit) });
    if (position > 0 && position % 3 === 0) parts.push({ key: `sep-${position}`, kind: 'char', text: ',' });
  });
  parts.push({ key: 'dot', kind: 'char', text: '.' });
  fraction.split('').forEach((digit, index) => parts.push({ key: `frac-${index}`, kind: 'digit', digit: Number(digit) }));
  return parts;
}

export function odometerText(parts: readonly OdometerPart[]): string {
  return parts.map((part) => (part.kind === 'char' ? part.text : String(part.digit))).join('');
}
