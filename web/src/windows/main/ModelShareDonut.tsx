// Each model's share of the spend as an SVG ring with a legend of the first five models.
import { useMemo, useState } from 'react';
import { compactNumber, donutGeometry, percentText, type DonutSlice } from './charts';

export interface ModelShareDonutProps {
  data: readonly DonutSlice[];
  size?: number;
  strokeWidth?: number;
  valueFormatter?: (value: number) => string;
  totalFormatter?: (value: number) => string;
}

export function ModelShareDonut({
  data,
  size = 120,
  strokeWidth = 15,
  valueFormatter = compactNumber,
  totalFormatter = compactNumber,
}: ModelShareDonutProps) {
  const geometry = useMemo(() => donutGeometry(data, size, strokeWidth), [data, size, strokeWidth]);
  const [hovered, setHovered] = useState<string | null>(null);
  const enter = (label: string) => setHovered(label);
  const leave = (label: string) => setHovered((current) => (current === label ? null : current));
  const hoveredSlice = hovered === null ? undefined : data.find((slice) => slice.label === hovered);
  const { total, radius, center, circumference } = geometry;

  return (
    <div className="model-donut flex items-center gap-3">
      <div className="relative shrink-0" style={{ width: size, height: size }}>
        <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} style={{ transform: 'rotate(-90deg)' }}>
          {total === 0 ? (
            <circle cx={center} cy={center} r={radius} fill="none" stroke="#f3f4f6" strokeWidth={strokeWidth} />
          ) : (
            geometry.rings.map((ring, index) => (
              <circle
                key={`${ring.label}-${index}`}
                className="donut-ring"
                cx={center}
                cy={center}
                r={radius}
                fill="none"
                stroke={ring.color}
                strokeWidth={strokeWidth}
                strokeDasharray={`${ring.length} ${circumference}`}
                strokeDashoffset={ring.offset}
                style={{ opacity: hovered !== null && hovered !== ring.label ? 0.4 : 1, transition: 'opacity 200ms' }}
                onPointerEnter={() => enter(ring.label)}
                onPointerLeave={() => leave(ring.label)}
              >
                <title>{`${ring.label} · ${valueFormatter(ring.value)} · ${ring.percent}%`}</title>
              </circle>
            ))
          )}
        </svg>
        {/* The centre's texts stay within the ring's hole, the name within the hole's chord at its
            line; a long model name ends in an ellipsis. */}
        <div
          className="donut-centre pointer-events-none absolute top-1/2 left-1/2 flex -translate-x-1/2 -translate-y-1/2 flex-col items-center justify-center text-center"
          style={{ width: Math.max(0, size - 2 * strokeWidth) }}
        >
          {hoveredSlice ? (
            <>
              <span className="donut-label block max-w-[80%] truncate text-[10px] font-bold text-gray-500">{hoveredSlice.label}</span>
              <span className="text-xs font-black text-gray-900">{valueFormatter(hoveredSlice.value)}</span>
              <span className="text-[10px] font-bold text-gray-400">{percentText(hoveredSlice.value, total)}%</span>
            </>
          ) : (
            <>
              <span className="text-[10px] font-bold text-gray-500">总计</span>
              <span className="donut-total text-xs font-black text-gray-900">{totalFormatter(total)}</span>
            </>
          )}
        </div>
      </div>
      <div className="min-w-0 flex-1 space-y-1">
        {data.slice(0, 5).map((slice, index) => (
          <div
            key={`${slice.label}-${index}`}
            className="donut-legend-row flex min-w-0 items-center gap-1.5"
            onPointerEnter={() => enter(slice.label)}
            onPointerLeave={() => leave(slice.label)}
          >
            <span className="h-2 w-2 shrink-0 rounded-full" style={{ backgroundColor: slice.color }} />
            <span className="min-w-0 flex-1 truncate text-[10px] font-bold text-gray-600">{slice.label}</span>
            <span className="text-[10px] font-extrabold text-gray-400">{percentText(slice.value, total)}%</span>
          </div>
        ))}
        {data.length > 5 && <div className="text-[10px] font-bold text-gray-400">等其他 {data.length - 5} 个模型...</div>}
      </div>
    </div>
  );
}
