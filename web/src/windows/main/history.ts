// The page's copy of the balance history: kept to the core's own limits as points arrive, and cut to
// one station's recent points for the detail's trend chart.
import type { BalanceHistoryPoint } from '../../shared/records';
import { nowSeconds } from '../../shared/format';

export const HISTORY_KEEP_SECONDS = 168 * 3600;
export const HISTORY_MAX_POINTS_PER_STATION = 3000;

// The history after a "balance-history-updated" point: points older than a week dropped, and the
// new point's station kept to its newest 3,000 points. Other stations only lose old points.
export function mergeBalanceHistoryPoint(
  history: readonly BalanceHistoryPoint[],
  point: BalanceHistoryPoint,
  now = nowSeconds(),
): BalanceHistoryPoint[] {
  const cutoff = now - HISTORY_KEEP_SECONDS;
  const kept: BalanceHistoryPoint[] = [];
  for (const entry of history) if (entry.fetchedAt >= cutoff) kept.push(entry);
  if (point.fetchedAt >= cutoff) kept.push(point);
  let count = 0;
  let overflow = false;
  for (let i = kept.length - 1; i >= 0; i -= 1) {
    if (kept[i].stationId !== point.stationId) continue;
    count += 1;
    if (count > HISTORY_MAX_POINTS_PER_STATION) {
      overflow = true;
      break;
    }
  }
  if (!overflow) return kept;
  // Walk from the newest point back, dropping the station's points beyond its newest 3,000.
  const result: BalanceHistoryPoint[] = new Array(kept.length);
  let write = kept.length;
  count = 0;
  for (let i = kept.length - 1; i >= 0; i -= 1) {
    const entry = kept[i];
    if (entry.stationId === point.stationId) {
      count += 1;
      if (count > HISTORY_MAX_POINTS_PER_STATION) continue;
    }
    write -= 1;
    result[write] = entry;
  }
  return result.slice(write);
}

// One station's points of the last max(1, hours) hours with a finite balance, oldest first.
export function selectStationBalanceHistory(
  history: readonly BalanceHistoryPoint[],
  stationId: string,
  hours: number,
  now = nowSeconds(),
): BalanceHistoryPoint[] {
  const cutoff = now - Math.max(1, hours) * 3600;
  return history
    .filter((p) => p.stationId === stationId && p.fetchedAt >= cutoff && Number.isFinite(p.balance))
    .sort((a, b) => a.fetchedAt - b.fetchedAt);
}
