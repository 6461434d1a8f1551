import { describe, expect, it } from 'vitest';
import { HISTORY_KEEP_SECONDS, mergeBalanceHistoryPoint, selectStationBalanceHistory } from './history';
import { point } from '../../test/fixtures';

const now = 2_000_000_000;

describe('mergeBalanceHistoryPoint', () => {
  it('appends the point and drops every point older than a week, of any station', () => {
    const history = [point('a', now - HISTORY_KEEP_SECONDS - 1, 1), point('b', now - HISTORY_KEEP_SECONDS, 2), point('b', now - 10, 3)];
    const merged = mergeBalanceHistoryPoint(history, point('a', now, 4), now);
    expect(merged.map((p) => p.balance)).toEqual([2, 3, 4]);
  });

  it('drops a point that is already too old on arrival', () => {
    expect(mergeBalanceHistoryPoint([], point('a', now - HISTORY_KEEP_SECONDS - 5, 1), now)).toEqual([]);
  });

  it("keeps the new point's station to its newest 3,000 points and leaves other stations whole", () => {
    const history = [];
    for (let i = 0; i < 3000; i += 1) history.push(point('a', now - 5000 + i, i));
    for (let i = 0; i < 3100; i += 1) history.splice(i * 2, 0, point('b', now - 9000 + i, -i));
    const newest = point('a', now, 3000);
    const merged = mergeBalanceHistoryPoint(history, newest, now);
    // Only the oldest point of 'a' goes; everything else keeps its place.
    expect(merged).toEqual([...history.filter((p) => !(p.stationId === 'a' && p.balance === 0)), newest]);
    expect(merged.filter((p) => p.stationId === 'a')).toHaveLength(3000);
  });
});

describe('selectStationBalanceHistory', () => {
  it("keeps the station's finite points within the range, oldest first", () => {
    const history = [
      point('a', now - 100, 3),
      point('b', now - 50, 9),
      point('a', now - 7200, 1),
      point('a', now - 3000, Number.NaN),
      point('a', now - 3500, 2),
      point('a', now - 3 * 3600, 0),
    ];
    expect(selectStationBalanceHistory(history, 'a', 2, now).map((p) => p.balance)).toEqual([1, 2, 3]);
  });

  it.each([0, -5])('shows the last hour for a range of %d hours', (hours) => {
    const history = [point('a', now - 3601, 1), point('a', now - 3600, 2)];
    expect(selectStationBalanceHistory(history, 'a', hours, now).map((p) => p.balance)).toEqual([2]);
  });
});
