// The desktop widget: a summary view (currency totals, up to six stations, request total, status
// counts) and a capsule view (four station slots), kept at the side edge of its monitor.
import { memo, useEffect, useMemo, useRef, useState, type CSSProperties, type MouseEvent } from 'react';
import { Activity, ChevronDown, ChevronUp, ExternalLink, WalletCards } from 'lucide-react';
import { command, errorText, listen } from '../../shared/bridge';
import { usePageData } from '../../shared/usePageData';
import { usePageClass } from '../../shared/GlassNoticeCard';
import { runUpdateCheckAtLoad } from '../../shared/update-popup';
import { WidgetEdge } from './edge';
import {
  currencyLabel,
  cutName,
  listHeight,
  odometerParts,
  odometerText,
  summarize,
  widgetWindowSize,
  type StationSummary,
  type WidgetStatus,
} from './summary';

const INITIAL_OPACITY = 0.88;
const STILL = { animation: 'none', opacity: 1 } as const;
// Shown until the first data load has answered, in place of the station count.
const LOADING_TEXT = '加载中…';

const logFailure = (what: string) => (error: unknown) => console.error(`[widget] ${what}:`, errorText(error));

export const Odometer = memo(function Odometer({ value, symbol = '$', className = '' }: { value: number; symbol?: string; className?: string }) {
  const parts = odometerParts(value, symbol);
  return (
    <span className={`widget-odometer ${className}`} aria-label={odometerText(parts)} role="text">
      {parts.map((part) =>
        part.kind === 'char' ? (
          <span key={part.key} className="widget-odometer-char">
            {part.text}
          </span>
        ) : (
          <span key={part.key} className="widget-odometer-digit" aria-hidden="true">
            <span className="widget-odometer-digit-track" style={{ '--digit-index': part.digit } as React.CSSProperties}>
              {'0123456789'.split('').map((glyph) => (
                <span key={glyph} className="widget-odometer-glyph">
                  {glyph}
                </span>
              ))}
            </span>
          </span>
        ),
      )}
    </span>
  );
});

const dotColour: Record<WidgetStatus | 'low', string> = {
  failed: 'bg-red-500',
  low: 'bg-amber-400',
  pending: 'bg-amber-400',
  ok: 'bg-emerald-500',
};

function stateOf(entry: StationSummary): WidgetStatus | 'low' {
  return entry.status === 'ok' && entry.low ? 'low' : entry.status;
}

const listValueColour = { failed: 'text-red-400', low: 'text-amber-500', pending: 'text-amber-500', ok: 'text-gray-700' };
const capsuleValueColour = { failed: 'text-red-500', low: 'text-amber-500', pending: 'text-amber-500', ok: 'text-gray-900' };

const SummaryEntry = memo(function SummaryEntry({ entry, style }: { entry: StationSummary; style?: CSSProperties }) {
  const state = stateOf(entry);
  return (
    <div className="flex h-[17px] min-w-0 items-center gap-[2px]" data-station={entry.id} style={style}>
      <span className={`h-[6px] w-[6px] shrink-0 rounded-full ${dotColour[state]}`} />
      <span className="min-w-0 shrink truncate text-[10px] font-bold text-gray-600">{cutName(entry.name, 6)}</span>
      <span className={`ml-auto min-w-0 shrink-0 text-[9px] font-black tracking-[-0.04em] ${listValueColour[state]}`}>
        {entry.status === 'ok' ? <Odometer value={entry.balance} symbol={entry.symbol} /> : entry.status === 'failed' ? '!' : '·'}
      </span>
    </div>
  );
});

const CapsuleSlot = memo(function CapsuleSlot({
  entry,
  loading,
  style,
}: {
  entry: StationSummary | undefined;
  loading: boolean;
  style?: CSSProperties;
}) {
  if (loading) {
    return (
      <div className="flex h-[18px] min-w-0 flex-col justify-center" data-slot="loading">
        <span className="text-[9px] leading-none font-black text-gray-300">--</span>
      </div>
    );
  }
  if (!entry) {
    return (
      <div className="flex h-[18px] min-w-0 flex-col justify-center" data-slot="empty" style={style}>
        <span className="text-[8px] leading-none font-extrabold text-gray-300">待添加</span>
        <span className="text-[9px] leading-none font-black text-gray-300">--</span>
      </div>
    );
  }
  const state = stateOf(entry);
  return (
    <div className="flex min-w-0 flex-col" data-slot={entry.id} style={style}>
      <div className="flex min-w-0 items-center gap-[2px]">
        <span className={`h-1 w-1 shrink-0 rounded-full ${dotColour[state]}`} />
        <span className="truncate text-[8px] font-extrabold text-gray-500">{cutName(entry.name, 4)}</span>
      </div>
      <span className={`mt-[2px] min-w-0 truncate text-[10px] leading-none font-black tracking-[-0.05em] ${capsuleValueColour[state]}`}>
        {entry.status === 'ok' ? <Odometer value={entry.balance} symbol={entry.symbol} /> : entry.status === 'failed' ? '异常' : '--'}
      </span>
    </div>
  );
});

function HeaderButton({ title, onClick, children, capsule }: { title: string; onClick: () => void; children: React.ReactNode; capsule?: boolean }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onClick}
      className={
        capsule
          ? 'interactive-bounce flex h-[18px] w-[18px] shrink-0 items-center justify-center rounded-[6px] text-gray-500 hover:bg-primary-50 hover:text-primary-600'
          : 'interactive-bounce flex h-5 w-5 shrink-0 items-center justify-center rounded-[8px] text-gray-400 hover:bg-primary-50 hover:text-primary-500'
      }
    >
      {children}
    </button>
  );
}

export function WidgetPage() {
  const { data, loaded, settingsKnown } = usePageData(() => ({
    load: async () => ({ data: await command('get_app_data'), persistenceNotice: null }),
    failureTag: '[widget] 读取数据失败:',
  }));
  const opacity = settingsKnown ? data.settings.opacity : INITIAL_OPACITY;
  const autoHide = settingsKnown ? data.settings.widgetAutoHideEnabled : false;
  const [expanded, setViewExpanded] = useState(true);
  // Figures that replace the loading state appear at once: the entrance played on the loading
  // state already, and playing it again would keep the balances unreadable for half a second.
  // Switching views plays it again as usual.
  const loadingView = useRef<boolean | null>(null);
  if (!loaded) loadingView.current = expanded;
  const still = loaded && loadingView.current === expanded ? STILL : undefined;
  const setExpanded = (next: boolean | ((value: boolean) => boolean)) => {
    loadingView.current = null;
    setViewExpanded(next);
  };
  const edgeRef = useRef<WidgetEdge | null>(null);
  edgeRef.current ??= new WidgetEdge((value) => command('snap_to_edge', { autoHide: value }));
  const edge = edgeRef.current;
  usePageClass('widget-page');

  const summary = useMemo(() => summarize(data), [data.stations, data.snapshots]); // eslint-disable-line react-hooks/exhaustive-deps
  const capsuleSlots = useMemo(() => [0, 1, 2, 3].map((i) => summary.stationSummaries[i]), [summary]);
  const stationCount = summary.stationSummaries.length;
  const height = listHeight(stationCount);

  useEffect(() => {
    runUpdateCheckAtLoad().catch(logFailure('检查更新失败'));
    return () => edge.dispose();
  }, [edge]);

  // Auto-hide changes renew the move subscription and cancel what was pending.
  useEffect(() => {
    edge.setAutoHide(autoHide);
    return listen('window-moved', () => edge.moved());
  }, [edge, autoHide]);

  // Size the window to the view, then snap (staying retracted when it was).
  useEffect(() => {
    const size = widgetWindowSize(expanded, stationCount);
    (async () => {
      try {
        await command('plugin:window|set_min_size', { size });
        await command('plugin:window|set_max_size', { size });
        await command('plugin:window|set_size', size);
        await edge.request(edge.retracted);
      } catch (error) {
        logFailure('调整窗口失败')(error);
      }
    })();
    // The list height stands for the station count here: only a change of rows resizes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [edge, expanded, height, autoHide]);

  const outsideButtons = (event: MouseEvent) => !(event.target as Element | null)?.closest?.('button');
  const onPanelMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || !outsideButtons(event)) return;
    edge.pressed();
    command('plugin:window|start_dragging').catch(() => {});
  };
  const onPanelDoubleClick = (event: MouseEvent) => {
    if (outsideButtons(event)) setExpanded((value) => !value);
  };
  const openMain = () => {
    command('show_main_window').catch(logFailure('打开主面板失败'));
  };

  const background = `rgba(255, 255, 255, ${Math.min(1, Math.max(0, Number.isFinite(opacity) ? opacity : 0))})`;
  const tiles = summary.currencyGroups.slice(0, 2);

  return (
    <div
      className="widget-shell widget-hover-scale h-full w-full overflow-hidden"
      data-auto-hide={autoHide ? 'on' : 'off'}
      onMouseEnter={() => edge.pointerActivity()}
      onMouseMove={() => edge.pointerActivity()}
    >
      <div
        className="widget-float flex h-full w-full flex-col overflow-hidden rounded-[18px] font-sans"
        style={{ background }}
        data-drag-region=""
        data-view={expanded ? 'summary' : 'capsule'}
        onMouseLeave={() => edge.pointerLeft()}
        onMouseDown={onPanelMouseDown}
        onDoubleClick={onPanelDoubleClick}
      >
        {expanded ? (
          <div key="summary" className="flex h-full flex-col">
            <div className="animate-fade-up flex items-center gap-[6px] px-[10px] pt-2 pb-[6px]">
              <WalletCards size={12} className="shrink-0 text-primary-500" aria-hidden="true" />
              <div className="min-w-0 flex-1">
                <div className="text-[10px] leading-none font-extrabold text-gray-500 uppercase">Quibrelle</div>
                {loaded ? (
                  <div className="mt-[2px] text-[9px] leading-none font-bold text-gray-400" data-station-count="">
                    {stationCount} 个中转站
                  </div>
                ) : (
                  <div className="mt-[2px] text-[9px] leading-none font-bold text-gray-400" data-loading="">
                    {LOADING_TEXT}
                  </div>
                )}
              </div>
              <HeaderButton title="打开主面板" onClick={openMain}>
                <ExternalLink size={12} aria-hidden="true" />
              </HeaderButton>
              <HeaderButton title="收起为胶囊" onClick={() => setExpanded(false)}>
                <ChevronUp size={12} aria-hidden="true" />
              </HeaderButton>
            </div>
            <div className="stagger-children grid grid-cols-2 gap-[6px] px-[10px]" data-tiles="">
              {!loaded ? (
                <div key="loading" className="col-span-2 min-w-0" aria-busy="true">
                  <div className="text-[8px] font-extrabold tracking-[0.1em] text-gray-400 uppercase">余额</div>
                  <div className="truncate text-[23px] leading-tight font-black tracking-[-0.06em] text-gray-300">--</div>
                </div>
              ) : tiles.length === 0 ? (
                <div key="none" className="col-span-2 min-w-0" style={still}>
                  <div className="text-[8px] font-extrabold tracking-[0.1em] text-gray-400 uppercase">余额</div>
                  <div className="truncate text-[23px] leading-tight font-black tracking-[-0.06em] text-gray-950">
                    <Odometer value={0} symbol="$" />
                  </div>
                </div>
              ) : (
                tiles.map((group) => (
                  <div key={group.symbol} className="min-w-0" data-tile={group.symbol} style={still}>
                    <div className="text-[8px] font-extrabold tracking-[0.1em] text-gray-400 uppercase">{currencyLabel(group.symbol)}</div>
                    <div className="truncate text-[23px] leading-tight font-black tracking-[-0.06em] text-gray-950">
                      <Odometer value={group.balance} symbol={group.symbol} />
                    </div>
                  </div>
                ))
              )}
            </div>
            <div className="animate-fade-up mx-[10px] mt-[6px]" style={{ height: height + 31 }}>
              <div className="flex items-center justify-between px-2 py-1">
                <span className="text-[9px] font-extrabold tracking-[0.06em] text-gray-500 uppercase">摘要</span>
                {loaded ? <span className="text-[9px] font-bold text-gray-400">{stationCount}</span> : null}
              </div>
              <div className="stagger-children grid grid-cols-2 gap-x-1 gap-y-[2px] px-2" data-station-list="">
                {!loaded ? null : stationCount === 0 ? (
                  <div key="empty" className="col-span-2 flex h-[17px] items-center justify-center text-[10px] font-bold text-gray-400" style={still}>
                    暂无站点
                  </div>
                ) : (
                  summary.stationSummaries.slice(0, 6).map((entry) => <SummaryEntry key={entry.id} entry={entry} style={still} />)
                )}
              </div>
            </div>
            <div className="animate-fade-up mt-auto flex items-center gap-[6px] px-[10px] py-[6px]" data-footer="">
              <Activity size={10} className="shrink-0 text-gray-400" aria-hidden="true" />
              {loaded ? (
                <span className="text-[10px] font-bold text-gray-500" data-requests="">
                  {Math.round(summary.requests).toLocaleString('en-US')}
                </span>
              ) : null}
              {summary.failed > 0 ? (
                <span className="flex items-center gap-1 text-[10px] font-bold text-red-500" data-failed="">
                  <span className="h-1 w-1 rounded-full bg-red-500" />
                  {summary.failed}
                </span>
              ) : null}
              {summary.low > 0 ? (
                <span className="flex items-center gap-1 text-[10px] font-bold text-amber-500" data-low="">
                  <span className="h-1 w-1 rounded-full bg-amber-400" />
                  {summary.low}
                </span>
              ) : null}
              {summary.pending > 0 && summary.failed === 0 && summary.low === 0 ? (
                <span className="flex items-center gap-1 text-[10px] font-bold text-amber-500" data-pending="">
                  <span className="widget-pulse h-1 w-1 rounded-full bg-amber-400" />
                  同步中
                </span>
              ) : null}
            </div>
          </div>
        ) : (
          <div key="capsule" className="flex h-full flex-col">
            <div className="animate-fade-up flex items-center gap-1 px-[6px] pt-1 pb-[2px]">
              <WalletCards size={11} className="shrink-0 text-primary-500" aria-hidden="true" />
              <div className="min-w-0 flex-1">
                <div className="text-[9px] leading-none font-extrabold text-gray-500 uppercase">Quibrelle</div>
                {loaded ? (
                  <div className="mt-[1px] text-[8px] leading-none font-bold text-gray-400" data-station-count="">
                    {stationCount} 站
                  </div>
                ) : (
                  <div className="mt-[1px] text-[8px] leading-none font-bold text-gray-400" data-loading="">
                    {LOADING_TEXT}
                  </div>
                )}
              </div>
              <HeaderButton capsule title="打开主面板" onClick={openMain}>
                <ExternalLink size={10} aria-hidden="true" />
              </HeaderButton>
              <HeaderButton capsule title="展开悬浮窗" onClick={() => setExpanded(true)}>
                <ChevronDown size={10} aria-hidden="true" />
              </HeaderButton>
            </div>
            <div className="stagger-children grid grid-cols-2 gap-[2px] px-[6px] pb-1" data-capsule="">
              {capsuleSlots.map((entry, index) => (
                <CapsuleSlot key={entry?.id ?? `empty-${index}`} entry={entry} loading={!loaded} style={still} />
              ))}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
