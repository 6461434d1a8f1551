// One station on the overview: status dot and colours, the last fetch's figures, a refresh button,
// and the handle for dragging it onto another card. Memoised: a card redraws only when its own
// station, snapshot or drag state changes.
import { memo, type PointerEvent as ReactPointerEvent } from 'react';
import { createPortal } from 'react-dom';
import { GripVertical, RefreshCw, X } from 'lucide-react';
import {
  currencySymbolFor,
  formatClockTime,
  formatCount,
  formatMoney,
  isLowBalance,
  snapshotState,
  snapshotStatusText,
  stationTypeLabel,
} from '../../shared/format';
import type { BalanceSnapshot, Station } from '../../shared/records';

export type CardTone = 'failed' | 'low' | 'normal';

export function cardTone(station: Station, snapshot: BalanceSnapshot | undefined): CardTone {
  if (snapshotState(snapshot) === 'failed') return 'failed';
  if (isLowBalance(station, snapshot)) return 'low';
  return 'normal';
}

export const toneDot: Record<CardTone, { dot: string; ring: string }> = {
  failed: { dot: 'bg-red-500', ring: 'rgba(239,68,68,0.15)' },
  low: { dot: 'bg-amber-500', ring: 'rgba(245,158,11,0.15)' },
  normal: { dot: 'bg-emerald-500', ring: 'rgba(16,185,129,0.12)' },
};

const toneCard: Record<CardTone, string> = {
  failed: 'border-red-200 bg-red-50/50',
  low: 'border-amber-200 bg-amber-50/50',
  normal: 'border-gray-100 bg-white',
};

const tonePreview: Record<CardTone, string> = {
  failed: 'border-red-200 bg-red-50/95',
  low: 'border-amber-200 bg-amber-50/95',
  normal: 'border-gray-100 bg-white/96',
};

export function cardClasses(tone: CardTone, dropTarget: boolean, dragged: boolean): string {
  const colours = dropTarget ? 'border-primary-300 bg-primary-50/60' : toneCard[tone];
  return `${colours}${dragged ? ' opacity-60 scale-[0.99]' : ''}`;
}

function StatusDot({ tone }: { tone: CardTone }) {
  return (
    <span
      data-tone={tone}
      className={`status-dot h-2 w-2 shrink-0 rounded-full ${toneDot[tone].dot}`}
      style={{ boxShadow: `0 0 0 3px ${toneDot[tone].ring}` }}
    />
  );
}

function TypeBadge({ type }: { type: string }) {
  return (
    <span className="rounded-md bg-primary-50 px-1.5 py-0.5 text-[9px] font-bold leading-none text-primary-500">
      {stationTypeLabel(type)}
    </span>
  );
}

// Title line, info line, error box and the two figures: shared by the card and its drag preview.
function CardBody({ station, snapshot, tone }: { station: Station; snapshot: BalanceSnapshot | undefined; tone: CardTone }) {
  const typeLabel = stationTypeLabel(station.stationType);
  const who = snapshot?.username || typeLabel;
  const failed = snapshotState(snapshot) === 'failed';
  const symbol = currencySymbolFor(snapshot?.currency);
  return (
    <>
      <div className="flex min-w-0 items-center gap-2 pr-[76px]">
        <StatusDot tone={tone} />
        <span className="station-name truncate text-sm font-extrabold text-gray-900">{station.name}</span>
      </div>
      <div className="flex min-w-0 items-center gap-1 whitespace-nowrap text-[10px] text-gray-400">
        <span className="min-w-14 truncate" title={who}>
          {who}
        </span>
        <span className="text-gray-200">|</span>
        <span className="station-status">{snapshotStatusText[snapshotState(snapshot)]}</span>
        <span className="text-gray-200">|</span>
        <span className="tabular-nums">{formatClockTime(snapshot?.fetchedAt)}</span>
      </div>
      {failed && (
        <div className="station-error rounded-lg border border-red-200 bg-red-100/80 px-2 py-1.5 text-[10px] font-semibold break-all text-red-600">
          {snapshot?.errorMessage}
        </div>
      )}
      <div className="grid grid-cols-2 gap-2">
        <div className="station-figure min-w-0 rounded-[8px] bg-gray-50/80 p-2">
          <div className="text-[10px] font-bold text-gray-400">余额</div>
          <div className="station-balance truncate text-[13px] font-extrabold text-gray-900 tabular-nums">
            {snapshot ? formatMoney(snapshot.currentBalance, symbol) : '--'}
          </div>
        </div>
        <div className="station-figure min-w-0 rounded-[8px] bg-gray-50/80 p-2">
          <div className="text-[10px] font-bold text-gray-400">请求</div>
          <div className="station-requests truncate text-[13px] font-extrabold text-gray-700 tabular-nums">
            {snapshot ? formatCount(snapshot.requestCount) : '--'}
          </div>
        </div>
      </div>
    </>
  );
}

export interface StationCardProps {
  station: Station;
  snapshot: BalanceSnapshot | undefined;
  loading: boolean;
  isDragging: boolean;
  isDropTarget: boolean;
  onOpen: (id: string) => void;
  onRefresh: (id: string) => void;
  onCardPointerDown: (station: Station, event: ReactPointerEvent<HTMLElement>) => void;
  onDragCancel: () => void;
}

export const StationCard = memo(function StationCard({
  station,
  snapshot,
  loading,
  isDragging,
  isDropTarget,
  onOpen,
  onRefresh,
  onCardPointerDown,
  onDragCancel,
}: StationCardProps) {
  const tone = cardTone(station, snapshot);
  return (
    <article
      data-station-id={station.id}
      data-tone={tone}
      data-drop-target={isDropTarget ? 'true' : undefined}
      className={`station-card relative flex min-w-0 animate-fade-up cursor-grab flex-col gap-2.5 rounded-lg border p-3 shadow-sm transition-[box-shadow,transform] hover:scale-[1.01] hover:shadow-md active:cursor-grabbing card-hover-lift ${cardClasses(tone, isDropTarget, isDragging)}`}
      style={{
        touchAction: isDragging ? 'none' : 'pan-y',
        boxShadow: isDropTarget ? '0 0 0 2px rgba(59,130,246,0.12)' : undefined,
      }}
      onClick={() => onOpen(station.id)}
      onPointerDown={(event) => onCardPointerDown(station, event)}
    >
      <div className="absolute top-3 right-3 flex items-center gap-1">
        <TypeBadge type={station.stationType} />
        <button
          type="button"
          aria-label="刷新"
          className="flex h-5 w-5 items-center justify-center rounded-md text-gray-400 hover:bg-gray-100 hover:text-gray-600"
          onClick={(event) => {
            event.stopPropagation();
            onRefresh(station.id);
          }}
        >
          <RefreshCw size={10} className={loading ? 'animate-spin-slow' : undefined} />
        </button>
      </div>
      <CardBody station={station} snapshot={snapshot} tone={tone} />
      {isDragging && (
        <button
          type="button"
          title="取消拖动"
          aria-label="取消拖动"
          className="absolute right-2 bottom-2 flex h-7 w-7 items-center justify-center rounded-lg bg-white/90 text-gray-400 shadow-sm hover:bg-red-50 hover:text-red-500"
          onClick={(event) => {
            event.stopPropagation();
            onDragCancel();
          }}
        >
          <X size={12} />
        </button>
      )}
    </article>
  );
});

export function StationDragPreview({
  station,
  snapshot,
  x,
  y,
  width,
}: {
  station: Station;
  snapshot: BalanceSnapshot | undefined;
  x: number;
  y: number;
  width: number;
}) {
  const tone = cardTone(station, snapshot);
  // In the document body, as the other layers over the whole window: inside the content area an
  // ancestor's transform would become the fixed layer's frame, moving and clipping the preview.
  return createPortal(
    <div className="pointer-events-none fixed inset-0 z-50" aria-hidden="true">
      <div className="absolute" style={{ left: x, top: y, width, transform: 'translate(-50%, -50%) rotate(2deg) scale(1.035)' }}>
        <div
          className={`station-drag-preview relative flex flex-col gap-3 rounded-xl border p-3.5 shadow-2xl backdrop-blur-md ${tonePreview[tone]}`}
          style={{
            boxShadow: '0 18px 34px rgba(15, 23, 42, 0.14), 0 6px 14px rgba(59, 130, 246, 0.10)',
            filter: 'drop-shadow(0 22px 40px rgba(15, 23, 42, 0.22))',
            animation: 'float-soft 3.6s ease-in-out infinite',
          }}
        >
          <div className="absolute top-3 right-3 flex flex-col items-end gap-1">
            <GripVertical size={14} className="text-gray-300" />
            <TypeBadge type={station.stationType} />
          </div>
          <CardBody station={station} snapshot={snapshot} tone={tone} />
        </div>
      </div>
    </div>,
    document.body,
  );
}
