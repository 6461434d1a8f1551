// The geometry of the detail's two charts, apart from their drawing so it can be checked alone.
import type { ModelUsageSummary } from '../../shared/records';

export const TREND_VIEW_WIDTH = 260;
const PLOT_LEFT = 10;
const PLOT_WIDTH = 240;

export interface TrendPoint {
  fetchedAt: number;
  balance: number;
}

export interface TrendCoord extends TrendPoint {
  x: number;
  y: number;
}

export interface TrendGeometry {
  path: string;
  min: number;
  max: number;
  firstAt: number;
  lastAt: number;
  coords: TrendCoord[];
}

export function trendGeometry(points: readonly TrendPoint[], height: number): TrendGeometry {
  const kept = points
    .filter((p) => Number.isFinite(p.balance) && Number.isFinite(p.fetchedAt))
    .sort((a, b) => a.fetchedAt - b.fetchedAt);
  if (kept.length <= 1) {
    const at = kept[0]?.fetchedAt ?? 0;
    return { path: '', min: 0, max: 0, firstAt: at, lastAt: at, coords: [] };
  }
  const t0 = kept[0].fetchedAt;
  const t1 = kept[kept.length - 1].fetchedAt;
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of kept) {
    lo = Math.min(lo, p.balance);
    hi = Math.max(hi, p.balance);
  }
  const valueSpan = hi - lo || 1;
  const timeSpan = t1 - t0 || 1;
  const plotHeight = height - 20;
  const coords = kept.map((p) => ({
    ...p,
    x: PLOT_LEFT + ((p.fetchedAt - t0) / timeSpan) * PLOT_WIDTH,
    y: 10 + (1 - (p.balance - lo) / valueSpan) * plotHeight,
  }));
  const path = coords.map((c, i) => `${i === 0 ? 'M' : 'L'}${c.x.toFixed(2)} ${c.y.toFixed(2)}`).join(' ');
  return { path, min: lo, max: hi, firstAt: t0, lastAt: t1, coords };
}

// The index of the point whose x is nearest; the earlier one on a tie.
export function nearestCoordIndex(coords: readonly { x: number }[], x: number): number {
  let best = -1;
  let bestDistance = Infinity;
  for (let i = 0; i < coords.length; i += 1) {
    const distance = Math.abs(coords[i].x - x);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

export const MODEL_PALETTE = [
  '#3b82f6',
  '#10b981',
  '#f59e0b',
  '#ef4444',
  '#8b5cf6',
  '#ec4899',
  '#06b6d4',
  '#84cc16',
  '#f97316',
  '#6366f1',
] as const;

export interface DonutSlice {
  label: string;
  value: number;
  color: string;
}

export function modelSlices(models: readonly ModelUsageSummary[] | null | undefined): DonutSlice[] {
  return (models ?? []).map((m, index) => ({
    label: m.modelName,
    value: m.quotaUsd,
    color: MODEL_PALETTE[index % MODEL_PALETTE.length],
  }));
}

export interface DonutRing extends DonutSlice {
  length: number;
  offset: number;
  percent: string;
}

export interface DonutGeometry {
  total: number;
  radius: number;
  center: number;
  circumference: number;
  rings: DonutRing[];
}

export function percentText(value: number, total: number): string {
  return total === 0 ? '0' : ((value / total) * 100).toFixed(1);
}

export function donutGeometry(slices: readonly DonutSlice[], size: number, strokeWidth: number): DonutGeometry {
  const total = slices.reduce((sum, slice) => sum + slice.value, 0);
  const radius = (size - strokeWidth) / 2;
  const circumference = 2 * Math.PI * radius;
  let before = 0;
  const rings =
    total === 0
      ? []
      : slices.map((slice) => {
          const length = (slice.value / total) * circumference;
          const ring = { ...slice, length, offset: -before, percent: percentText(slice.value, total) };
          before += length;
          return ring;
        });
  return { total, radius, center: size / 2, circumference, rings };
}

// 1.5M, 12.3K, 999.
export function compactNumber(value: number): string {
  const magnitude = Math.abs(value);
  if (magnitude >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (magnitude >= 1000) return `${(value / 1000).toFixed(1)}K`;
  return String(Math.round(value));
}

// The balance change over the shown history: last minus first, 0 with fewer than two points.
export function periodChange(points: readonly TrendPoint[]): number {
  return points.length >= 2 ? points[points.length - 1].balance - points[0].balance : 0;
}

// "$+1.20" or "$-1.50".
export function signedMoney(change: number, symbol: string): string {
  return `${symbol}${change >= 0 ? '+' : ''}${change.toFixed(2)}`;
}
