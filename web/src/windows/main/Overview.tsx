// The main window's home panel: four summary cards and the add tile, a search box when the list is
// long, and the two-column grid of station cards that can be dragged onto each other.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { Plus, RefreshCw, Search, WalletCards, X } from 'lucide-react';
import { formatCount, stationTypeLabel } from '../../shared/format';
import type { BalanceSnapshot, Station } from '../../shared/records';
import { CardDragController, idleDragView, type DragView } from './cardDrag';
import { StationCard, StationDragPreview } from './StationCard';
import type { StationTotals } from './useStationActions';

export const SEARCH_SHOWN_ABOVE = 8;
export const OVERFLOW_FALLBACK_ABOVE = 6;

// The stations the search keeps, in stored order.
export function filterStations(
  stations: readonly Station[],
  snapshots: ReadonlyMap<string, BalanceSnapshot>,
  searchText: string,
): readonly Station[] {
  const keyword = searchText.trim().toLowerCase();
  if (!keyword) return stations;
  return stations.filter((station) =>
    [station.name, station.baseUrl, snapshots.get(station.id)?.username ?? '', stationTypeLabel(station.stationType)].some(
      (text) => (text ?? '').toLowerCase().includes(keyword),
    ),
  );
}

// Symbol and text lines of a per-currency sum; an empty map is one "$" "--" line.
export function currencyLines(sums: ReadonlyMap<string, number>): Array<[string, string]> {
  if (sums.size === 0) return [['$', '--']];
  return [...sums].map(([symbol, value]) => [symbol, value.toFixed(2)]);
}

function SummaryCard({ label, value, lines, loading }: { label: string; value?: string; lines?: Array<[string, string]>; loading?: boolean }) {
  return (
    <div
      className="summary-card min-w-0 animate-pop-in rounded-lg border border-gray-100 bg-gray-50 p-2.5 card-hover-lift"
      data-label={label}
      data-loading={loading ? '' : undefined}
    >
      <div className="text-[10px] font-bold text-gray-400">{label}</div>
      {value !== undefined && <div className={`truncate text-sm font-extrabold ${loading ? 'text-gray-300' : 'text-gray-900'}`}>{value}</div>}
      {lines?.map(([symbol, text]) => (
        <div key={symbol} className="flex min-w-0 items-baseline gap-0.5">
          <span className="text-[9px] font-bold text-gray-400">{symbol}</span>
          <span className="truncate text-xs font-extrabold text-gray-900">{text}</span>
        </div>
      ))}
    </div>
  );
}

const CONTROL_SELECTOR = 'button, input, textarea, select, label, a';

// Whether a press landed on a control inside the card.
function isControl(card: Element, target: Element): boolean {
  const control = target.closest?.(CONTROL_SELECTOR);
  return !!control && control !== card && card.contains(control);
}

export interface OverviewProps {
  stations: Station[];
  snapshots: ReadonlyMap<string, BalanceSnapshot>;
  totals: StationTotals;
  loading: boolean;
  initialLoaded: boolean;
  onAdd: () => void;
  onOpen: (id: string) => void;
  onReorder: (draggedId: string, targetId: string) => Promise<void>;
  onRefresh: (id: string) => void;
}

export function Overview({ stations, snapshots, totals, loading, initialLoaded, onAdd, onOpen, onReorder, onRefresh }: OverviewProps) {
  const [searchText, setSearchText] = useState('');
  const [drag, setDrag] = useState<DragView>(idleDragView);
  const gridRef = useRef<HTMLDivElement>(null);
  const onReorderRef = useRef(onReorder);
  onReorderRef.current = onReorder;

  const showSearch = stations.length > SEARCH_SHOWN_ABOVE;
  useEffect(() => {
    if (!showSearch && searchText !== '') setSearchText('');
  }, [showSearch, searchText]);

  const visible = useMemo(() => filterStations(stations, snapshots, searchText), [stations, snapshots, searchText]);

  // The drag controller lives as long as the overview; its window listeners come and go with it.
  const controllerRef = useRef<CardDragController | null>(null);
  if (!controllerRef.current) {
    const onMove = (event: PointerEvent) => controllerRef.current?.pointerMove(event);
    const onUp = (event: PointerEvent) => controllerRef.current?.pointerUp(event);
    const onCancel = (event: PointerEvent) => controllerRef.current?.pointerCancel(event);
    const blockTouch = (event: TouchEvent) => event.preventDefault();
    controllerRef.current = new CardDragController({
      elementsAt: (x, y) => (document.elementsFromPoint ? document.elementsFromPoint(x, y) : []),
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
      setListening: (on) => {
        const method = on ? window.addEventListener : window.removeEventListener;
        method.call(window, 'pointermove', onMove as EventListener, { passive: false } as AddEventListenerOptions);
        method.call(window, 'pointerup', onUp as EventListener);
        method.call(window, 'pointercancel', onCancel as EventListener);
      },
      setScrollBlocked: (on) => {
        if (on) document.addEventListener('touchmove', blockTouch, { passive: false });
        else document.removeEventListener('touchmove', blockTouch);
      },
      onView: setDrag,
      onReorder: (draggedId, targetId) => onReorderRef.current(draggedId, targetId),
    });
  }
  const controller = controllerRef.current;
  useEffect(() => () => controller.dispose(), [controller]);

  const onCardPointerDown = useCallback(
    (station: Station, event: ReactPointerEvent<HTMLElement>) => {
      const card = event.currentTarget;
      const target = event.target as Element;
      const rect = card.getBoundingClientRect();
      controller.pointerDown({
        stationId: station.id,
        pointerId: event.pointerId,
        pointerType: event.pointerType,
        button: event.button,
        clientX: event.clientX,
        clientY: event.clientY,
        onControl: isControl(card, target),
        width: rect.width,
        height: rect.height,
        capture: card.setPointerCapture ? () => card.setPointerCapture(event.pointerId) : undefined,
      });
    },
    [controller],
  );
  const openCard = useCallback((id: string) => controller.mayOpen() && onOpen(id), [controller, onOpen]);
  const cancelDrag = useCallback(() => controller.cancel(), [controller]);

  // Whether the grid's content overflows: one resize observer on the grid and each card, and a
  // measurement whenever the stations, snapshots or search change. The first value is the
  // fallback's guess, and measurements run just before the next frame, when its layout is done
  // anyway: measuring during the commit would force a layout of every card that the frame then
  // repeats once the overflow class has changed.
  const [overflowing, setOverflowing] = useState(() => stations.length > OVERFLOW_FALLBACK_ABOVE);
  const observerRef = useRef<ResizeObserver | null>(null);
  const measure = useCallback(() => {
    const grid = gridRef.current;
    if (!grid) return;
    if (typeof ResizeObserver === 'undefined') setOverflowing(stations.length > OVERFLOW_FALLBACK_ABOVE);
    else setOverflowing(grid.scrollHeight - grid.clientHeight > 1);
  }, [stations.length]);
  const measureRef = useRef(measure);
  measureRef.current = measure;
  useLayoutEffect(() => {
    const grid = gridRef.current;
    if (!grid || typeof ResizeObserver === 'undefined') return;
    const observer = observerRef.current ?? new ResizeObserver(() => measureRef.current());
    observerRef.current = observer;
    observer.disconnect();
    observer.observe(grid);
    for (const child of Array.from(grid.children)) observer.observe(child);
  }, [visible, initialLoaded]);
  useEffect(() => () => observerRef.current?.disconnect(), []);
  useEffect(() => {
    if (typeof requestAnimationFrame === 'undefined') return measure();
    const frame = requestAnimationFrame(measure);
    return () => cancelAnimationFrame(frame);
  }, [measure, stations, snapshots, searchText]);

  const draggedStation = drag.draggingId ? stations.find((station) => station.id === drag.draggingId) : undefined;
  const trimmedSearch = searchText.trim();

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="grid grid-cols-5 gap-2 px-4 pb-2 stagger-children">
        {initialLoaded ? (
          <>
            <SummaryCard label="站点" value={String(stations.length)} />
            <SummaryCard label="余额" lines={currencyLines(totals.currencyBalances)} />
            <SummaryCard label="历史消耗" lines={currencyLines(totals.historicalConsumptions)} />
            <SummaryCard label="请求" value={formatCount(totals.requests)} />
          </>
        ) : (
          // Until the first load has answered the cards stand for nothing yet: no figures.
          ['站点', '余额', '历史消耗', '请求'].map((label) => <SummaryCard key={label} label={label} value="--" loading />)
        )}
        <button
          type="button"
          onClick={onAdd}
          className="add-station flex min-w-0 flex-col items-center justify-center gap-1 rounded-xl border border-primary-100 bg-white/90 px-0.5 py-1.5 text-primary-600 hover:bg-primary-50 interactive-bounce"
        >
          <span className="flex h-7 w-7 items-center justify-center rounded-full bg-primary-50 text-primary-500">
            <Plus size={15} />
          </span>
          <span className="text-[11px] font-extrabold tracking-[-0.06em] whitespace-nowrap">添加中转站</span>
        </button>
      </div>

      {showSearch && (
        <div className="px-4 pb-2">
          <div className="flex items-center gap-2 rounded-xl border border-gray-100 bg-white px-3 py-2 shadow-sm">
            <Search size={14} className="shrink-0 text-gray-400" />
            <input
              type="text"
              className="station-search min-w-0 flex-1 bg-transparent text-xs text-gray-800 outline-none"
              placeholder="搜索站点名、地址、用户名或类型"
              value={searchText}
              onChange={(event) => setSearchText(event.target.value)}
            />
            {searchText !== '' && (
              <button
                type="button"
                aria-label="清空搜索"
                className="flex h-5 w-5 items-center justify-center rounded-full bg-gray-100 text-gray-500 hover:bg-gray-200"
                onClick={() => setSearchText('')}
              >
                <X size={12} />
              </button>
            )}
          </div>
        </div>
      )}

      <div
        ref={gridRef}
        className={`station-grid grid min-h-0 flex-1 grid-cols-2 content-start gap-2.5 px-4 pb-3 stagger-children ${overflowing ? 'overflow-y-auto scrollbar-hide' : 'overflow-y-hidden overscroll-none'}`}
        data-overflowing={overflowing ? 'true' : 'false'}
      >
        {!initialLoaded && stations.length === 0 && (
          <div className="col-span-2 flex flex-col items-center gap-2 py-10" aria-busy="true" aria-live="polite">
            <RefreshCw size={22} className="animate-spin text-gray-300" />
            <span className="text-xs font-bold text-gray-400">正在加载站点…</span>
          </div>
        )}
        {initialLoaded && stations.length === 0 && (
          <div className="empty-state col-span-2 flex flex-col items-center gap-2 rounded-2xl border border-gray-100 bg-white px-6 py-10 text-center">
            <WalletCards size={28} className="text-primary-400" />
            <h2 className="text-sm font-extrabold text-gray-900">还没有监控站点</h2>
            <p className="text-[11px] leading-relaxed text-gray-400">添加中转站后，这里只显示余额、请求和状态摘要，点击卡片再看详情。</p>
            <button
              type="button"
              onClick={onAdd}
              className="mt-1 rounded-xl bg-primary-500 px-4 py-2 text-xs font-bold text-white interactive-bounce"
            >
              立即添加
            </button>
          </div>
        )}
        {stations.length > 0 && visible.length === 0 && (
          <div className="no-match col-span-2 flex flex-col items-center gap-1.5 rounded-2xl bg-white py-8">
            <Search size={22} className="text-gray-300" />
            <span className="text-xs font-bold text-gray-500">未找到匹配站点</span>
            <span className="text-[10px] text-gray-400">当前关键字：{trimmedSearch}</span>
          </div>
        )}
        {visible.map((station) => (
          <StationCard
            key={station.id}
            station={station}
            snapshot={snapshots.get(station.id)}
            loading={loading}
            isDragging={drag.draggingId === station.id}
            isDropTarget={drag.draggingId !== null && drag.dropTargetId === station.id && drag.draggingId !== station.id}
            onOpen={openCard}
            onRefresh={onRefresh}
            onCardPointerDown={onCardPointerDown}
            onDragCancel={cancelDrag}
          />
        ))}
      </div>

      {drag.preview && draggedStation && (
        <StationDragPreview
          station={draggedStation}
          snapshot={snapshots.get(draggedStation.id)}
          x={drag.preview.x}
          y={drag.preview.y}
          width={drag.preview.width}
        />
      )}
    </div>
  );
}
