// The balance over the statistics range as an SVG line with a hover guide, dot and tooltip.
import { useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { nearestCoordIndex, TREND_VIEW_WIDTH, trendGeometry, type TrendPoint } from './charts';

const tooltipTime = new Intl.DateTimeFormat('zh-CN', {
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

export interface BalanceTrendChartProps {
  points: readonly TrendPoint[];
  height?: number;
  stroke?: string;
  valueFormatter?: (value: number) => string;
}

export function BalanceTrendChart({ points, height = 84, stroke = '#3b82f6', valueFormatter }: BalanceTrendChartProps) {
  const geometry = useMemo(() => trendGeometry(points, height), [points, height]);
  const [hovered, setHovered] = useState<number | null>(null);
  const format = (value: number) => (valueFormatter ? valueFormatter(value) : value.toFixed(2));
  const hasPath = geometry.path !== '';
  const base = height - 10;
  const point = hovered !== null && hasPath ? geometry.coords[hovered] : undefined;
  const boxRef = useRef<HTMLDivElement>(null);
  const tooltipRef = useRef<HTMLDivElement>(null);
  // The tooltip's anchor in pixels of the box, kept far enough from both sides that the tooltip,
  // centred on it, stays inside the box (at the first and the last point too).
  const [anchorPx, setAnchorPx] = useState<number | null>(null);
  useLayoutEffect(() => {
    const box = boxRef.current;
    const tooltip = tooltipRef.current;
    if (!point || !box || !tooltip) return;
    const width = box.clientWidth;
    const half = tooltip.offsetWidth / 2;
    const wanted = (point.x / TREND_VIEW_WIDTH) * width;
    setAnchorPx(Math.min(Math.max(wanted, half), Math.max(half, width - half)));
  }, [point]);

  const onMove = (event: ReactPointerEvent<SVGSVGElement>) => {
    if (!hasPath) return;
    const rect = event.currentTarget.getBoundingClientRect();
    if (rect.width <= 0) return;
    const x = ((event.clientX - rect.left) / rect.width) * TREND_VIEW_WIDTH;
    setHovered(nearestCoordIndex(geometry.coords, x));
  };

  return (
    <div>
      <div ref={boxRef} className="relative w-full rounded-xl border border-gray-100 bg-gray-50/60 px-2.5 py-2">
        <svg
          className="balance-trend block w-full"
          viewBox={`0 0 ${TREND_VIEW_WIDTH} ${height}`}
          onPointerMove={onMove}
          onPointerLeave={() => setHovered(null)}
        >
          <path d={`M10 ${base} H250`} stroke="#e5e7eb" strokeWidth={1} fill="none" />
          <path d="M10 10 H250" stroke="#f3f4f6" strokeWidth={1} fill="none" />
          {hasPath ? (
            <>
              <path d={`${geometry.path} L250 ${base} L10 ${base} Z`} fill={stroke} fillOpacity={0.08} stroke="none" />
              <path
                className="trend-line"
                d={geometry.path}
                stroke={stroke}
                strokeWidth={2.4}
                fill="none"
                strokeLinejoin="round"
                strokeLinecap="round"
              />
            </>
          ) : (
            <text x={130} y={height / 2} textAnchor="middle" dominantBaseline="middle" className="fill-gray-400 text-[10px] font-semibold">
              暂无趋势数据
            </text>
          )}
          {point && (
            <>
              <path d={`M${point.x.toFixed(2)} 10 V${base}`} stroke="#d1d5db" strokeWidth={1} strokeDasharray="2 2" />
              <circle cx={point.x} cy={point.y} r={6.2} fill={stroke} opacity={0.18} />
              <circle cx={point.x} cy={point.y} r={3.6} fill={stroke} />
            </>
          )}
        </svg>
        {point && (
          <div
            ref={tooltipRef}
            className="trend-tooltip pointer-events-none absolute rounded-lg border border-gray-200 bg-white px-2 py-1 shadow-md"
            style={{
              left: anchorPx === null ? `${(point.x / TREND_VIEW_WIDTH) * 100}%` : `${anchorPx}px`,
              top: `${Math.max(0, (point.y / height) * 100 - 6)}%`,
              transform: 'translate(-50%, -100%)',
            }}
          >
            <div className="text-[11px] font-extrabold whitespace-nowrap text-gray-900">{format(point.balance)}</div>
            <div className="text-[10px] font-bold whitespace-nowrap text-gray-400">{tooltipTime.format(new Date(point.fetchedAt * 1000))}</div>
          </div>
        )}
      </div>
      {hasPath && (
        <div className="mt-1 flex justify-between text-[10px] font-bold text-gray-400 tabular-nums">
          <span className="trend-min">{format(geometry.min)}</span>
          <span className="trend-max">{format(geometry.max)}</span>
        </div>
      )}
    </div>
  );
}
