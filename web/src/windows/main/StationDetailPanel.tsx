// One station's figures: headline with status, balance and actions; the failed fetch's reason; info
// cards; the balance trend; the model shares and list. Draws the page's current AppData only.
import { useMemo, type ReactNode } from 'react';
import {
  Activity,
  ArrowLeft,
  Clock3,
  ExternalLink,
  Gauge,
  Layers,
  LoaderCircle,
  MessageSquareQuote,
  RefreshCw,
  Settings,
  Trash2,
  WalletCards,
} from 'lucide-react';
import {
  currencySymbolFor,
  formatCount,
  formatDateTime,
  formatMoney,
  formatRate,
  formatResponseTime,
  isLowBalance,
  snapshotState,
  snapshotStatusText,
  stationTypeLabel,
} from '../../shared/format';
import type { BalanceHistoryPoint, BalanceSnapshot, Station } from '../../shared/records';
import { BalanceTrendChart } from './BalanceTrendChart';
import { modelSlices, periodChange, signedMoney } from './charts';
import { ModelShareDonut } from './ModelShareDonut';

export interface StationDetailPanelProps {
  station: Station;
  snapshot: BalanceSnapshot | undefined;
  balanceHistory: BalanceHistoryPoint[];
  trendHours: number;
  hasSubmittedReview: boolean;
  openingConsole: boolean;
  onBack: () => void;
  onRefresh: () => void;
  onOpenReview: () => void;
  onOpenConsole: () => void;
  onEdit: () => void;
  onDelete: () => void;
}

type InfoRow = [label: string, value: string];

export function DetailInfoCard({ icon, title, items, className = '' }: { icon: ReactNode; title: string; items: InfoRow[]; className?: string }) {
  return (
    <div className={`detail-info-card animate-fade-up rounded-2xl border border-gray-100 bg-white p-3 shadow-sm card-hover-lift ${className}`} data-title={title}>
      <div className="mb-2 flex items-center gap-1.5 text-[11px] font-extrabold text-primary-600">
        {icon}
        <span>{title}</span>
      </div>
      <div className="space-y-1.5">
        {items.map(([label, value]) => (
          <div key={label} className="flex items-center justify-between gap-2">
            <span className="text-[10px] font-bold whitespace-nowrap text-gray-400">{label}</span>
            <span className="max-w-[120px] truncate text-[13px] font-extrabold tracking-[-0.03em] text-gray-900" title={value}>
              {value}
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}

const squareButton =
  'flex h-7 w-7 items-center justify-center rounded-[10px] bg-gray-100 text-gray-500 interactive-bounce disabled:cursor-default';

// The info cards for a station kind; every value "--" without a snapshot.
export function detailInfoCards(station: Station, snapshot: BalanceSnapshot | undefined) {
  const symbol = currencySymbolFor(snapshot?.currency);
  const dash = (render: (s: BalanceSnapshot) => string) => (snapshot ? render(snapshot) : '--');
  const money = (pick: (s: BalanceSnapshot) => number) => dash((s) => formatMoney(pick(s), symbol));
  const count = (pick: (s: BalanceSnapshot) => number) => dash((s) => formatCount(pick(s)));
  const cards: Array<{ key: string; icon: ReactNode; title: string; items: InfoRow[]; className?: string }> = [
    {
      key: 'account',
      icon: <WalletCards size={14} />,
      title: '账户数据',
      items: [
        ['当前余额', money((s) => s.currentBalance)],
        ['历史消耗', money((s) => s.historicalConsumption)],
      ],
    },
  ];
  if (station.stationType !== 'deepseek') {
    cards.push({
      key: 'performance',
      icon: <Gauge size={14} />,
      title: '性能指标',
      items: [
        ['平均响应', dash((s) => formatResponseTime(s.averageResponseMs))],
        ['平均 RPM', dash((s) => formatRate(s.averageRpm))],
        ['平均 TPM', dash((s) => formatRate(s.averageTpm))],
      ],
    });
  }
  cards.push(
    {
      key: 'usage',
      icon: <Activity size={14} />,
      title: '使用统计',
      items: [
        ['请求次数', count((s) => s.requestCount)],
        ['统计次数', count((s) => s.statsCount)],
      ],
    },
    {
      key: 'resources',
      icon: <Layers size={14} />,
      title: '资源消耗',
      items: [
        ['统计额度', money((s) => s.totalQuota)],
        ['Tokens', count((s) => s.totalTokens)],
      ],
    },
  );
  if (station.stationType === 'sub2api') {
    cards.push({
      key: 'today',
      icon: <Clock3 size={14} />,
      title: '今日表现',
      className: 'col-span-2',
      items: [
        ['今日请求', count((s) => s.todayRequestCount)],
        ['今日 Token', count((s) => s.todayTokens)],
        ['今日输入 / 输出', dash((s) => `${formatCount(s.todayInputTokens)} / ${formatCount(s.todayOutputTokens)}`)],
        ['今日消费', dash((s) => `${formatMoney(s.todayActualCost, symbol)} / ${formatMoney(s.todayCost, symbol)}`)],
      ],
    });
  }
  return cards;
}

export function StationDetailPanel({
  station,
  snapshot,
  balanceHistory,
  trendHours,
  hasSubmittedReview,
  openingConsole,
  onBack,
  onRefresh,
  onOpenReview,
  onOpenConsole,
  onEdit,
  onDelete,
}: StationDetailPanelProps) {
  const state = snapshotState(snapshot);
  const low = isLowBalance(station, snapshot);
  const symbol = currencySymbolFor(snapshot?.currency);
  const lastPoint = balanceHistory[balanceHistory.length - 1];
  const trendSymbol = lastPoint ? currencySymbolFor(lastPoint.currency) : snapshot ? symbol : '$';
  const change = periodChange(balanceHistory);
  const trendPoints = useMemo(
    () => balanceHistory.map((p) => ({ fetchedAt: p.fetchedAt, balance: p.balance })),
    [balanceHistory],
  );
  const slices = useMemo(() => modelSlices(snapshot?.models), [snapshot?.models]);
  const models = snapshot?.models ?? [];
  const moneyIn = useMemo(() => (value: number) => formatMoney(value, symbol), [symbol]);
  const trendFormat = useMemo(() => (value: number) => `${trendSymbol}${value.toFixed(2)}`, [trendSymbol]);
  const who = snapshot?.username || stationTypeLabel(station.stationType);

  return (
    <div className="station-detail flex-1 space-y-3 overflow-auto px-4 pb-4 scrollbar-hide stagger-children h-full">
      <div className={`flex flex-col gap-4 rounded-2xl border bg-white p-4 shadow-sm animate-pop-in card-hover-lift ${low ? 'border-amber-200' : 'border-gray-100'}`} data-low={low ? 'true' : 'false'}>
        <div className="flex items-center justify-between">
          <button
            type="button"
            onClick={onBack}
            className="flex items-center gap-1 rounded-full bg-gray-100 px-3 py-1.5 text-[11px] font-bold text-gray-600 hover:bg-gray-200 interactive-bounce"
          >
            <ArrowLeft size={14} />
            总览
          </button>
          <div className="flex items-center gap-1.5">
            <button type="button" aria-label="刷新" title="刷新" onClick={onRefresh} className={`${squareButton} hover:bg-gray-200`}>
              <RefreshCw size={13} />
            </button>
            <button type="button" aria-label="评价站点" title="评价站点" onClick={onOpenReview} className={`${squareButton} hover:bg-primary-50 hover:text-primary-600`}>
              <MessageSquareQuote size={13} />
            </button>
            <button
              type="button"
              aria-label={openingConsole ? '正在加载控制台...' : '打开站点网页'}
              title={openingConsole ? '正在加载控制台...' : '打开站点网页'}
              disabled={openingConsole}
              onClick={onOpenConsole}
              className={`open-console ${squareButton} hover:bg-primary-50 hover:text-primary-600`}
            >
              {openingConsole ? <LoaderCircle size={13} className="animate-spin" /> : <ExternalLink size={13} />}
            </button>
            <button type="button" aria-label="编辑" title="编辑" onClick={onEdit} className={`edit-station ${squareButton} hover:bg-gray-200`}>
              <Settings size={13} />
            </button>
            <button type="button" aria-label="删除" title="删除" onClick={onDelete} className={`delete-station ${squareButton} hover:bg-red-50 hover:text-red-500`}>
              <Trash2 size={13} />
            </button>
          </div>
        </div>
        <div className="flex items-end justify-between gap-3">
          <div className="min-w-0">
            <div className="truncate text-xs font-semibold text-gray-400">
              {snapshotStatusText[state]} · {who}
            </div>
            <div className="detail-balance truncate text-[38px] leading-tight font-extrabold tracking-[-0.07em] text-gray-900">
              {snapshot ? formatMoney(snapshot.currentBalance, symbol) : '--'}
            </div>
            <div className="text-[10px] font-semibold text-gray-400">最后刷新：{formatDateTime(snapshot?.fetchedAt)}</div>
          </div>
          {!hasSubmittedReview && (
            <button
              type="button"
              onClick={onOpenReview}
              className="shrink-0 rounded-xl border border-primary-100 bg-primary-50/70 px-3 py-2 text-left interactive-bounce"
            >
              <span className="flex items-center gap-1 text-xs font-extrabold text-primary-700">
                <MessageSquareQuote size={13} />
                去评价
              </span>
              <span className="block text-[10px] text-primary-600">评价后自动隐藏</span>
            </button>
          )}
        </div>
      </div>

      {state === 'failed' && (
        <div className="detail-error rounded-xl border border-red-200 bg-red-50 px-3 py-2.5 text-[10px] font-semibold break-all text-red-600">
          {snapshot?.errorMessage}
        </div>
      )}

      <div className="grid grid-cols-2 gap-2.5">
        {detailInfoCards(station, snapshot).map(({ key, ...card }) => (
          <DetailInfoCard key={key} {...card} />
        ))}
      </div>

      <div className="trend-card animate-fade-up rounded-2xl border border-gray-100 bg-white p-3.5 shadow-sm card-hover-lift">
        <div className="mb-2 flex items-center justify-between">
          <span className="flex items-center gap-1.5 text-xs font-extrabold text-gray-700">
            <Activity size={14} />
            余额趋势
          </span>
          <span className="text-[10px] font-bold text-gray-400">近 {trendHours} 小时</span>
        </div>
        <div className="mb-2 flex items-center justify-between">
          <span className="text-[10px] font-bold text-gray-400">期间变化</span>
          <span className={`period-change text-[11px] font-extrabold tabular-nums ${change >= 0 ? 'text-emerald-600' : 'text-rose-600'}`}>
            {signedMoney(change, trendSymbol)}
          </span>
        </div>
        <BalanceTrendChart points={trendPoints} height={84} stroke="#3b82f6" valueFormatter={trendFormat} />
      </div>

      <div className="model-card animate-fade-up rounded-2xl border border-gray-100 bg-white p-3.5 shadow-sm card-hover-lift">
        <div className="mb-3 flex items-center justify-between">
          <span className="flex items-center gap-1.5 text-xs font-extrabold text-gray-700">
            <Clock3 size={14} />
            模型数据分析
          </span>
          <span className="text-[10px] font-bold text-gray-400">{models.length} 个模型</span>
        </div>
        {slices.length > 0 && (
          <div className="mb-4 rounded-xl border border-gray-100/50 bg-gray-50/50 p-3">
            <ModelShareDonut data={slices} size={100} strokeWidth={15} valueFormatter={moneyIn} totalFormatter={moneyIn} />
          </div>
        )}
        {models.length === 0 ? (
          <div className="py-4 text-center text-[11px] font-semibold text-gray-400">暂无模型统计数据</div>
        ) : (
          <div className="space-y-1.5">
            {models.map((m, index) => (
              <div key={`${m.modelName}-${index}`} className="model-row flex items-center justify-between gap-2 rounded-xl bg-gray-50 p-2.5 card-hover-lift">
                <div className="min-w-0">
                  <div className="truncate text-xs font-extrabold text-gray-900">{m.modelName}</div>
                  <div className="text-[10px] text-gray-400">
                    {formatCount(m.count)} 次 · 倍率 {m.ratio.toFixed(4)}
                  </div>
                </div>
                <div className="shrink-0 text-right">
                  <div className="text-xs font-extrabold text-gray-900">{formatMoney(m.quotaUsd, symbol)}</div>
                  <div className="text-[10px] text-gray-400">{formatCount(m.tokenUsed)} tokens</div>
                </div>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
