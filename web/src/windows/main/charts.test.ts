import { describe, expect, it } from 'vitest';
import { compactNumber, donutGeometry, MODEL_PALETTE, modelSlices, nearestCoordIndex, periodChange, signedMoney, trendGeometry } from './charts';
import { model } from '../../test/fixtures';

describe('trendGeometry', () => {
  it('draws nothing for an empty or one-point history', () => {
    for (const points of [[], [{ fetchedAt: 5, balance: 3 }]]) {
      const g = trendGeometry(points, 84);
      expect(g.path).toBe('');
      expect(g.coords).toEqual([]);
      expect([g.min, g.max]).toEqual([0, 0]);
    }
  });

  it('spans the plot from (10, 10) to (250, height - 10), highest balance on top', () => {
    const g = trendGeometry(
      [
        { fetchedAt: 300, balance: 5 },
        { fetchedAt: 100, balance: 10 },
        { fetchedAt: 200, balance: Number.NaN },
        { fetchedAt: 200, balance: 7.5 },
      ],
      84,
    );
    expect(g.coords.map((c) => [c.x, c.y])).toEqual([
      [10, 10],
      [130, 42],
      [250, 74],
    ]);
    expect(g.path).toBe('M10.00 10.00 L130.00 42.00 L250.00 74.00');
    expect([g.min, g.max, g.firstAt, g.lastAt]).toEqual([5, 10, 100, 300]);
  });

  it('lays equal balances on the base line and equal times on the left edge', () => {
    const flat = trendGeometry([{ fetchedAt: 1, balance: 2 }, { fetchedAt: 2, balance: 2 }], 84);
    expect(flat.coords.map((c) => c.y)).toEqual([74, 74]);
    expect([flat.min, flat.max]).toEqual([2, 2]);
    const sameTime = trendGeometry([{ fetchedAt: 1, balance: 1 }, { fetchedAt: 1, balance: 2 }], 84);
    expect(sameTime.coords.map((c) => c.x)).toEqual([10, 10]);
  });

  it('hovers the nearest point, the earlier one exactly half-way', () => {
    const coords = [{ x: 10 }, { x: 50 }, { x: 90 }];
    expect(nearestCoordIndex(coords, 30)).toBe(0);
    expect(nearestCoordIndex(coords, 31)).toBe(1);
    expect(nearestCoordIndex(coords, 500)).toBe(2);
    expect(nearestCoordIndex([], 5)).toBe(-1);
  });
});

describe('model shares', () => {
  it('colours models in order and starts the palette again at the eleventh', () => {
    const slices = modelSlices(Array.from({ length: 11 }, (_, i) => model({ modelName: `m${i}`, quotaUsd: i })));
    expect(slices.map((s) => s.color)).toEqual([...MODEL_PALETTE, '#3b82f6']);
    expect(slices[3]).toEqual({ label: 'm3', value: 3, color: '#ef4444' });
    expect(modelSlices(undefined)).toEqual([]);
  });

  it('cuts the ring into dashes clockwise in slice order', () => {
    const g = donutGeometry(
      [
        { label: 'a', value: 3, color: '#1' },
        { label: 'b', value: 1, color: '#2' },
      ],
      100,
      15,
    );
    expect([g.radius, g.center, g.total]).toEqual([42.5, 50, 4]);
    expect(g.rings.map((r) => [r.length / g.circumference, r.offset / g.circumference, r.percent])).toEqual([
      [0.75, -0, '75.0'],
      [0.25, -0.75, '25.0'],
    ]);
  });

  it('draws no slices when every value is 0', () => {
    expect(donutGeometry([{ label: 'a', value: 0, color: '#1' }], 100, 15).rings).toEqual([]);
  });

  it.each([
    [999.4, '999'],
    [1000, '1.0K'],
    [12_345, '12.3K'],
    [1_500_000, '1.5M'],
    [-2500, '-2.5K'],
  ])('compactNumber(%d) is %j', (value, text) => {
    expect(compactNumber(value)).toBe(text);
  });

  it('writes the period change with its sign after the symbol', () => {
    expect(signedMoney(periodChange([{ fetchedAt: 1, balance: 3 }]), '$')).toBe('$+0.00');
    expect(signedMoney(periodChange([{ fetchedAt: 1, balance: 3 }, { fetchedAt: 2, balance: 1.5 }]), '$')).toBe('$-1.50');
    expect(signedMoney(periodChange([{ fetchedAt: 1, balance: 1 }, { fetchedAt: 2, balance: 2.25 }]), '¥')).toBe('¥+1.25');
  });
});
